#pragma once

#include <QObject>
#include <QProcess>

namespace VeltoService {

// Runs the one OpenVPN of the service. A new start stops the one started before.
class OpenVpnLauncher : public QObject
{
    Q_OBJECT
public:
    OpenVpnLauncher(const QString &program, QObject *parent = nullptr);
    ~OpenVpnLauncher() override;

    bool start(const QString &configPath);
    // SIGTERM, then SIGKILL when OpenVPN has not ended within the grace time.
    void stop();
    bool isRunning() const;
    qint64 processId() const;
    QString errorString() const { return error_; }

private:
    QString program_;
    QProcess *process_ = nullptr;
    QString error_;
};

} // namespace VeltoService
