/*
 * Carries out the actions of the VPN engine's states, from network scan and sleep through an
 * attempt to the connected state. The states share the engine's members: an attempt starts in
 * beginAttempt(), which resets them and picks a server, and later states fill in currentConfig_
 * before OpenVPN is started. A state does not choose its successor; it starts timers, calls the
 * engine's helpers or posts a fatal error, and the machine's transitions react. Timers started on
 * entry are stopped on exit, so that a late timeout does not reach another state.
 */
#include "engine/vpnstates.h"

#include "account/authmanager.h"
#include "engine/abstracttunnelmanager.h"
#include "engine/veltoopenvpnmi.h"
#include "engine/veltovpn.h"
#include "engine/vpnsrvcontroller.h"
#include "engine/vpnstatemachine.h"
#include "platform/appprogram.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"
#include "web/webservicemanager.h"

#include <QDebug>
#include <QProcess>
#include <QTimer>

namespace QVelto {
namespace VeltoVpnStateMachine {

// ---------------------------------------------------------------------------------------
// Top level

void VNetScanningState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - Scanning Network...";
    engine_->internetIp_.clear();
    engine_->errorString_.clear();
    setStatus(tr("Scanning Network"));
    // A scan that ended earlier will not report its end again, so this signal stands in for it.
    if (engine_->scanFinished_)
        emit engine_->signalEmitter_->scanningAlreadyFinished();
}

void VNetScanningState::onVpnStateExit()
{
    const QString ip = engine_->webServiceManager_->internetIp();
    qDebug() << "VNetScanningState::onVpnStateExit()" << ip;
    engine_->internetIp_ = ip;
    // VSleepState puts a recorded error in brackets, here "Disconnected (No Internet)".
    if (ip.isEmpty())
        engine_->errorString_ = tr("No Internet");
}

VSleepState::VSleepState(VeltoVpn *engine, bool active, QState *parent)
    : AbstractVpnState(engine, parent)
    , active_(active)
{
}

// Returns the engine to its idle condition, then decides whether to stay there. A requested
// restart comes first, then the automatic connection at start-up; both schedule
// startVpnConnection() and return early. Only when neither applies are pings resumed and
// stateUpdated() emitted, which is why setStatus() is told not to announce the text.
void VSleepState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - Sleeping...";
    engine_->authenticatedConnection_ = engine_->authManager_->containsAuthData();
    engine_->webServiceManager_->switchNetworkStatus(WebServiceManager::DirectNetworkStatus);
    engine_->vpnInternetIp_.clear();
    if (engine_->errorString_.isEmpty())
        setStatus(tr("Disconnected"), false);
    else
        setStatus(tr("Disconnected (%1)").arg(engine_->errorString_), false);

    // Cleared before the restart check, so a first entry that serves a restart also uses up the
    // automatic connection.
    const bool firstEntry = firstEntry_;
    firstEntry_ = false;
    if (engine_->restartRequested_) {
        qDebug() << "Velto VPN - Connect After Restart Connection Action";
        // Reset before the start is scheduled, so one request leads to one start and the next
        // sleep is an ordinary one.
        engine_->restartRequested_ = false;
        QTimer::singleShot(VeltoVpn::ReconnectDelayMs, engine_, &VeltoVpn::startVpnConnection);
        return;
    }
    if (firstEntry && active_ && VeltoSettings::bAutoConnect_) {
        qDebug() << "Velto VPN - Connect At Application Start Time";
        QTimer::singleShot(VeltoVpn::ReconnectDelayMs, engine_, &VeltoVpn::startVpnConnection);
        return;
    }
    engine_->serverListModel_->resumePing();
    emit engine_->stateUpdated();
}

void VSleepState::onVpnStateExit()
{
    engine_->serverListModel_->pausePing();
}

void VAbortingState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - Aborting...";
    // Runs only while this state is active, since the exit stops it.
    engine_->abortDelay_->start();
    setStatus(tr("Aborting"));
}

void VAbortingState::onVpnStateExit()
{
    engine_->abortDelay_->stop();
}

// ---------------------------------------------------------------------------------------
// The attempt

