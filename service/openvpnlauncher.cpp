/*
 * Owns at most one OpenVPN process, started on a configuration file and ended by a later start(),
 * by stop() or by the destructor. process_ is set only after a successful start, and stays set
 * when OpenVPN ends by itself, so isRunning() also asks for the process state. Both start() and
 * stop() block the caller while they wait.
 */
#include "openvpnlauncher.h"

#include <QDebug>

namespace VeltoService {

namespace {
constexpr int StartTimeoutMs = 10000;
constexpr int StopGraceMs = 10000;
}

OpenVpnLauncher::OpenVpnLauncher(const QString &program, QObject *parent)
    : QObject(parent)
    , program_(program)
{
}

OpenVpnLauncher::~OpenVpnLauncher()
{
    stop();
}

bool OpenVpnLauncher::isRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 OpenVpnLauncher::processId() const
{
    return isRunning() ? process_->processId() : 0;
}

void OpenVpnLauncher::stop()
{
    if (!process_)
        return;
    QProcess *p = process_;
    process_ = nullptr;
    if (p->state() != QProcess::NotRunning) {
        qInfo().noquote() << "Stopping OpenVPN, pid" << p->processId();
        p->terminate();
        if (!p->waitForFinished(StopGraceMs)) {
            qWarning().noquote() << "OpenVPN did not end after SIGTERM; killing it";
            p->kill();
            p->waitForFinished(StopGraceMs);
        }
    }
    // Cut only after the wait, so the finished handler has already logged how OpenVPN ended.
    p->disconnect(this);
    delete p;
}

bool OpenVpnLauncher::start(const QString &configPath)
{
    error_.clear();
    stop();
    auto *p = new QProcess(this);
    // OpenVPN's own log goes where the service's log goes.
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->setInputChannelMode(QProcess::ManagedInputChannel);
    connect(p, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [](int code, QProcess::ExitStatus status) {
                if (status == QProcess::CrashExit)
                    qInfo().noquote() << "OpenVPN ended by a signal";
                else
                    qInfo().noquote() << "OpenVPN ended with exit code" << code;
            });
    p->start(program_, {QStringLiteral("--config"), configPath});
    if (!p->waitForStarted(StartTimeoutMs)) {
        error_ = QStringLiteral("cannot start %1: %2").arg(program_, p->errorString());
        // process_ is still null here: stop() cleared it, and the earlier OpenVPN is gone even
        // though the new one failed.
        delete p;
        return false;
    }
    // OpenVPN sees end of file on its standard input, so it cannot sit waiting for an answer
    // nobody will type.
    p->closeWriteChannel();
    process_ = p;
    qInfo().noquote() << "OpenVPN started, pid" << p->processId();
    return true;
}

} // namespace VeltoService
