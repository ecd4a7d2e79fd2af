/*
 * Runs the helper program that provides the local SOCKS5 server and follows its state through its
 * output. start() launches it and sends the configuration as JSON on standard input; the helper
 * answers with a "LISTENING <port>" line, which sets port_ and emits listening(). A caller can
 * wait for that signal or block in waitForListening(). Start errors and an unexpected exit meet in
 * fail(), which reports once, while stop() ends the process without a report.
 */
#include "localrelayprocess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace QSS {

namespace {
const char HelperName[] = "velto-sslocal";
// The trailing space belongs to the prefix, so what follows is the bare number.
const QByteArray ListeningPrefix = QByteArrayLiteral("LISTENING ");
}

LocalRelayProcess::LocalRelayProcess(const Profile &profile, const QByteArray &listenAddress,
                                     quint16 listenPort, QObject *parent)
    : QObject(parent)
    , profile_(profile)
    , listenAddress_(listenAddress)
    , listenPort_(listenPort)
{
}

LocalRelayProcess::~LocalRelayProcess()
{
    stop();
}

QString LocalRelayProcess::helperPath()
{
    // The helper is taken from the application's own folder; the PATH is not searched.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(HelperName));
}

QByteArray LocalRelayProcess::configuration() const
{
    QJsonObject config;
    config.insert(QStringLiteral("server"), QString::fromUtf8(profile_.serverAddress()));
    config.insert(QStringLiteral("server_port"), int(profile_.serverPort()));
    config.insert(QStringLiteral("local_address"), QString::fromUtf8(listenAddress_));
    config.insert(QStringLiteral("local_port"), int(listenPort_));
    config.insert(QStringLiteral("method"), QString::fromUtf8(profile_.method()));
    config.insert(QStringLiteral("password"), QString::fromUtf8(profile_.password()));
    config.insert(QStringLiteral("timeout"), profile_.timeout());
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

void LocalRelayProcess::start()
{
    // process_ stays set after a failed launch, so another start() does nothing until stop() has
    // run.
    if (process_)
        return;
    if (profile_.serverAddress().isEmpty() || profile_.serverPort() == 0) {
        fail(QStringLiteral("no server address or port"));
        return;
    }
    if (profile_.method().isEmpty() || profile_.password().isEmpty()) {
        fail(QStringLiteral("no cipher method or password"));
        return;
    }
    process_ = new QProcess(this);
    process_->setProgram(helperPath());
    // No arguments are passed: the configuration holds the password, and a command line can be
    // seen in the process list.
    process_->setArguments({});
    connect(process_, &QProcess::readyReadStandardOutput, this, &LocalRelayProcess::onStandardOutput);
    connect(process_, &QProcess::readyReadStandardError, this, &LocalRelayProcess::onStandardError);
    connect(process_, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus) { onFinished(exitCode); });
    connect(process_, &QProcess::errorOccurred, this, &LocalRelayProcess::onErrorOccurred);
    process_->start(QIODevice::ReadWrite);
    // Blocks the caller for up to five seconds. A launch error may already have been reported
    // through onErrorOccurred(); fail() then ignores this second call.
    if (!process_->waitForStarted(5000)) {
        fail(QStringLiteral("the ShadowSocks helper did not start: ") + process_->errorString());
        return;
    }
    QByteArray config = configuration();
    process_->write(config);
    config.fill('\0');
    // The helper sees the end of its input after the JSON; Qt closes the channel once the pending
    // bytes are written.
    process_->closeWriteChannel();
}

bool LocalRelayProcess::waitForListening(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Works without a running event loop: waitForReadyRead() makes the process emit its signals,
    // so onStandardOutput() sets the port during the wait. A failure before the launch leaves
    // process_ null and ends the loop at once.
    while (!isListening() && !failed_ && process_ && process_->state() != QProcess::NotRunning) {
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            break;
        // Short slices let the conditions be checked again: with 500 ms left and no output, the
        // waits are about 200, 200 and 100 ms.
        process_->waitForReadyRead(int(qMin<qint64>(left, 200)));
    }
    return isListening();
}

void LocalRelayProcess::onStandardOutput()
{
    // Output arrives in arbitrary pieces: "LISTEN" followed by "ING 1080\n" is joined here and
    // gives port 1080. An incomplete line stays in the buffer for the next call.
    stdoutBuffer_.append(process_->readAllStandardOutput());
    int end;
    while ((end = stdoutBuffer_.indexOf('\n')) >= 0) {
        const QByteArray line = stdoutBuffer_.left(end).trimmed();
        stdoutBuffer_.remove(0, end + 1);
        // Only the first valid port counts, so listening() is not repeated for a later line.
        if (line.startsWith(ListeningPrefix) && port_ == 0) {
            bool ok = false;
            const uint port = line.mid(ListeningPrefix.size()).toUInt(&ok);
            if (ok && port > 0 && port <= 65535) {
                port_ = quint16(port);
                emit listening(port_);
            }
        }
    }
}

void LocalRelayProcess::onStandardError()
{
    stderrBuffer_.append(process_->readAllStandardError());
    int end;
    while ((end = stderrBuffer_.indexOf('\n')) >= 0) {
        const QByteArray line = stderrBuffer_.left(end).trimmed();
        stderrBuffer_.remove(0, end + 1);
        if (!line.isEmpty())
            qDebug().noquote() << "velto-sslocal:" << QString::fromUtf8(line);
    }
}

void LocalRelayProcess::onFinished(int exitCode)
{
    // Reads what the helper wrote last, so its own messages are logged before the failure.
    onStandardError();
    // Taken before port_ is cleared, since it decides which of the two reasons is given.
    const bool wasListening = isListening();
    port_ = 0;
    if (wasListening)
        fail(QStringLiteral("the ShadowSocks helper stopped (exit code %1)").arg(exitCode));
    else
        fail(QStringLiteral("the ShadowSocks helper could not start the local proxy (exit code %1)").arg(exitCode));
}

void LocalRelayProcess::onErrorOccurred()
{
    // Other process errors are passed over here; a crash also emits finished and is reported by
    // onFinished().
    if (process_->error() == QProcess::FailedToStart)
        fail(QStringLiteral("the ShadowSocks helper did not start: ") + process_->errorString());
}

void LocalRelayProcess::fail(const QString &reason)
{
    if (failed_)
        return;
    // Set before the signal and never cleared, so one object emits failed() at most once.
    failed_ = true;
    error_ = reason;
    qWarning().noquote() << "QSS::LocalRelayProcess:" << reason;
    emit failed(reason);
}

void LocalRelayProcess::stop()
{
    if (!process_)
        return;
    // Without this, the exit requested below would reach onFinished() and be reported as a
    // failure.
    process_->disconnect(this);
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        // The helper gets three seconds to end by itself and one more after kill(), so this can
        // block for about four seconds. The process object is then deleted directly, which is why
        // users reacting to failed() release the relay with deleteLater().
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(1000);
        }
    }
    delete process_;
    process_ = nullptr;
    port_ = 0;
}

} // namespace QSS