void VConnectionStateBase::beginAttempt()
{
    // Common start of plain and tunnelled attempts. What the previous attempt left behind (servers
    // tried, error text, saved exit reason) is dropped first, because later states act on it, and
    // the settings are copied into currentConfig_. On return there is either a current server or a
    // posted fatal error.
    VeltoVpn *e = engine_;
    e->triedServers_.clear();
    e->errorString_.clear();
    e->failureExitReasonTaken_ = false;
    e->currentConfig_ = e->openVpnConfigFromSettings();
    ServerListModel *model = e->serverListModel_;
    e->setCurrentServer(model->selectedServerDomainIndex());
    // A specific server chosen by the user is kept; only the random row goes on to the ping
    // ranking.
    if (e->currentServer_.isValid() && model->indexServerRowType(e->currentServer_) != ServerListModel::RandomServerRow)
        return;
    if (!e->currentServer_.isValid()) {
        // Nothing selected at all: there is no server to connect to.
        postFatalError(tr("No Available Servers"));
        return;
    }
    const QList<QModelIndex> best = model->sortByPingReply();
    // The selection is read again after the sort instead of reusing the index taken before it.
    e->setCurrentServer(model->selectedServerDomainIndex());
    if (best.isEmpty()) {
        postFatalError(tr("No Available Servers"));
        return;
    }
    // The choice is made in the model and read back, so the model's selection and the engine's
    // current server agree.
    model->selectNewServerWithRow(best.first().row());
    e->setCurrentServer(model->selectedServerDomainIndex());
}

void VRawConnectionState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - Starting plain OpenVPN...";
    beginAttempt();
}

void VRawConnectionState::onVpnStateExit()
{
    // A plain attempt does not choose a tunnel manager, so there may be none to clean up.
    if (engine_->activeTunnelManager_)
        engine_->activeTunnelManager_->deleteTunnel();
    engine_->openVpnMi_->disconnectManagementSocket();
    engine_->openVpnMi_->setOpenVpnExpected(false);
}

void VTunnelConnectionState::onVpnStateEntry()
{
    const VeltoOpenVpnConfig config = engine_->openVpnConfigFromSettings();
    // Chosen before beginAttempt(), since the log line below needs the name. currentConfig_ still
    // holds the previous attempt's settings here, so the transport comes from a fresh copy. Any
    // transport other than SSH takes the Murk manager.
    engine_->activeTunnelManager_ = engine_->tunnelManagers_.value(
        config.transport() == VeltoOpenVpnConfig::SshTransport ? VeltoVpn::SshTunnelKey : VeltoVpn::MurkTunnelKey);
    qDebug() << "Velto VPN - Starting OpenVPN via" << tunnelName() << "...";
    beginAttempt();
}

void VTunnelConnectionState::onVpnStateExit()
{
    qDebug() << "Velto VPN - Finished OpenVPN via" << tunnelName();
    // No null check as in the plain state: the entry has set the manager.
    engine_->activeTunnelManager_->deleteTunnel();
    engine_->openVpnMi_->disconnectManagementSocket();
    engine_->openVpnMi_->setOpenVpnExpected(false);
}

void VReceivingVpnAuthData::onVpnStateEntry()
{
    qDebug() << "Velto VPN - Started Receiving VPN Auth Data";
    engine_->authenticatedConnection_ = engine_->authManager_->containsAuthData();
    // Needs the current server set by beginAttempt(), as the request names its domain.
    engine_->authManager_->receiveVpnAuthData(engine_->currentServerDomain());
    setStatus(tr("Service Auth"));
}

void VReceivingVpnAuthData::onVpnStateExit()
{
    qDebug() << "Velto VPN - Finished Receiving VPN Auth Data";
    AuthManager *auth = engine_->authManager_;
    // Without account data the management interface keeps the name and password it already has.
    if (!auth->containsAuthData())
        return;
    engine_->openVpnMi_->setAuthUserName(auth->username());
    engine_->openVpnMi_->setAuthPassword(auth->password());
}

