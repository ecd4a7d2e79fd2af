// Throughput of an echoed bulk transfer through SshTunnel and through `ssh -L` from
// OpenSSH, both to the same local sshd and echo server, measured in alternating rounds.

#include "support/sshd/echoserver.h"
#include "support/sshd/sshdserver.h"

#include "engine/sshtunnel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The writer stops after sending this many bytes and the reader after receiving as many, so each
// run moves 128 MiB in each direction.
constexpr qint64 TransferBytes = 128ll * 1024 * 1024;

// Sends TransferBytes to 127.0.0.1:port and reads the echo back, from threads of its own so
// that the client does not share the event loop of the tunnel under test. Returns MB/s, or
// a negative value on failure.
double echoThroughput(quint16 port)
{
    // Set by the client thread and polled by the calling thread, hence atomic; result is a plain
    // double because it is read only after join().
    std::atomic<bool> done{false};
    double result = -1;
    std::thread client([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            done = true;
            return;
        }
        QElapsedTimer timer;
        timer.start();
        // Sending and reading must overlap. The echo comes back while data is still going out, so
        // a single thread that wrote everything before reading would stall as soon as the socket
        // buffers in both directions were full.
        std::thread writer([fd] {
            std::vector<char> chunk(256 * 1024, 'v');
            qint64 left = TransferBytes;
            while (left > 0) {
                // The last write is cut to what is left, and a short write only lowers left by the
                // bytes accepted.
                const ssize_t n = ::write(fd, chunk.data(), size_t(std::min<qint64>(left, qint64(chunk.size()))));
                if (n <= 0)
                    return;
                left -= n;
            }
        });
        std::vector<char> buffer(256 * 1024);
        qint64 got = 0;
        // The byte count ends this loop, not an end of stream, because the client keeps its socket
        // open until the whole echo is back. An early close or an error leaves got short, and
        // result stays -1.
        while (got < TransferBytes) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            got += n;
        }
        // Taken before the shutdown and the join, so tearing the connection down is not part of
        // the measured time.
        const qint64 ms = timer.elapsed();
        ::shutdown(fd, SHUT_RDWR);
        // The writer uses fd, so it has to be finished before the descriptor is closed.
        writer.join();
        ::close(fd);
        // Besides a short transfer, this excludes a time of 0 ms, which would divide by zero. For
        // example, 128 MiB in 500 ms gives 128 / 0.5 = 256 MB/s.
        if (got == TransferBytes && ms > 0)
            result = double(TransferBytes) / (1024.0 * 1024.0) / (double(ms) / 1000.0);
        done = true;
    });
    // Keep this thread's event loop (and so the tunnel) running meanwhile.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    // Joining makes the client's write to result visible here, and a std::thread must not be
    // destroyed while it is joinable.
    client.join();
    return result;
}

// Polls until something accepts connections on the port. An attempt may take 200 ms and is
// followed by a pause of 20 ms, so the wait can run slightly past ms.
bool waitForPort(quint16 port, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(20);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    VeltoTest::SshdServer sshd;
    VeltoTest::EchoServer echo;
    if (!sshd.start() || !echo.start()) {
        std::fprintf(stderr, "could not start sshd or the echo server: %s\n", qPrintable(sshd.errorString()));
        return 1;
    }

    QVelto::SshTunnelInfo info;
    info.host = QStringLiteral("127.0.0.1");
    info.port = sshd.port();
    info.userName = sshd.userName();
    info.privateKeyPath = sshd.userKeyPath();
    info.remoteHost = info.host;
    info.remotePort = echo.port();
    QVelto::SshTunnel tunnel(info, 10);
    {
        // Success, an early end and the timeout all quit this loop alike, so the tunnel state has
        // to be checked afterwards.
        QEventLoop loop;
        QObject::connect(&tunnel, &QVelto::SshTunnel::established, &loop, &QEventLoop::quit);
        QObject::connect(&tunnel, &QVelto::SshTunnel::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (tunnel.tunnelState() != QVelto::SshTunnel::EstablishedTunnelState) {
        std::fprintf(stderr, "the SSH tunnel did not come up\n");
        return 1;
    }

    const quint16 opensshPort = VeltoTest::freeLoopbackPort();
    QProcess ssh;
    ssh.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The user's own ssh configuration is kept out with -F /dev/null, BatchMode prevents a
    // password prompt from blocking the run, and ExitOnForwardFailure makes ssh exit when it
    // cannot listen on the chosen port.
    ssh.start(QStringLiteral("/usr/bin/ssh"),
              {QStringLiteral("-N"), QStringLiteral("-F"), QStringLiteral("/dev/null"),
               QStringLiteral("-L"), QStringLiteral("127.0.0.1:%1:127.0.0.1:%2").arg(opensshPort).arg(echo.port()),
               QStringLiteral("-p"), QString::number(sshd.port()), QStringLiteral("-i"), sshd.userKeyPath(),
               QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
               QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"),
               QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
               QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"),
               QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR"),
               sshd.userName() + QStringLiteral("@127.0.0.1")});
    // A started process does not yet mean a usable forward; ssh listens only after it has logged
    // in, so the port is probed too.
    if (!ssh.waitForStarted(5000) || !waitForPort(opensshPort, 10000)) {
        std::fprintf(stderr, "ssh -L did not come up\n");
        return 1;
    }

    constexpr int Rounds = 3;
    std::vector<double> ours, openssh;
    // Both paths are measured once in each round, so a slow change in machine load falls on both.
    for (int round = 0; round < Rounds; ++round) {
        ours.push_back(echoThroughput(tunnel.localTunnelPort()));
        openssh.push_back(echoThroughput(opensshPort));
        std::printf("round %d: SshTunnel %.1f MB/s, ssh -L %.1f MB/s\n", round + 1, ours.back(), openssh.back());
        std::fflush(stdout);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(openssh.begin(), openssh.end());
    // The middle of three sorted values. A failed run counts as -1 and sorts first: {-1, 300, 320}
    // still gives 300, while two failures give -1 and a failing exit status.
    const double a = ours[Rounds / 2];
    const double b = openssh[Rounds / 2];
    std::printf("echoed %lld MiB per run, median of %d: SshTunnel %.1f MB/s, ssh -L %.1f MB/s, ratio %.2f (goal >= 0.80)\n",
                TransferBytes / (1024 * 1024), Rounds, a, b, b > 0 ? a / b : 0.0);

    ssh.terminate();
    ssh.waitForFinished(3000);
    tunnel.stop();
    // The status tells only whether both medians are valid; the ratio goal is printed and not
    // enforced.
    return a > 0 && b > 0 ? 0 : 1;
}
