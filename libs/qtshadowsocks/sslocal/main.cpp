// velto-sslocal: runs libshadowsocks-libev's local SOCKS5 server for one profile.
//
// The profile comes as one JSON object on standard input (read to its end), so the password
// never appears on a command line, in the environment or in a file. Once the server listens,
// the program writes "LISTENING <port>" on standard output. SIGTERM stops it; it also stops
// when the process that started it goes away.

#include <shadowsocks.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void onListening(int socksFd, int /*udpFd*/, void * /*data*/)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    int port = 0;
    if (getsockname(socksFd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        if (address.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        else if (address.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    }
    std::printf("LISTENING %d\n", port);
    std::fflush(stdout);
}

QByteArray readStandardInput()
{
    QByteArray input;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n > 0) {
            input.append(buffer, int(n));
            if (input.size() > 64 * 1024)
                return QByteArray();
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return input;
}

bool validPort(int port, bool zeroAllowed)
{
    return port <= 65535 && (port > 0 || (zeroAllowed && port == 0));
}

} // namespace

int main()
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        return 3;

    const QJsonObject config = QJsonDocument::fromJson(readStandardInput()).object();
    QByteArray server = config.value(QStringLiteral("server")).toString().toUtf8();
    QByteArray local = config.value(QStringLiteral("local_address")).toString().toUtf8();
    QByteArray method = config.value(QStringLiteral("method")).toString().toUtf8();
    QByteArray password = config.value(QStringLiteral("password")).toString().toUtf8();
    const int serverPort = config.value(QStringLiteral("server_port")).toInt(-1);
    const int localPort = config.value(QStringLiteral("local_port")).toInt(-1);
    const int timeout = config.value(QStringLiteral("timeout")).toInt(60);
    if (server.isEmpty() || local.isEmpty() || method.isEmpty() || password.isEmpty()
        || !validPort(serverPort, false) || !validPort(localPort, true)) {
        std::fprintf(stderr, "velto-sslocal: incomplete or invalid profile\n");
        return 2;
    }

    profile_t profile;
    std::memset(&profile, 0, sizeof(profile));
    profile.remote_host = server.data();
    profile.local_addr = local.data();
    profile.method = method.data();
    profile.password = password.data();
    profile.remote_port = serverPort;
    profile.local_port = localPort;
    profile.timeout = timeout > 0 ? timeout : 60;
    profile.mode = 0; // TCP only
    profile.mtu = 0;

    // Returns when SIGTERM (or SIGINT) ends the event loop; exits on its own fatal errors.
    const int rc = start_ss_local_server_with_callback(profile, onListening, nullptr);
    password.fill('\0');
    return rc == 0 ? 0 : 1;
}