// Collects what the tunnel needs before starting it: a server, its login name and key, and at
// least one address. Any gap posts a fatal error and returns, so startTunnel() is not called with
// incomplete data. The status changes only after the tunnel has been asked to start.
void VEstablishingTunnelState::onVpnStateEntry()
{
    VeltoVpn *e = engine_;
    qDebug() << "Velto VPN - Establishing" << tunnelName() << "Connection...";
    if (!e->chooseServer()) {
        postFatalError(tr("%1 Error").arg(tunnelName()));
        return;
    }
    const QModelIndex server = e->currentServer();
    const QPair<QString, QString> ssh = e->serverListModel_->indexSshAuthData(server);
    const QStringList addresses = e->currentServerAddresses();
    if (ssh.first.isEmpty() || ssh.second.isEmpty() || addresses.isEmpty()) {
        postFatalError(tr("Server Data Broken"));
        return;
    }
    // The tunnel manager takes the key as a file path, so the text from the server list is written
    // out first.
    const QString keyPath = e->writeKeyToFs(e->currentServerDomain(), ssh.second);
    if (keyPath.isEmpty()) {
        qWarning() << "Could not create key for " << e->currentServerDomain();
        postFatalError(tr("File System Error"));
        return;
    }
    e->activeTunnelManager_->startTunnel(addresses, e->currentConfig_.remotePort(), qMakePair(ssh.first, keyPath),
                                         VeltoSettings::bThrottlingProtection_);
    setStatus(tr("Establishing %1 Connection").arg(tunnelName()));
}

void VTunnelConnectionErrorState::onVpnStateEntry()
{
    qDebug() << "Velto VPN -" << tunnelName() << "Connection Error";
    // Shown only if the attempt has no error text yet, as the first one is kept.
    postFatalError(tr("%1 Error").arg(tunnelName()));
}

// Decides from OpenVPN's exit reason whether the attempt goes on. A driver error leads to one
// repair. On a plain connection only a refused TCP connection or a TLS error allows a switch, and
// only with automatic server selection on; through a tunnel both checks are skipped. For example,
// a TLS error on a plain connection starts switchDelay_ if automatic selection is on and ends in
// "Connection Failed" if it is off.
void VSwitchingServerState::onVpnStateEntry()
{
    VeltoVpn *e = engine_;
    qDebug() << "Velto VPN - Switching Server...";
    VeltoOpenVpnMi::OpenVpnExitReason reason = e->openVpnMi_->exitReason();
    // A reason saved by VOpenVpnFatalExitingState takes precedence over the current one and is
    // used once, so that the next switch does not see it again.
    if (e->failureExitReasonTaken_) {
        reason = e->failureExitReason_;
        e->failureExitReasonTaken_ = false;
    }
    qDebug().noquote() << "OpenVPN exit reason:" << VeltoOpenVpnMi::exitReasonStr(reason);

    if (reason == VeltoOpenVpnMi::DriverFatalErrorReason) {
        // Returns without starting switchDelay_; onTapmendFinished() starts it when the repair
        // ends. A driver error after that ends the attempt.
        if (!driverRepairDone_) {
            startDriverRepair();
            setStatus(tr("Installing driver"));
            return;
        }
        qDebug() << "Bad driver";
        postFatalError(tr("Connection Failed"));
        return;
    }
    if (!viaTunnel()) {
        if (reason != VeltoOpenVpnMi::TcpConnectionRefusedReason && reason != VeltoOpenVpnMi::TlsErrorReason) {
            qDebug() << "Strange OpenVPN exited reason. Connection failed";
            postFatalError(tr("Connection Failed"));
            return;
        }
        if (!e->autoServerSelectionEnabled()) {
            qDebug() << "Autoserver selection disabled";
            postFatalError(tr("Connection Failed"));
            return;
        }
    }
    e->switchDelay_->start();
    setStatus(tr("Switching Server"));
}

void VSwitchingServerState::onVpnStateExit()
{
    engine_->switchDelay_->stop();
}

// Starts the driver tool without blocking the machine. The process is a child of this state and
// reports through onTapmendFinished().
void VSwitchingServerState::startDriverRepair()
{
    const QString driver = VeltoSettings::bUseKivoDriver_ ? QStringLiteral("tapkivo") : QStringLiteral("tap0901");
    const QString tool = QStringLiteral("tapmend.exe");
    const QStringList arguments{QStringLiteral("--reinstall"), driver};
    auto *process = new QProcess(this);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &VSwitchingServerState::onTapmendFinished);
    // A tool that fails to start emits errorOccurred() but not finished(), so both signals are
    // needed for the repair to end in every case.
    connect(process, &QProcess::errorOccurred, this, &VSwitchingServerState::onTapmendFinished);
    if (!VeltoPlatform::AppProgram::prepare(process, tool, arguments)) {
        // A tool that is not there fails to start like any other, which ends the repair.
        process->setProgram(VeltoPlatform::AppProgram::resolve(tool));
        process->setArguments(arguments);
        process->setWorkingDirectory(VeltoPlatform::AppProgram::applicationDir());
    }
    // Nobody reads the tool's output: it goes to ours, so that a talkative tool never
    // stalls on a full pipe.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    qDebug().noquote() << "Repairing the network driver:" << process->program() << arguments.join(QLatin1Char(' '));
    process->start(QIODevice::ReadWrite);
    // Closing its input gives a tool that waits for an answer an end of file instead of a hang.
    process->closeWriteChannel();
}

