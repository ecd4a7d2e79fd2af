/*
 * Runs ss-server as a child process for the proxy tests and reports it started only once its port
 * accepts a connection. start() makes up to five attempts through tryStart(); each builds a fresh
 * folder, picks a loopback port, writes the configuration there and launches the program on it.
 * stop() undoes an attempt and serves the retry, the caller and the destructor alike. port() and
 * errorString() reflect the latest attempt, so the port is meaningful after start() has returned
 * true.
 */
#include "ssserverprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
const char SsServer[] = "/usr/bin/ss-server";
}

SsServerProcess::~SsServerProcess()
{
    stop();
}

QString SsServerProcess::configPath() const
{
    return dir_ ? dir_->filePath(QStringLiteral("server.json")) : QString();
}

bool SsServerProcess::start(const QString &method, const QString &password, const QString &outboundAddress)
{
    // A free port can be taken by someone else before ss-server binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (tryStart(method, password, outboundAddress))
            return true;
        // Ends a child that started but did not become ready, so that two servers don't run side
        // by side, and drops its folder.
        stop();
    }
    return false;
}

bool SsServerProcess::tryStart(const QString &method, const QString &password, const QString &outboundAddress)
{
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    QFile::setPermissions(dir_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        // The probe lives only in this block: its destructor releases the port, which ss-server
        // could not bind while the probe still listened.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            error_ = QStringLiteral("no free port");
            return false;
        }
        port_ = probe.serverPort();
    }
    QJsonObject config{{QStringLiteral("server"), QStringLiteral("127.0.0.1")},
                       {QStringLiteral("server_port"), int(port_)},
                       {QStringLiteral("password"), password},
                       {QStringLiteral("method"), method},
                       {QStringLiteral("timeout"), 30},
                       {QStringLiteral("mode"), QStringLiteral("tcp_only")}};
    if (!outboundAddress.isEmpty())
        config.insert(QStringLiteral("local_address"), outboundAddress);
    QFile file(configPath());
    // The checks run left to right, so the permissions are narrowed before the password is written
    // into the file.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || file.write(QJsonDocument(config).toJson()) <= 0) {
        error_ = QStringLiteral("config not written");
        return false;
    }
    file.close();

    process_ = std::make_unique<VeltoTest::ChildProcess>();
    process_->process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!process_->start(QString::fromLatin1(SsServer), {QStringLiteral("-c"), configPath()})) {
        error_ = QStringLiteral("ss-server did not start");
        return false;
    }
    // Ready once the port takes connections.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // A child that has already exited will not open the port, so the attempt ends here instead
        // of using up the ten seconds.
        if (process_->process().state() == QProcess::NotRunning) {
            error_ = QStringLiteral("ss-server ended at start");
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port_);
        if (socket.waitForConnected(200)) {
            socket.abort();
            return true;
        }
        QTest::qWait(50);
    }
    error_ = QStringLiteral("ss-server does not listen");
    return false;
}

void SsServerProcess::stop()
{
    if (process_) {
        process_->terminate(3000);
        process_.reset();
    }
    // The folder goes after the process, so the configuration file stays in place as long as the
    // server runs.
    dir_.reset();
}
