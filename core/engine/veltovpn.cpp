/*
 * Runs a VPN connection as a Qt state machine that waits for authentication data, starts OpenVPN,
 * follows its progress and handles failure, server switching and reconnection. Public calls mostly
 * emit signals or send commands, and the machine reacts through transitions built once in the
 * constructor. There are two parallel designs, one for a direct connection and one that first
 * brings up a transport tunnel; the settings decide which one a connect enters. Both take
 * OpenVPN's progress from openVpnMi_, and state() derives the public connection state from the
 * machine's active states. The chosen server and the list of tried ones are shared between
 * attempts.
 */
#include "engine/veltovpn.h"

#include "account/authmanager.h"
#include "engine/murkmanager.h"
#include "engine/sshmanager.h"
#include "engine/vpnipdetector.h"
#include "engine/veltovpnserverfiles.h"
#include "engine/vpnsrvcontroller.h"
#include "engine/vpnstatemachine.h"
#include "engine/vpnstates.h"
#include "servers/serverlistmodel.h"
#include "settings/directivesafety.h"
#include "settings/veltosettings.h"
#include "web/webservicemanager.h"

#include <QDebug>
#include <QStateMachine>
#include <QTimer>

#include <initializer_list>

namespace QVelto {

using namespace VeltoVpnStateMachine;

namespace {

// The timer is returned stopped and, once started, repeats until it is stopped, as it is not set
// to single shot. The parent owns it.
QTimer *makeTimer(int intervalMs, QObject *parent)
{
    auto *timer = new QTimer(parent);
    timer->setInterval(intervalMs);
    return timer;
}

} // namespace

VeltoVpn::VeltoVpn(WebServiceManager *webServiceManager, AuthManager *authManager, ServerListDb *serverListDb,
                   ServerListModel *serverListModel, VpnSrvController *srvController, bool active, QObject *parent)
    : AbstractVpnEngine(parent)
    , authManager_(authManager)
    , webServiceManager_(webServiceManager)
    , serverListDb_(serverListDb)
    , serverListModel_(serverListModel)
    , srvController_(srvController)
    , currentConfig_(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false)
{
    // The tunnel managers, signal emitter, management interface and timers must exist before
    // setUpStateMachine, which uses them as senders of transitions.
    tunnelManagers_.insert(SshTunnelKey, new SshManager(this));
    tunnelManagers_.insert(MurkTunnelKey, new MurkManager(this));
    signalEmitter_ = new VStateMachineSignalEmitter(this);
    stateMachine_ = new QStateMachine(this);
    openVpnMi_ = new VeltoOpenVpnMi(this);
    startWatchdog_ = makeTimer(StartWatchdogMs, this);
    switchDelay_ = makeTimer(SwitchDelayMs, this);
    abortDelay_ = makeTimer(AbortDelayMs, this);
    tunnelRetryDelay_ = makeTimer(TunnelRetryDelayMs, this);

    // Scanning may have ended before this object was made, in which case the signal below would
    // not report it; the flag therefore starts from the current status.
    scanFinished_ = !webServiceManager_->isScanning();
    connect(webServiceManager_, &WebServiceManager::scanningFinihsed, this, [this] { scanFinished_ = true; });
    setUpStateMachine(active);
    // start() only queues the entry into the initial state, so no state action runs until control
    // is back in the event loop.
    stateMachine_->start();
}

VeltoVpn::~VeltoVpn()
{
    // The states act on the engine's members: the machine goes first, so that no signal of
    // a child that is being deleted can run a state action.
    delete stateMachine_;
    // state() tests this pointer and answers UndefinedConnectionState during the rest of the
    // destruction.
    stateMachine_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Public operations

void VeltoVpn::startVpnConnection()
{
    // The transitions for this signal leave from the sleeping state, so none of them answers a
    // call made while a connection is under way.
    emit signalEmitter_->connectCalled();
}

void VeltoVpn::abortVpnConnection()
{
    // Handled by the two parent connection states, whichever child is active; the machine then
    // passes through the aborting state to sleeping.
    emit signalEmitter_->abortCalled();
}

void VeltoVpn::stopVpnConnetion()
{
    webServiceManager_->switchNetworkStatus(WebServiceManager::PausedNetworkStatus);
    // From the connected state, OpenVPN's EXITING report and the close of its socket lead through
    // exiting to sleeping. Before that state, the same reports count as a failed attempt, which
    // may move on to another server, so an attempt in progress is ended with abortVpnConnection.
    openVpnMi_->sendTerminateSignalToOpenVpn();
}

void VeltoVpn::restartVpnConnetion()
{
    stopVpnConnetion();
    // Only a request: nothing is started here. The exit that the SIGTERM brings arrives later
    // through the socket, when the flag is already set.
    restartRequested_ = true;
}

void VeltoVpn::reconfigureKillSwitch()
{
    srvController_->setupKillSwitch(true);
}

VeltoTypes::VeltoConnectionState VeltoVpn::state() const
{
    if (!stateMachine_)
        return VeltoTypes::UndefinedConnectionState;
    // The machine's configuration already holds a state while its entry action runs (its
    // active property only turns true afterwards), so notifications sent on entry read the
    // new state.
    const QSet<QAbstractState *> current = stateMachine_->configuration();
    // The set holds non-const pointers, so the lookup needs the cast; the state is not modified.
    const auto in = [&current](const QAbstractState *state) { return current.contains(const_cast<QAbstractState *>(state)); };
    if (in(netScanningState_))
        return VeltoTypes::NetScanningConnectionState;
    if (in(sleepState_))
        return VeltoTypes::DisconnectedConnectionState;
    // Everything that is neither connected nor exiting counts as connecting, including the
    // reconnecting, server switching and error states.
    const auto connectionState = [&in](const QState *connected, const QState *exiting) {
        if (in(connected))
            return VeltoTypes::ConnectedConnectionState;
        if (in(exiting))
            return VeltoTypes::DisconnectingConnectionState;
        return VeltoTypes::ConnectingConnectionState;
    };
    // A parent state is in the configuration together with its active child, so the parent tells
    // the kind of connection and the child its phase.
    if (in(rawConnectionState_))
        return connectionState(rawConnectedState_, rawExitingState_);
    if (in(tunnelConnectionState_))
        return connectionState(tunnelConnectedState_, tunnelExitingState_);
    if (in(abortingState_))
        return VeltoTypes::AbortingConnectionState;
    // Reached, for instance, before the machine has entered its initial state, when the
    // configuration is empty.
    return VeltoTypes::UndefinedConnectionState;
}

QString VeltoVpn::internetIp() const
{
    return internetIp_.isEmpty() ? webServiceManager_->internetIp() : internetIp_;
}

VeltoOpenVpnMi::OpenVpnState VeltoVpn::openVpnState() const
{
    return openVpnMi_->state();
}

QString VeltoVpn::openVpnTunnelIp() const
{
    return openVpnMi_->tunnelIp();
}

QString VeltoVpn::tunnelIp() const
{
    return openVpnMi_->tunnelIp();
}

bool VeltoVpn::autoServerSelectionEnabled() const
{
    // The transitions refer to this value by name in a string, as they do for
    // connectionViaTransportEnabled; a rename has to be repeated there, because the compiler does
    // not check it.
    return VeltoSettings::bAutoServerSel_;
}

bool VeltoVpn::connectionViaTransportEnabled() const
{
    return openVpnConfigFromSettings().transport() != VeltoOpenVpnConfig::NoTransport;
}

// ---------------------------------------------------------------------------------------
// Configuration and server

VeltoOpenVpnConfig VeltoVpn::openVpnConfigFromSettings() const
{
    // Only a starting value: every branch of the switch replaces it.
    VeltoOpenVpnConfig config(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false);
    switch (VeltoSettings::ovpnConnectionType_) {
    case VeltoSettings::CommonConfigConnection:
        config = VeltoSettings::commonOvpnConfig();
        break;
    case VeltoSettings::SshConfigConnection:
        config = VeltoSettings::sshOvpnConfig();
        break;
    case VeltoSettings::MurkConfigConnection:
        config = VeltoOpenVpnConfig(VeltoOpenVpnConfig::MurkTransport);
        // TCP is left only when both conditions hold: the UDP protocol with fragmenting off still
        // gives true here.
        config.setMurkViaTcp(!(VeltoSettings::murkProto_ == VeltoSettings::MurkUdpProto
                               && VeltoSettings::bMurkFragment_));
        break;
    default:
        config = VeltoSettings::customOvpnConfig();
        break;
    }
    // Applied after the switch, so these values override whatever the chosen configuration
    // carried. The management port is 0 if openVpnMi_ could not listen.
    config.setAutoReconnectEnabled(VeltoSettings::bAutoReconnect_);
    config.setManagementPort(openVpnMi_->managementPort());
    config.setOnlyTunnelIp(webServiceManager_->tunnelAnchorIp());
    return config;
}

QModelIndex VeltoVpn::currentServer() const
{
    // The stored index counts only while it still shows the remembered domain. If the model's rows
    // have changed, the server is looked up by name, and the first match wins.
    if (currentServer_.isValid() && currentServer_.data().toString() == currentDomain_)
        return currentServer_;
    if (currentDomain_.isEmpty())
        return QModelIndex();
    const int rows = serverListModel_->rowCount();
    for (int row = 0; row < rows; ++row) {
        const QModelIndex index = serverListModel_->index(row, ServerListModel::DomainColumn);
        if (index.data().toString() == currentDomain_)
            return index;
    }
    return QModelIndex();
}

void VeltoVpn::setCurrentServer(const QModelIndex &index)
{
    // An index of any column is moved to the domain column, so that its text can be compared with
    // currentDomain_. An invalid index clears both members.
    currentServer_ = index.isValid() ? index.sibling(index.row(), ServerListModel::DomainColumn) : QModelIndex();
    currentDomain_ = currentServer_.isValid() ? currentServer_.data().toString() : QString();
}

QStringList VeltoVpn::currentServerAddresses() const
{
    const QModelIndex server = currentServer();
    if (!server.isValid())
        return {};
    // Keeps the model's order and drops what fails isSafeDirectiveHost. Blank entries go without a
    // warning, and the result can be empty even for a valid server.
    QStringList safe;
    for (const QString &address : serverListModel_->indexIpList(server)) {
        const QString trimmed = address.trimmed();
        if (isSafeDirectiveHost(trimmed))
            safe.append(trimmed);
        else if (!trimmed.isEmpty())
            qWarning().noquote() << "Velto VPN - an unusable address of" << currentDomain_ << "is left out";
    }
    return safe;
}

bool VeltoVpn::chooseServer()
{
    // The first call of a run keeps the server already set. Later calls take the first one in ping
    // order not yet tried: with A tried and the order B, A, C, the next calls choose B, then C,
    // and then return false.
    if (triedServers_.isEmpty()) {
        qDebug() << "Connecting to selected server: " << currentDomain_;
    } else {
        qDebug() << "Auto server selection started";
        const QList<QModelIndex> best = serverListModel_->sortByPingReply();
        QModelIndex chosen;
        for (const QModelIndex &index : best) {
            if (!triedServers_.contains(index.data().toString(), Qt::CaseSensitive)) {
                chosen = index;
                break;
            }
        }
        if (!chosen.isValid()) {
            qDebug() << "No more server to select";
            return false;
        }
        setCurrentServer(chosen);
        qDebug() << "Selection server: " << currentDomain_;
        // Makes the model's selection follow the automatic choice.
        serverListModel_->selectNewServerWithRow(chosen.row());
    }
    // This entry makes the next call pick another server. The list only grows here, so it has to
    // be emptied elsewhere before a new run can begin with the selected server.
    triedServers_.append(currentDomain_);
    return true;
}

// ---------------------------------------------------------------------------------------
// Per-server files

QString VeltoVpn::writeKeyToFs(const QString &name, const QString &data)
{
    return VpnServerFileStore::write(VpnServerFileStore::keyFolderName(), name, QStringLiteral(".key"), data);
}

QString VeltoVpn::writeCaToFs(const QString &name, const QString &data)
{
    return VpnServerFileStore::write(VpnServerFileStore::caFolderName(), name, QStringLiteral(".crt"), data);
}

// ---------------------------------------------------------------------------------------
// Fatal errors and the VPN address

void VeltoVpn::sendFatalErrorEvent(const QString &text)
{
    // The event is queued and the machine takes ownership of it. Both parent connection states
    // have a transition for it that leads to sleeping, whichever child is active.
    stateMachine_->postEvent(new VFatalErrorConnectionEvent(text), QStateMachine::NormalPriority);
}

void VeltoVpn::receiveVpnInternetIp()
{
    // An earlier detector may still be running; it stays a child of this object and is released
    // when it reports.
    ipDetector_ = new VpnIpDetector(this);
    connect(ipDetector_, &VpnIpDetector::vpnIpDetected, this, &VeltoVpn::ipEchoReplyFinihsed);
    ipDetector_->detect();
}

void VeltoVpn::ipEchoReplyFinihsed()
{
    // Only the latest detection counts; an earlier one that ends late is just released.
    auto *finished = qobject_cast<VpnIpDetector *>(sender());
    if (finished && finished != ipDetector_) {
        finished->deleteLater();
        return;
    }
    if (!ipDetector_)
        return;
    // A result that arrives after the connection was left is thrown away, since it no longer
    // describes the current address.
    if (state() == VeltoTypes::ConnectedConnectionState) {
        vpnInternetIp_ = ipDetector_->detectedIp();
        qInfo() << "VeltoVPN - Detected VPN Internet IP " << vpnInternetIp_;
        emit vpnInternetIpUpdated();
    }
    ipDetector_->deleteLater();
    // Cleared so that no later call works on the detector that is about to be deleted.
    ipDetector_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// The state machine

void VeltoVpn::setUpStateMachine(bool active)
{
    auto *scanning = new VNetScanningState(this, nullptr);
    auto *sleeping = new VSleepState(this, active, nullptr);
    auto *aborting = new VAbortingState(this, nullptr);
    // These members are set before the two connection states are built, because sleepState_ is
    // used there as a target.
    netScanningState_ = scanning;
    sleepState_ = sleeping;
    abortingState_ = aborting;

    // Two ways out of scanning: the end of a running scan, and a signal of our own for a scan that
    // was over beforehand, which would never send the first.
    scanning->addTransition(webServiceManager_, &WebServiceManager::scanningFinihsed, sleeping);
    scanning->addTransition(signalEmitter_, &VStateMachineSignalEmitter::scanningAlreadyFinished, sleeping);
    aborting->addTransition(abortDelay_, &QTimer::timeout, sleeping);

    setUpOpenVpnConnectionState();
    setUpOpenVpnViaTunnelConnectionState();

    // This transition and the next listen to the same signal but require opposite values, so one
    // connect call selects exactly one of the two connection states.
    auto *toRaw = new VSignalCheckPropertyTransition(signalEmitter_, SIGNAL(connectCalled()), this,
                                                     QStringLiteral("connectionViaTransportEnabled"), false);
    toRaw->setTargetState(rawConnectionState_);
    sleeping->addTransition(toRaw);
    auto *toTunnel = new VSignalCheckPropertyTransition(signalEmitter_, SIGNAL(connectCalled()), this,
                                                        QStringLiteral("connectionViaTransportEnabled"), true);
    toTunnel->setTargetState(tunnelConnectionState_);
    sleeping->addTransition(toTunnel);
    // Placed on the parents, so that an abort works from every child without a transition for each
    // of them.
    rawConnectionState_->addTransition(signalEmitter_, &VStateMachineSignalEmitter::abortCalled, aborting);
    tunnelConnectionState_->addTransition(signalEmitter_, &VStateMachineSignalEmitter::abortCalled, aborting);

    // The states were made without a parent; adding them hands ownership to the machine.
    stateMachine_->addState(scanning);
    stateMachine_->addState(sleeping);
    stateMachine_->addState(aborting);
    stateMachine_->addState(rawConnectionState_);
    stateMachine_->addState(tunnelConnectionState_);
    // Scanning comes first only for an active start without authentication data; the other three
    // combinations begin in sleeping. The cast gives both branches a common pointer type.
    stateMachine_->setInitialState(authManager_->containsAuthData() || !active ? static_cast<QState *>(sleeping)
                                                                               : scanning);
}

namespace {

// The OpenVPN states that both connection states hold, straight or through a tunnel.
struct OpenVpnStates {
    // Plain pointers to states owned by the parent given to makeOpenVpnStates; the struct can go
    // out of scope once the transitions are built.
    QState *starting, *startingError, *pausing, *fatalExiting, *failed, *wait, *tcpConnect, *auth, *getConfig,
        *assignIp, *addRoutes, *connected, *exiting, *reconnecting;
};

// Each call makes a fresh set, because a state belongs to a single parent and the two connection
// states give these children different transitions.
OpenVpnStates makeOpenVpnStates(VeltoVpn *engine, QState *parent)
{
    OpenVpnStates s;
    // startingError and failed get no way out of their own here; they are left through the
    // parent's fatal error or abort transition.
    s.starting = new VStartingOpenVpnState(engine, parent);
    s.startingError = new VStartingOpenVpnErrorState(engine, parent);
    s.pausing = new VPausingNetworkState(engine, parent);
    s.fatalExiting = new VOpenVpnFatalExitingState(engine, parent);
    s.failed = new VOpenVpnConnectionFailedState(engine, parent);
    s.wait = new VOpenVpnWaitState(engine, parent, false);
    s.tcpConnect = new VOpenVpnTcpConnectState(engine, parent, false);
    s.auth = new VOpenVpnAuthState(engine, parent);
    s.getConfig = new VOpenVpnGetConfigState(engine, parent);
    s.assignIp = new VOpenVpnAssignIpState(engine, parent);
    s.addRoutes = new VOpenVpnAddRoutesState(engine, parent);
    s.connected = new VOpenVpnConnectedState(engine, parent);
    s.exiting = new VOpenVpnExitingState(engine, parent);
    s.reconnecting = new VOpenVpnReconnectingState(engine, parent);
    return s;
}

// Builds the transitions of one connection state.
class TransitionBuilder
{
public:
    TransitionBuilder(VeltoVpn *engine, VeltoOpenVpnMi *mi)
        : engine_(engine)
        , mi_(mi)
    {
    }

    // The source state takes ownership of the transition. Here, openVpnState is a VeltoOpenVpnMi
    // state reported by OpenVPN, not a state of this machine.
    void mgmt(QState *from, int openVpnState, QAbstractState *to)
    {
        auto *t = new VOpenVpnMiCheckStateTransition(mi_, openVpnState);
        t->setTargetState(to);
        from->addTransition(t);
    }
    // Meant to be added in pairs, once with true and once with false; with only one of them, the
    // report would go unanswered under the other setting.
    void mgmtAuto(QState *from, int openVpnState, bool autoSelection, QAbstractState *to)
    {
        auto *t = new VOpenVpnMiCheckStateTransition(mi_, openVpnState, engine_,
                                                     QStringLiteral("autoServerSelectionEnabled"), autoSelection);
        t->setTargetState(to);
        from->addTransition(t);
    }
    // The signal is passed as a SIGNAL() string, so a misspelt name shows up only at run time.
    void signalAuto(QState *from, const QObject *sender, const char *signal, bool autoSelection, QAbstractState *to)
    {
        auto *t = new VSignalCheckPropertyTransition(sender, signal, engine_,
                                                     QStringLiteral("autoServerSelectionEnabled"), autoSelection);
        t->setTargetState(to);
        from->addTransition(t);
    }
    // From OpenVPN's start to its connected state, common to both connection states.
    void startPath(const OpenVpnStates &s, QTimer *startWatchdog, WebServiceManager *webServiceManager)
    {
        // HOLD is the first sign that OpenVPN is up and connected to the management port. The
        // watchdog covers a process that never gets that far.
        mgmt(s.starting, VeltoOpenVpnMi::HoldState, s.pausing);
        s.starting->addTransition(startWatchdog, &QTimer::timeout, s.startingError);
        mgmt(s.pausing, VeltoOpenVpnMi::NotConnectedState, s.failed);
        // OpenVPN is still in its hold here, so the network is paused before the connection proper
        // begins.
        s.pausing->addTransition(webServiceManager, &WebServiceManager::networkPaused, s.wait);
        progress(s.wait, s.tcpConnect, s.auth, s.getConfig, s.assignIp, s.addRoutes, s.connected, s.fatalExiting);
    }
    // The connected state and OpenVPN's exit and reconnection from it, common to both.
    void connectedPath(const OpenVpnStates &s, QAbstractState *sleep)
    {
        // A socket that closes without notice is a failure. After an EXITING report the same close
        // is the expected end and leads to sleeping.
        mgmt(s.connected, VeltoOpenVpnMi::NotConnectedState, s.failed);
        mgmt(s.connected, VeltoOpenVpnMi::ReconnectingState, s.reconnecting);
        mgmt(s.connected, VeltoOpenVpnMi::ExitingState, s.exiting);
        mgmt(s.exiting, VeltoOpenVpnMi::NotConnectedState, sleep);
        mgmt(s.exiting, VeltoOpenVpnMi::ReconnectingState, s.reconnecting);
        mgmt(s.reconnecting, VeltoOpenVpnMi::NotConnectedState, s.failed);
    }

private:
    // OpenVPN's progress before the connected state.
    void progress(QState *wait, QState *tcpConnect, QState *auth, QState *getConfig, QState *assignIp,
                  QState *addRoutes, QState *connected, QState *fatalExiting)
    {
        mgmt(wait, VeltoOpenVpnMi::TcpConnectState, tcpConnect);
        // The machine enters this state when the network is paused, while OpenVPN is still in its
        // hold. Its first WAIT report therefore finds the state already active and enters it
        // again, which repeats the exit and entry actions.
        mgmt(wait, VeltoOpenVpnMi::WaitState, wait);
        mgmt(wait, VeltoOpenVpnMi::AuthState, auth);
        mgmt(tcpConnect, VeltoOpenVpnMi::WaitState, wait);
        mgmt(tcpConnect, VeltoOpenVpnMi::AuthState, auth);
        mgmt(auth, VeltoOpenVpnMi::GetConfigState, getConfig);
        // OpenVPN 2.6 reports no GET_CONFIG (and no ADD_ROUTES) on its way to CONNECTED.
        mgmt(auth, VeltoOpenVpnMi::AssignIpState, assignIp);
        mgmt(auth, VeltoOpenVpnMi::AddRoutesState, addRoutes);
        mgmt(auth, VeltoOpenVpnMi::ConnectedState, connected);
        // A reported GET_CONFIG must be followed by ASSIGN_IP; the shortcuts to later states leave
        // from auth and assignIp.
        mgmt(getConfig, VeltoOpenVpnMi::AssignIpState, assignIp);
        mgmt(assignIp, VeltoOpenVpnMi::AddRoutesState, addRoutes);
        mgmt(assignIp, VeltoOpenVpnMi::ConnectedState, connected);
        mgmt(addRoutes, VeltoOpenVpnMi::ConnectedState, connected);
        // Before CONNECTED, a reconnection counts as a failed attempt just like an exit. The plain
        // loss of the socket is left to the callers, as the two connection states answer it
        // differently.
        for (QState *s : std::initializer_list<QState *>{wait, tcpConnect, auth, getConfig, assignIp, addRoutes}) {
            mgmt(s, VeltoOpenVpnMi::ReconnectingState, fatalExiting);
            mgmt(s, VeltoOpenVpnMi::ExitingState, fatalExiting);
        }
    }

    VeltoVpn *engine_;
    VeltoOpenVpnMi *mi_;
};

} // namespace

void VeltoVpn::setUpOpenVpnConnectionState()
{
    // The direct route: authentication data, start of OpenVPN, connected. A failure before
    // CONNECTED goes to another server through the switching state.
    auto *raw = new VRawConnectionState(this, nullptr);
    auto *receiving = new VReceivingVpnAuthData(this, raw);
    auto *switching = new VSwitchingServerState(this, raw);
    const OpenVpnStates o = makeOpenVpnStates(this, raw);
    // A second pair of states for a reconnection, told apart by the true flag. Losing OpenVPN here
    // ends in failed, whereas in the first pair it leads to switching; from AUTH on, both passes
    // share the same states.
    auto *waitAgain = new VOpenVpnWaitState(this, raw, true);
    auto *tcpConnectAgain = new VOpenVpnTcpConnectState(this, raw, true);

    // Kept as members for state(), which looks for them in the active configuration.
    rawConnectionState_ = raw;
    rawConnectedState_ = o.connected;
    rawExitingState_ = o.exiting;

    // On the parent, so that a fatal error event ends the attempt from any child state.
    auto *fatal = new VFatalErrorConnectionTransition(this);
    fatal->setTargetState(sleepState_);
    raw->addTransition(fatal);
    raw->setInitialState(receiving);

    TransitionBuilder b(this, openVpnMi_);
    receiving->addTransition(authManager_, &AuthManager::vpnAuthDataReceived, o.starting);
    b.startPath(o, startWatchdog_, webServiceManager_);
    for (QState *s : std::initializer_list<QState *>{o.wait, o.tcpConnect, o.auth, o.getConfig, o.assignIp, o.addRoutes})
        b.mgmt(s, VeltoOpenVpnMi::NotConnectedState, switching);
    // fatalExiting waits for the socket to close, so the old OpenVPN is gone from the management
    // interface before the next server is tried.
    b.mgmt(o.fatalExiting, VeltoOpenVpnMi::NotConnectedState, switching);
    // Returns to starting and not to receiving, so the next server is tried without waiting for
    // authentication data again.
    switching->addTransition(switchDelay_, &QTimer::timeout, o.starting);

    b.connectedPath(o, sleepState_);
    // OpenVPN holds again when it restarts. The pass goes straight to waitAgain, skipping the
    // watchdog and the network pause of the first start.
    b.mgmt(o.reconnecting, VeltoOpenVpnMi::HoldState, waitAgain);

    for (QState *s : std::initializer_list<QState *>{waitAgain, tcpConnectAgain}) {
        b.mgmt(s, VeltoOpenVpnMi::NotConnectedState, o.failed);
        b.mgmt(s, VeltoOpenVpnMi::AuthState, o.auth);
        b.mgmt(s, VeltoOpenVpnMi::ReconnectingState, o.reconnecting);
        b.mgmt(s, VeltoOpenVpnMi::ExitingState, o.exiting);
    }
    // OpenVPN may move back and forth between TCP_CONNECT and WAIT, so the pair is linked in both
    // directions.
    b.mgmt(waitAgain, VeltoOpenVpnMi::TcpConnectState, tcpConnectAgain);
    b.mgmt(waitAgain, VeltoOpenVpnMi::WaitState, waitAgain);
    b.mgmt(tcpConnectAgain, VeltoOpenVpnMi::WaitState, waitAgain);
}

void VeltoVpn::setUpOpenVpnViaTunnelConnectionState()
{
    // Both keys are filled in the constructor; a missing one would give a null sender for the
    // transitions below.
    AbstractTunnelManager *ssh = tunnelManagers_.value(SshTunnelKey);
    AbstractTunnelManager *murk = tunnelManagers_.value(MurkTunnelKey);

    // The same route with a tunnel in front: OpenVPN is started only after a manager has reported
    // tunnelStarted.
    auto *tunnel = new VTunnelConnectionState(this, nullptr);
    auto *establishing = new VEstablishingTunnelState(this, tunnel);
    auto *receiving = new VReceivingVpnAuthData(this, tunnel);
    auto *tunnelError = new VTunnelConnectionErrorState(this, tunnel);
    auto *switching = new VSwitchingServerState(this, tunnel);
    const OpenVpnStates o = makeOpenVpnStates(this, tunnel);
    auto *tunnelReconnecting = new VTunnelReconnectingState(this, tunnel);
    auto *tunnelReconnectingTimeOut = new VTunnelReconnectingTimeOutState(this, tunnel);

    tunnelConnectionState_ = tunnel;
    tunnelConnectedState_ = o.connected;
    tunnelExitingState_ = o.exiting;

    auto *fatal = new VFatalErrorConnectionTransition(this);
    fatal->setTargetState(sleepState_);
    tunnel->addTransition(fatal);
    tunnel->setInitialState(receiving);

    TransitionBuilder b(this, openVpnMi_);
    receiving->addTransition(authManager_, &AuthManager::vpnAuthDataReceived, establishing);
    // Both managers are wired up, so these states work with either transport and need not know
    // which one the settings chose.
    for (AbstractTunnelManager *manager : std::initializer_list<AbstractTunnelManager *>{ssh, murk}) {
        establishing->addTransition(manager, &AbstractTunnelManager::tunnelStarted, o.starting);
        // A tunnel that does not start ends in the error state when automatic selection is off and
        // moves on to another server when it is on.
        b.signalAuto(establishing, manager, SIGNAL(tunnelFailedToStart()), false, tunnelError);
        b.signalAuto(establishing, manager, SIGNAL(tunnelFailedToStart()), true, switching);
        // After a reconnection the tunnel route continues in the ordinary wait state; it has no
        // separate pair as the direct route does.
        tunnelReconnecting->addTransition(manager, &AbstractTunnelManager::tunnelStarted, o.wait);
        tunnelReconnecting->addTransition(manager, &AbstractTunnelManager::tunnelFailedToStart,
                                          tunnelReconnectingTimeOut);
    }
    // Goes back to establishing, not to starting as in the direct route, because the next server
    // needs a tunnel of its own.
    switching->addTransition(switchDelay_, &QTimer::timeout, establishing);
    b.startPath(o, startWatchdog_, webServiceManager_);
    // getConfig is missing from this list on purpose: the next loop gives it a pair that depends
    // on automatic selection, and an unconditional transition would compete with it.
    for (QState *s : std::initializer_list<QState *>{o.wait, o.tcpConnect, o.auth, o.assignIp, o.addRoutes})
        b.mgmt(s, VeltoOpenVpnMi::NotConnectedState, o.failed);
    // With automatic selection on, a close in getConfig leads to switching, while a close in auth
    // still ends in failed. fatalExiting follows the same rule, so an EXITING report during auth
    // can also lead to another server.
    for (QState *s : std::initializer_list<QState *>{o.getConfig, o.fatalExiting}) {
        b.mgmtAuto(s, VeltoOpenVpnMi::NotConnectedState, false, o.failed);
        b.mgmtAuto(s, VeltoOpenVpnMi::NotConnectedState, true, switching);
    }

    b.connectedPath(o, sleepState_);
    // OpenVPN waits in its hold while the tunnel is brought up again, since its connection has to
    // run through it.
    b.mgmt(o.reconnecting, VeltoOpenVpnMi::HoldState, tunnelReconnecting);
    b.mgmt(tunnelReconnecting, VeltoOpenVpnMi::NotConnectedState, o.failed);
    // Forms a retry loop: a failed tunnel start leads to the time-out state, and the delay leads
    // back here. It ends when a tunnel starts, when OpenVPN's close is seen in tunnelReconnecting,
    // or through the parent's abort and fatal error transitions.
    tunnelReconnectingTimeOut->addTransition(tunnelRetryDelay_, &QTimer::timeout, tunnelReconnecting);
}

} // namespace QVelto
