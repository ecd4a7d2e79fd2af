/*
 * Runs SSH port forwards, one current SshTunnel at a time, and maps its signals to the manager's
 * states and signals. The slots compare sender() with m_tunnel, so replacing or clearing that
 * pointer is what silences an old tunnel. When a tunnel comes up its parameters are saved, and
 * reconnectTunnel() builds the next one from them.
 */
#include "engine/sshmanager.h"

#include "engine/sshtunnel.h"

#include "veltobuildconfig.h"

#include <QDebug>

namespace QVelto {

SshManager::SshManager(QObject *parent)
    : AbstractTunnelManager(parent)
{
}

QString SshManager::tunnelTypeName() const
{
    return tr("SSH");
}

SshTunnel *SshManager::createTunnel(const QString &host, quint16 port, const QString &userName,
                                    const QString &privateKeyPath, quint16 localPort)
{
    SshTunnelInfo info;
    info.host = host;
    info.port = port;
    info.userName = userName;
    info.privateKeyPath = privateKeyPath;
    info.localPort = localPort;
    info.remoteHost = host;
    info.remotePort = VELTO_SSH_TUNNEL_REMOTE_PORT;
    auto *tunnel = new SshTunnel(info, VELTO_SSH_TUNNEL_TIMEOUT, this);
    connect(tunnel, &SshTunnel::established, this, &SshManager::onEstablished);
    connect(tunnel, &SshTunnel::finished, this, &SshManager::onFinished);
    return tunnel;
}

void SshManager::startTunnel(const QStringList &hosts, quint16 port, const QPair<QString, QString> &credentials,
                             bool throttlingProtection)
{
    Q_UNUSED(throttlingProtection)
    deleteTunnel();
    cancelPendingFailure();
    if (hosts.isEmpty()) {
        qWarning().noquote() << QStringLiteral("No SSH server address to run a ssh tunnel to");
        failStartLater(IdleManagerState);
        return;
    }
    // Of the hosts only the first is tried. The credentials are the user name and the path of the
    // private key, and local port 0 lets the system pick a free one.
    m_tunnel = createTunnel(hosts.first(), port, credentials.first, credentials.second, 0);
    qDebug().noquote() << QStringLiteral("Running ssh tunnel to ") + hosts.first() + QStringLiteral(" IP ")
                              + QString::number(port);
    setState(StartingManagerState);
}

void SshManager::reconnectTunnel()
{
    cancelPendingFailure();
    if (m_tunnel) {
        // The old tunnel goes quietly; the new one takes over its local port.
        m_tunnel->deleteLater();
        m_tunnel = nullptr;
    }
    // The saved local port keeps the address OpenVPN connects to unchanged: if the first tunnel
    // was given 40123, this one asks for 40123 too. It binds the port once its SSH connection is
    // up, not during this call.
    m_tunnel = createTunnel(m_serverAddress, m_sshPort, m_userName, m_privateKeyPath, m_localPort);
    qDebug().noquote() << QStringLiteral("Running ssh tunnle to ") + m_serverAddress + QStringLiteral(" IP ")
                              + QString::number(m_sshPort);
    setState(StartingManagerState);
}

void SshManager::deleteTunnel()
{
    if (cancelPendingFailure())
        setState(IdleManagerState);
    if (!m_tunnel)
        return;
    SshTunnel *tunnel = m_tunnel;
    // Cleared before stop(), so that onFinished() takes a finished() caused by it for that of an
    // old tunnel and reports no failure.
    m_tunnel = nullptr;
    tunnel->stop();
    tunnel->deleteLater();
    setState(IdleManagerState);
    emit tunnelDeleted();
}

quint16 SshManager::tunnelLocalPort() const
{
    return m_tunnel ? m_tunnel->localTunnelPort() : 0;
}

void SshManager::onEstablished()
{
    if (sender() != m_tunnel || !m_tunnel)
        return;
    qDebug().noquote() << QStringLiteral("SSH Tunnel established on port: ") + QString::number(m_tunnel->localTunnelPort());
    m_serverAddress = m_tunnel->sshServerIp();
    m_sshPort = m_tunnel->sshServerPort();
    // This is the port really bound, not the 0 that startTunnel() passed.
    m_localPort = m_tunnel->localTunnelPort();
    m_userName = m_tunnel->sshServerUserName();
    m_privateKeyPath = m_tunnel->pathToPrivateKey();
    setState(StartedManagerState);
    emit tunnelStarted();
}

void SshManager::onFinished()
{
    auto *tunnel = qobject_cast<SshTunnel *>(sender());
    if (!tunnel || tunnel != m_tunnel) {
        qDebug() << "Cleaned SSH Tunnel";
        return;
    }
    if (state() == StartingManagerState) {
        qWarning().noquote() << QStringLiteral("Failed to establish SSH connection with ") + tunnel->sshServerIp();
        // Listeners get tunnelFailedToStart() while the state is still starting; deleteTunnel()
        // then makes it idle and emits tunnelDeleted().
        emit tunnelFailedToStart();
        deleteTunnel();
    } else if (state() == StartedManagerState) {
        qWarning().noquote() << QStringLiteral("Stopped establish SSH connection with ") + tunnel->sshServerIp();
        // The ended tunnel object is kept, but its server is closed, so tunnelLocalPort() gives 0
        // until another tunnel is up.
        setState(StoppedManagerState);
        emit tunnelStopped();
    }
}

void SshManager::onLocalConnected()
{
}

void SshManager::onLoggedMessage(QString message)
{
    if (sender() == m_tunnel && m_tunnel)
        qDebug().noquote() << QStringLiteral("SSH Tunnle message: ") + message;
}

} // namespace QVelto