void VSwitchingServerState::onTapmendFinished()
{
    auto *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    // A crash reports both an error and the end; the repair counts once.
    if (process->property("veltoRepairEnded").toBool())
        return;
    process->setProperty("veltoRepairEnded", true);
    qDebug() << "Velto VPN - Driver repair ended";
    // Set whatever the outcome, since neither the exit code nor the error is looked at; the next
    // connection shows whether the driver works.
    driverRepairDone_ = true;
    // Failures before the repair were the driver's, so the servers tried until then no longer
    // count as tried.
    engine_->triedServers_.clear();
    engine_->switchDelay_->start();
}

// ---------------------------------------------------------------------------------------
// Starting OpenVPN

void VStartingOpenVpnState::onVpnStateEntry()
{
    // Completes currentConfig_ step by step and hands it to the service. Each missing piece posts
    // a fatal error and returns before OpenVPN is expected or started. The watchdog starts first
    // and is stopped on exit, so it covers the early returns as well.
    VeltoVpn *e = engine_;
    qDebug() << "Velto VPN - Starting OpenVPN";
    e->startWatchdog_->start();
    if (viaTunnel()) {
        // The port is known only once the tunnel is up. The server is not chosen again here,
        // because the tunnel already leads to the one picked in VEstablishingTunnelState.
        e->currentConfig_.setTransportLocalPort(e->activeTunnelManager_->tunnelLocalPort());
        qDebug() << "OpenVPN via Tunnel to " << e->currentServerAddresses();
    } else {
        if (!e->chooseServer()) {
            postFatalError(tr("Connection Failed"));
            return;
        }
        qDebug() << "Raw OpenVPN tunnel to " << e->currentServerAddresses();
    }
    const QStringList addresses = e->currentServerAddresses();
    const QString ca = e->serverListModel_->indexCaBase64Data(e->currentServer());
    if (addresses.isEmpty() || ca.isEmpty()) {
        postFatalError(tr("Server Data Broken"));
        return;
    }
    // OpenVPN connects to the first address, while the gateway hosts take the whole list. With
    // addresses A and B, the remote host is A and the gateway hosts are A and B.
    e->currentConfig_.setRemoteHost(addresses.first());
    e->currentConfig_.setNetGateWayHosts(addresses);

    const QString caPath = e->writeCaToFs(e->currentServerDomain(), ca);
    if (caPath.isEmpty()) {
        qWarning() << "Could not create key for " << e->currentServerDomain();
        postFatalError(tr("File System Error"));
        return;
    }
    e->currentConfig_.setCaFilePath(caPath);
    // Raised before the command goes out, so it is already set when OpenVPN appears; the exit of
    // the surrounding connection state lowers it.
    e->openVpnMi_->setOpenVpnExpected(true);
    // startVpn() turns the configuration into JSON at once, so every field must be set by now;
    // later changes do not reach this start.
    e->srvController_->startVpn(e->currentConfig_);
    setStatus(tr("Starting OpenVPN"));
}

void VStartingOpenVpnState::onVpnStateExit()
{
    engine_->startWatchdog_->stop();
}

void VStartingOpenVpnErrorState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - Starting OpenVpn Error";
    postFatalError(tr("OpenVPN Start Failed"));
}

void VPausingNetworkState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - Pausing network...";
    // Web requests stay in this mode until VOpenVpnConnectedState selects the tunnel or
    // VSleepState the direct network.
    engine_->webServiceManager_->switchNetworkStatus(WebServiceManager::PausedNetworkStatus);
}

void VPausingNetworkState::onVpnStateExit()
{
    qDebug() << "Velto VPN - Network Paused";
}

void VOpenVpnFatalExitingState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - OpenVpn Connection Failed, Exiting";
    // The stop asked for here is reported by OpenVPN as a requested one; the switch needs
    // the reason of the failure itself.
    engine_->failureExitReason_ = engine_->openVpnMi_->exitReason();
    // Marks the saved reason as valid for VSwitchingServerState; a new attempt clears the mark.
    engine_->failureExitReasonTaken_ = true;
    engine_->openVpnMi_->sendTerminateSignalToOpenVpn();
    setStatus(tr("Connection Failed, Exiting"));
}

