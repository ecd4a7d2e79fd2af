#pragma once

#include "engine/abstracttunnelmanager.h"

namespace QVelto {

class SshTunnel;

// Runs an SSH port forward (SshTunnel) for the VPN engine.
class QVELTO_EXPORT SshManager : public AbstractTunnelManager
{
    Q_OBJECT
public:
    explicit SshManager(QObject *parent = nullptr);

    void startTunnel(const QStringList &hosts, quint16 port, const QPair<QString, QString> &credentials,
                     bool throttlingProtection) override;
    void reconnectTunnel() override;
    void deleteTunnel() override;
    quint16 tunnelLocalPort() const override;
    QString tunnelTypeName() const override;

private slots:
    void onEstablished();
    void onFinished();
    void onLocalConnected();
    void onLoggedMessage(QString message);

private:
    SshTunnel *createTunnel(const QString &host, quint16 port, const QString &userName,
                            const QString &privateKeyPath, quint16 localPort);

    SshTunnel *m_tunnel = nullptr;
    // Parameters of the last tunnel that came up, for reconnectTunnel().
    QString m_serverAddress;
    quint16 m_sshPort = 22;
    quint16 m_localPort = 0;
    QString m_userName;
    QString m_privateKeyPath;
};

} // namespace QVelto
