/*
 * Runs one Murk tunnel at a time and turns its signals into the manager's states and signals. A
 * start or reconnect drops the old tunnel, writes a pending record and, if the old one still has
 * to stop, leaves the launch to onMurkTunnelFinished(). startNewTunnel() copies the pending record
 * into the current one, which later takes the bound local port for reconnects. m_removing marks
 * the time between stop() and finished(); during it m_tunnel still points to the old object, and
 * deleteTunnel() calls off a waiting start instead.
 */
#include "engine/murkmanager.h"

#include "settings/veltosettings.h"

#include "murk/murktunnel.h"

#include <QDebug>

namespace QVelto {

namespace {

int transportModeFromSettings()
{
    switch (VeltoSettings::murkProto_) {
    case VeltoSettings::MurkTcpProto:
        return 1;
    case VeltoSettings::MurkHybridProto:
        return 2;
    default:
        return 0;
    }
}

} // namespace

MurkManager::MurkManager(QObject *parent)
    : AbstractTunnelManager(parent)
{
}

MurkManager::~MurkManager()
{
    // The tunnel's own destructor stops its engine and waits for the thread.
    delete m_tunnel;
    m_tunnel = nullptr;
}

QString MurkManager::tunnelTypeName() const
{
    return tr("Murk");
}

quint16 MurkManager::tunnelLocalPort() const
{
    return m_tunnel ? m_tunnel->localTunnelPort() : 0;
}

void MurkManager::startTunnel(const QStringList &hosts, quint16 port, const QPair<QString, QString> &credentials,
                              bool throttlingProtection)
{
    Q_UNUSED(credentials)
    dropTunnel();
    // A failure still queued from an earlier start would otherwise end this one as stopped.
    cancelPendingFailure();
    if (hosts.isEmpty()) {
        // Nothing to shake hands with: report the failed start from the event loop, and make
        // sure the tunnel being removed (if any) does not start anything when it finishes.
        m_pendingInfo.reset();
        qWarning().noquote() << QStringLiteral("No Murk server address to start a tunnel to");
        failStartLater(StoppedManagerState);
        return;
    }

    auto info = QSharedPointer<MurkTunnelInfo>::create();
    info->servers = hosts;
    info->serverPort = port;
    info->localTunnelPort = 0;
    info->requestPacketSize = VeltoSettings::murkRequestPacketSize_;
    info->hopEnabled = throttlingProtection;
    info->transportMode = transportModeFromSettings();
    info->fragment = VeltoSettings::bMurkFragment_;
    info->hopIpOnly = VeltoSettings::bMurkHopIpOnly_;
    m_pendingInfo = info;
    setState(StartingManagerState);

    // dropTunnel() leaves the pointer set while the old tunnel stops. A further start in that time
    // replaces the pending record, so the last one wins.
    if (m_tunnel) {
        qDebug().noquote() << QStringLiteral("Start Murk Tunnel - called. Waiting for previous tunnel to finish.");
        return;
    }
    startNewTunnel();
}

void MurkManager::reconnectTunnel()
{
    // A tunnel that ended by itself still has its record and can be reconnected. dropTunnel()
    // clears the record, so after a delete there is nothing to repeat.
    if (!m_currentInfo) {
        qDebug().noquote() << QStringLiteral("No active tunnels for reconection");
        return;
    }
    cancelPendingFailure();
    // The copy keeps the local port the tunnel had bound, so OpenVPN's remote stays valid.
    auto info = QSharedPointer<MurkTunnelInfo>::create(*m_currentInfo);
    // The order matters: dropTunnel() clears both records and sets the idle state, so the copy is
    // made before it, and the new state and pending record are set after it.
    dropTunnel();
    setState(StartingManagerState);
    m_pendingInfo = info;

    if (m_tunnel) {
        qDebug().noquote() << QStringLiteral("Reconnect Murk Tunnel - called. Waiting for previous tunnel to finish.");
        return;
    }
    qDebug().noquote() << QStringLiteral("Murk tunnel reconnect");
    startNewTunnel();
}

void MurkManager::deleteTunnel()
{
    // A start that failed for want of an address has no tunnel of its own to delete, so only the
    // state goes back to idle here.
    if (cancelPendingFailure())
        setState(IdleManagerState);
    if (m_removing) {
        // A start or reconnect that waits for the stopping tunnel is called off: nothing
        // starts when the old one finishes.
        if (m_pendingInfo) {
            m_pendingInfo.reset();
            m_currentInfo.reset();
            qDebug().noquote() << QStringLiteral("Pending Murk tunnel start cancelled.");
            setState(IdleManagerState);
            emit tunnelDeleted();
        }
        return;
    }
    dropTunnel();
}

void MurkManager::dropTunnel()
{
    if (!m_tunnel || m_removing)
        return;
    m_currentInfo.reset();
    m_pendingInfo.reset();
    if (m_tunnel->tunnelState() == QMurk::MurkTunnel::FinishedTunnelState) {
        m_tunnel->deleteLater();
        m_tunnel = nullptr;
        qDebug().noquote() << QStringLiteral("Murk tunnel object is removed.");
    } else {
        // Set before stop(), so that a finished() arriving during that call counts as a removal.
        m_removing = true;
        m_tunnel->stop();
        qDebug().noquote() << QStringLiteral("Started removing murk tunnel. ")
                                  + QStringLiteral("Manager sent signal that tunnels is removed, but objects exists.");
    }
    setState(IdleManagerState);
    emit tunnelDeleted();
}

void MurkManager::startNewTunnel()
{
    if (!m_pendingInfo)
        return;
    // The separate copy keeps the later port update out of the pending record.
    m_currentInfo = QSharedPointer<MurkTunnelInfo>::create(*m_pendingInfo);
    m_tunnel = new QMurk::MurkTunnel(*m_currentInfo);
    connect(m_tunnel, &QMurk::MurkTunnel::established, this, &MurkManager::onMurkTunnelEstablished);
    connect(m_tunnel, &QMurk::MurkTunnel::finished, this, &MurkManager::onMurkTunnelFinished);
    qDebug().noquote() << QStringLiteral("Murk tunnel was started -- ") + m_tunnel->murkTunnelPortsConfiguration();
    setState(StartingManagerState);
}

void MurkManager::onMurkTunnelEstablished()
{
    if (!m_tunnel || sender() != m_tunnel)
        return;
    if (m_removing) {
        // Came up while being stopped: make sure the stop reaches the engine.
        m_tunnel->stop();
        return;
    }
    const quint16 port = m_tunnel->localTunnelPort();
    qDebug().noquote() << QStringLiteral("Murk Tunnel established on port: ") + QString::number(port);
    if (m_currentInfo)
        m_currentInfo->localTunnelPort = port;
    setState(StartedManagerState);
    emit tunnelStarted();
}

void MurkManager::onMurkTunnelFinished()
{
    if (!m_tunnel || sender() != m_tunnel)
        return;
    if (m_removing) {
        // Flag and pointer are cleared first, since startNewTunnel() may set m_tunnel anew.
        // deleteLater() is used because the tunnel may still be emitting this signal.
        m_removing = false;
        m_tunnel->deleteLater();
        m_tunnel = nullptr;
        qDebug().noquote() << QStringLiteral("Murk tunnel object is removed, after notification");
        startNewTunnel();
        return;
    }
    // Read before the state is overwritten: it tells a tunnel that broke from one that never came
    // up. The object stays until the next start, reconnect or delete removes it.
    const bool wasStarted = state() == StartedManagerState;
    setState(StoppedManagerState);
    if (wasStarted)
        emit tunnelStopped();
    else
        emit tunnelFailedToStart();
    qDebug().noquote() << QStringLiteral("Murk tunnel was stopped. Remove object with deleteTunnel");
}

} // namespace QVelto
