// veltovpnserv: the VPN system service. Listens on 127.0.0.1 for the client's one-line
// JSON commands, starts OpenVPN and keeps the kill switch.

#include "commandserver.h"
#include "vpnservice.h"

#include "common/portrange.h"
#include "veltobuildconfig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries signals into the Qt event loop: the handler writes to [1], and the notifier in main()
// reads from [0].
int signalPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions, which write() is and Qt's are not.
// The result can be ignored: if the pipe is full, the bytes already in it wake the loop anyway.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

bool installSignalHandlers()
{
    // Non-blocking mode keeps the handler from hanging on a full pipe and lets the read loop in
    // main() end once the pipe is empty. Close-on-exec keeps both ends out of the programs the
    // service starts.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0
        && ::sigaction(SIGHUP, &sa, nullptr) == 0;
}

bool writePidFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(QByteArray::number(qint64(::getpid())) + '\n');
    // write() may only fill QFile's buffer, so the flush result is what tells whether the data
    // could be handed to the system.
    return f.flush();
}

} // namespace

// Returns 2 for a bad port and 1 when a later setup step fails; otherwise the result of the event
// loop.
int main(int argc, char *argv[])
{
    // Everything the service writes is its own business.
    ::umask(077);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("veltovpnserv"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VPN system service"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("TCP port on 127.0.0.1 (0 lets the system choose)."), QStringLiteral("port"),
        QStringLiteral(VELTO_SERVICE_PORT_TEXT));
    const QCommandLineOption stateOption(QStringLiteral("state-dir"),
        QStringLiteral("Private state folder."), QStringLiteral("dir"), QStringLiteral(VELTO_SERVICE_STATE_DIR));
    const QCommandLineOption openVpnOption(QStringLiteral("openvpn"),
        QStringLiteral("OpenVPN program."), QStringLiteral("path"), QStringLiteral(VELTO_SERVICE_OPENVPN_PROGRAM));
    const QCommandLineOption nftOption(QStringLiteral("nft"),
        QStringLiteral("nftables program."), QStringLiteral("path"), QStringLiteral(VELTO_SERVICE_NFT_PROGRAM));
    const QCommandLineOption firewallOption(QStringLiteral("apply-firewall"),
        QStringLiteral("Put the kill switch and IPv6 leak protection in force (otherwise they are only recorded)."));
    const QCommandLineOption pidOption(QStringLiteral("pid-file"),
        QStringLiteral("Write the process id to this file."), QStringLiteral("path"));
    parser.addOptions({portOption, stateOption, openVpnOption, nftOption, firewallOption, pidOption});
    parser.process(app);

    const auto port = QVelto::portFromString(parser.value(portOption));
    if (!port) {
        std::fprintf(stderr, "veltovpnserv: bad port\n");
        return 2;
    }

    VeltoService::ServiceOptions options;
    options.stateDir = parser.value(stateOption);
    options.openVpnProgram = parser.value(openVpnOption);
    options.nftProgram = parser.value(nftOption);
    options.applyFirewall = parser.isSet(firewallOption);

    VeltoService::VpnService service(options);
    // The state folder must be ready before the server listens, since a start command writes the
    // OpenVPN configuration into it.
    if (!service.prepare()) {
        std::fprintf(stderr, "veltovpnserv: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    VeltoService::CommandServer server(&service);
    if (!server.listen(*port)) {
        std::fprintf(stderr, "veltovpnserv: cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    // Handlers go in before the process id is published, so whoever reads the file and sends
    // SIGTERM gets the orderly shutdown below instead of an immediate end.
    if (!installSignalHandlers()) {
        std::fprintf(stderr, "veltovpnserv: cannot install signal handlers\n");
        return 1;
    }
    const QString pidFile = parser.value(pidOption);
    if (!pidFile.isEmpty() && !writePidFile(pidFile)) {
        std::fprintf(stderr, "veltovpnserv: cannot write %s\n", qPrintable(pidFile));
        return 1;
    }
    // A signal that arrived before this point is not lost: its byte waits in the pipe until the
    // event loop runs.
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char buf[16];
        while (::read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });

    // Printed only once the socket listens, with the port really in use, which matters when 0 was
    // asked for. The flush is needed because stdout is buffered when it goes to a pipe or file.
    std::printf("listening on 127.0.0.1:%u\n", unsigned(server.port()));
    std::fflush(stdout);

    const int rc = app.exec();
    // Runs after the loop has ended, because stopping OpenVPN can block for seconds. The process
    // id file goes last, so it exists until the shutdown is complete.
    service.shutdown();
    if (!pidFile.isEmpty())
        QFile::remove(pidFile);
    return rc;
}