void VOpenVpnConnectionFailedState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - OpenVpn Connection Error";
    // A more precise text posted earlier in the attempt is kept instead of this one.
    postFatalError(tr("Connection Failed"));
}

// ---------------------------------------------------------------------------------------
// OpenVPN's progress

VOpenVpnWaitState::VOpenVpnWaitState(VeltoVpn *engine, QState *parent, bool reconnecting)
    : AbstractVpnState(engine, parent)
    , reconnecting_(reconnecting)
{
}

// The first connection and a reconnection do the same work here, including the release of OpenVPN;
// reconnecting_ changes only the log line.
void VOpenVpnWaitState::onVpnStateEntry()
{
    qDebug() << (reconnecting_ ? "Velto VPN - OpenVpn Wait [Reconnecting]" : "Velto VPN - OpenVpn Wait");
    engine_->openVpnMi_->releaseOpenVpn();
    setStatus(tr("Connecting"));
}

VOpenVpnTcpConnectState::VOpenVpnTcpConnectState(VeltoVpn *engine, QState *parent, bool reconnecting)
    : AbstractVpnState(engine, parent)
    , reconnecting_(reconnecting)
{
}

void VOpenVpnTcpConnectState::onVpnStateEntry()
{
    qDebug() << (reconnecting_ ? "Velto VPN - OpenVpn TCP Connect [Reconnecting]" : "Velto VPN - OpenVpn TCP Connect");
    setStatus(tr("TCP Connecting"));
}

// Like the next three states, this one only publishes OpenVPN's progress as status text.
void VOpenVpnAuthState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - OpenVpn Auth";
    setStatus(tr("Authenticating"));
}

void VOpenVpnGetConfigState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - OpenVpn Get Config";
    setStatus(tr("Getting configuration"));
}

void VOpenVpnAssignIpState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - OpenVpn Assign IP";
    setStatus(tr("Assign IP"));
}

void VOpenVpnAddRoutesState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - OpenVpn Adding Routes";
    setStatus(tr("Adding Routes"));
}

// Switches web requests to the tunnel first, because the address query and the account update that
// follow are meant to go through it. The status is set silently and announced once, after the
// address query has been started.
void VOpenVpnConnectedState::onVpnStateEntry()
{
    VeltoVpn *e = engine_;
    qDebug() << "Velto VPN - OpenVpn Connected";
    e->webServiceManager_->switchNetworkStatus(WebServiceManager::TunnelNetworkStatus);
    setStatus(tr("Connected"), false);
    e->receiveVpnInternetIp();
    emit e->stateUpdated();
    AuthManager *auth = e->authManager_;
    // Account data refreshed a short time ago is left alone, and without any there is nothing to
    // refresh.
    if (auth->containsAuthData() && !auth->authDataUpdatedRecently()) {
        qDebug() << "Looks like auth data was not updated via public network."
                 << "Updating auth data via VPN network...";
        auth->updateAuthData();
    }
}

void VOpenVpnExitingState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - OpenVpn Exiting";
    setStatus(tr("Exiting"));
}

void VOpenVpnReconnectingState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - OpenVpn Reconnecting";
    setStatus(tr("Reconnecting"));
}

// ---------------------------------------------------------------------------------------
// Tunnel upkeep

void VTunnelReconnectingState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - " << tunnelName() << " Reconnecting";
    // The manager chosen at the start of the attempt is reused; server, port and key are not
    // passed again.
    engine_->activeTunnelManager_->reconnectTunnel();
    setStatus(tr("%1 Reconnecting").arg(tunnelName()));
}

void VTunnelReconnectingTimeOutState::onVpnStateEntry()
{
    qDebug() << "Velto VPN - " << tunnelName() << " Wait...";
    // Spaces out the tunnel's reconnection attempts; leaving the state early cancels the wait.
    engine_->tunnelRetryDelay_->start();
    setStatus(tr("%1 Wait").arg(tunnelName()));
}

void VTunnelReconnectingTimeOutState::onVpnStateExit()
{
    engine_->tunnelRetryDelay_->stop();
}

} // namespace VeltoVpnStateMachine
} // namespace QVelto
