// Stand-in for the VPN system service in tests.
//
// Options (each also read from the environment, so that a copy started with no arguments,
// as the client starts its service, can still be steered):
//   --port N          VELTO_STANDIN_PORT        TCP port on 127.0.0.1 (0 or absent: any free one)
//   --port-file F     VELTO_STANDIN_PORT_FILE   the port actually bound is written here
//   --pid-file F      VELTO_STANDIN_PID_FILE    this process's pid is written here
//   --fail            VELTO_STANDIN_FAIL=1      end at once with status 3, as a broken service does
//   --ignore-term     VELTO_STANDIN_IGNORE_TERM=1  ignore SIGTERM (only SIGKILL ends it)
// Every line received on a connection is answered with {"status":"ok"}. SIGTERM ends it
// with status 0 after removing the pid and port files.

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_termPipe[2] = {-1, -1};

void onTerm(int)
{
    const char c = 't';
    [[maybe_unused]] const ssize_t n = ::write(g_termPipe[1], &c, 1);
}

QString option(const QStringList &args, const QString &name, const char *env)
{
    const int i = args.indexOf(name);
    if (i >= 0 && i + 1 < args.size())
        return args.at(i + 1);
    return qEnvironmentVariable(env);
}

bool flag(const QStringList &args, const QString &name, const char *env)
{
    return args.contains(name) || qEnvironmentVariable(env) == QLatin1String("1");
}

bool writeSmallFile(const QString &path, const QByteArray &data)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(data);
    return f.commit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();

    if (flag(args, QStringLiteral("--fail"), "VELTO_STANDIN_FAIL")) {
        std::fprintf(stderr, "standin service: failing on purpose\n");
        return 3;
    }

    bool portOk = true;
    const QString portText = option(args, QStringLiteral("--port"), "VELTO_STANDIN_PORT");
    const uint port = portText.isEmpty() ? 0 : portText.toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "standin service: bad port\n");
        return 2;
    }
    const QString portFile = option(args, QStringLiteral("--port-file"), "VELTO_STANDIN_PORT_FILE");
    const QString pidFile = option(args, QStringLiteral("--pid-file"), "VELTO_STANDIN_PID_FILE");

    if (::pipe2(g_termPipe, O_CLOEXEC) != 0)
        return 2;
    if (flag(args, QStringLiteral("--ignore-term"), "VELTO_STANDIN_IGNORE_TERM"))
        std::signal(SIGTERM, SIG_IGN);
    else
        std::signal(SIGTERM, onTerm);
    QSocketNotifier termNotifier(g_termPipe[0], QSocketNotifier::Read);
    QObject::connect(&termNotifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(g_termPipe[0], &c, 1);
        app.quit();
    });

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, quint16(port))) {
        std::fprintf(stderr, "standin service: cannot listen: %s\n", qPrintable(server.errorString()));
        return 4;
    }
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                while (socket->canReadLine()) {
                    socket->readLine(64 * 1024);
                    socket->write("{\"status\":\"ok\"}\n");
                }
                if (socket->bytesAvailable() > 64 * 1024)
                    socket->abort();
            });
        }
    });

    // The port file last: when it appears, the service accepts connections.
    if (!pidFile.isEmpty() && !writeSmallFile(pidFile, QByteArray::number(qint64(::getpid())) + '\n'))
        return 5;
    if (!portFile.isEmpty() && !writeSmallFile(portFile, QByteArray::number(server.serverPort()) + '\n'))
        return 5;
    std::fprintf(stdout, "standin service: listening on port %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);

    const int rc = app.exec();
    if (!pidFile.isEmpty())
        QFile::remove(pidFile);
    if (!portFile.isEmpty())
        QFile::remove(portFile);
    return rc;
}
