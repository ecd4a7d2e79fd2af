/*
 * Drives a ShadowSocks connection with a hierarchical QStateMachine that is built and started in
 * the constructor. The public slots do no work themselves: they emit signals on signalEmitter_,
 * and the transitions wired in setUpStateMachine react to them. An attempt runs from getting a
 * session through the local client's start and the connection check to connected; a failing server
 * leads through a timed pause back to the session step. The states are friends and share this
 * object's members, among them the tried servers, the timer and the client objects. A separate
 * program, run synchronously, changes the browsers' proxy settings.
 */
#include "proxy/veltoproxy.h"

#include "account/authmanager.h"
#include "proxy/veltoshadowsocksprovider.h"
#include "proxy/vproxyfatalerror.h"
#include "proxy/vproxystatemachinesignalemitter.h"
#include "proxy/vproxystates.h"
#include "servers/serverlistmodel.h"
#include "web/webservicemanager.h"

#include "platform/appprogram.h"

#include "addresstester.h"
#include "controller.h"
#include "profile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QStateMachine>
#include <QTimer>

namespace QVelto {

using namespace VeltoProxyStateMachine;

namespace {
const QString ProxyProgram = QStringLiteral("proxywright.exe");
}

VeltoProxy::VeltoProxy(WebServiceManager *webServiceManager, AuthManager *authManager, ServerListDb *serverListDb,
                       ServerListModel *serverListModel, VpnSrvController *vpnSrvController, bool active,
                       QObject *parent)
    : QObject(parent)
    , authManager_(authManager)
    , webServiceManager_(webServiceManager)
    , serverListDb_(serverListDb)
    , serverListModel_(serverListModel)
    , vpnSrvController_(vpnSrvController)
{
    // The emitter and the timer below must exist before setUpStateMachine, which uses both as
    // senders of transitions.
    signalEmitter_ = new VProxyStateMachineSignalEmitter(this);
    // A scan that ends before the machine has entered its scanning state is remembered, so
    // the machine does not wait for a signal that has already gone.
    scanFinished_ = !webServiceManager_->isScanning();
    // The flag is only ever raised here, so a later scan does not turn it back to false.
    connect(webServiceManager_, &WebServiceManager::scanningFinihsed, this, [this] { scanFinished_ = true; });
    shadowSocksProvider_ = new VeltoShadowSocksProvider(webServiceManager_, authManager_, this);
    switchingServerTimer_ = new QTimer(this);
    switchingServerTimer_->setInterval(kSwitchingServerDelayMs);
    // One start gives one timeout, and that timeout is the transition from the switching state
    // back to getting a session.
    switchingServerTimer_->setSingleShot(true);
    setUpStateMachine(active);
}

VeltoProxy::~VeltoProxy()
{
    // The machine goes first so that no state acts on a half-destroyed engine; the local
    // client objects have no parent and are released here when an attempt is still running.
    delete stateMachine_;
    stateMachine_ = nullptr;
    // Deleted directly, since a deferred deletion would depend on an event loop that may no longer
    // run. Deleting a null pointer does nothing, so this also holds when no attempt is under way.
    delete profile_;
    profile_ = nullptr;
    delete controller_;
    controller_ = nullptr;
    delete addressTester_;
    addressTester_ = nullptr;
}

// Builds three top-level states and, inside connection, five steps of an attempt. Transitions set
// on connection apply in all five steps, so stopping need not be wired for each one.
void VeltoProxy::setUpStateMachine(bool active)
{
    stateMachine_ = new QStateMachine(this);

    auto *netScanning = new VProxyNetScanningState(this);
    auto *sleep = new VProxySleepState(this, active);
    auto *connection = new VProxyConnectionState(this);
    auto *gettingSession = new VProxyGettingSessionState(this, connection);
    auto *initConnect = new VProxySSInitConnectState(this, connection);
    auto *switchingServer = new VProxySwitchingServerState(this, connection);
    auto *checkingConnection = new VProxyCheckingConnectionState(this, connection);
    auto *connected = new VProxySSConnectedState(this, connection);
    // Each entry from sleep starts with a session. Qt requires an initial state for a state with
    // children and stops the machine with an error without one.
    connection->setInitialState(gettingSession);

    stateMachine_->addState(netScanning);
    stateMachine_->addState(sleep);
    stateMachine_->addState(connection);
    // Only the states that state() has to recognise are kept; the other steps all count as
    // connecting.
    netScanningState_ = netScanning;
    sleepState_ = sleep;
    connectionState_ = connection;
    ssConnectedState_ = connected;

    // A signal transition reacts only while its source state is active. The first one covers a
    // scan that ends during the wait, the second a scan that was over before the state was
    // entered.
    netScanning->addTransition(webServiceManager_, &WebServiceManager::scanningFinihsed, sleep);
    netScanning->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::scanningAlreadyFinished, sleep);
    // Sleep is the only state wired to connectCalled, so a start request during the scan or a
    // running attempt has no effect.
    sleep->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::connectCalled, connection);
    connection->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::abortCalled, sleep);
    connection->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::disconnectCalled, sleep);
    // Reacts to the event posted by sendFatalErrorEvent, not to a signal, which lets the error
    // text travel with it.
    auto *fatal = new VProxyFatalErrorConnectionTransition(this, connection);
    fatal->setTargetState(sleep);

    gettingSession->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::shadowSocksProfileReady,
                                  initConnect);
    gettingSession->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::needSwitchServer,
                                  switchingServer);
    initConnect->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::shadowSocksConnectionEstablished,
                               checkingConnection);
    initConnect->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::needSwitchServer, switchingServer);
    // Source and target are both inside connection, so connection itself is not left and its entry
    // and exit do not run between two servers. After a failed check, for example, the machine
    // pauses 2000 ms and then asks for a session again.
    switchingServer->addTransition(switchingServerTimer_, &QTimer::timeout, gettingSession);
    // The connected state has no transition for needSwitchServer: from there the way out is an
    // abort, a disconnect or a fatal error, all leading to sleep.
    checkingConnection->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::shadowSocksConnectionReady,
                                      connected);
    checkingConnection->addTransition(signalEmitter_, &VProxyStateMachineSignalEmitter::needSwitchServer,
                                      switchingServer);

    // Only an active engine without stored account data starts with the scan. With data, or when
    // inactive, it starts asleep.
    const bool sleepFirst = authManager_->containsAuthData() || !active;
    stateMachine_->setInitialState(sleepFirst ? static_cast<QState *>(sleep) : netScanning);
    // Start is queued: the initial state is entered when the event loop runs, and until then
    // state() returns the undefined value.
    stateMachine_->start();
}

// The configuration holds a nested state together with its parent. Connection plus connected gives
// Connected, while connection plus the switching state gives Connecting, so the inner test comes
// second.
VeltoTypes::VeltoConnectionState VeltoProxy::state() const
{
    const QSet<QAbstractState *> current = stateMachine_->configuration();
    if (current.contains(netScanningState_))
        return VeltoTypes::NetScanningConnectionState;
    if (current.contains(connectionState_))
        return current.contains(ssConnectedState_) ? VeltoTypes::ConnectedConnectionState
                                                   : VeltoTypes::ConnectingConnectionState;
    if (current.contains(sleepState_))
        return VeltoTypes::DisconnectedConnectionState;
    return VeltoTypes::UndefinedConnectionState;
}

// An address stored in this object takes precedence; the web service's value serves while there is
// none.
QString VeltoProxy::internetIp() const
{
    return internetIp_.isEmpty() ? webServiceManager_->internetIp() : internetIp_;
}

void VeltoProxy::startProxyConnection()
{
    emit signalEmitter_->connectCalled();
}

void VeltoProxy::stopProxyConnetion()
{
    emit signalEmitter_->disconnectCalled();
}

void VeltoProxy::abortProxyConnection()
{
    emit signalEmitter_->abortCalled();
}

void VeltoProxy::restartProxyConnetion()
{
}

// Stores the text without emitting stateUpdated, so the caller has to announce the change.
void VeltoProxy::setStatus(const QString &text)
{
    statusString_ = text;
}

// The controller and the tester are deleted later, so a call made from one of their own signals
// can return through them. The pointers are cleared at once, which makes a second call harmless
// and keeps the destructor from deleting them again.
void VeltoProxy::releaseClient()
{
    delete profile_;
    profile_ = nullptr;
    if (controller_)
        controller_->deleteLater();
    controller_ = nullptr;
    if (addressTester_)
        addressTester_->deleteLater();
    addressTester_ = nullptr;
}

// An empty triedServers_ marks the first choice, which takes the current server; later calls take
// the first untried one in ping order. With A tried and the order A, B, C, the next calls give B,
// then C, then false. A false result leaves the list unchanged.
bool VeltoProxy::chooseServer()
{
    if (triedServers_.isEmpty()) {
        const QString domain = currentServerIndex_.isValid() ? currentServerIndex_.data().toString() : QString();
        if (domain.isEmpty()) {
            qWarning() << "No server selected";
            return false;
        }
        qInfo().noquote() << "Connecting to selected server: " + domain;
    } else {
        qInfo() << "Auto server selection started";
        QModelIndex next;
        const QList<QModelIndex> order = serverListModel_->sortByPingReply();
        for (const QModelIndex &index : order) {
            const QString domain = index.data().toString();
            if (!domain.isEmpty() && !triedServers_.contains(domain)) {
                next = index;
                break;
            }
        }
        if (!next.isValid()) {
            qInfo() << "No more server to select";
            return false;
        }
        const QString domain = next.data().toString();
        qInfo().noquote() << "Selection server: " + domain;
        serverListModel_->selectNewServerWithRow(next.row());
        const QModelIndex selected = serverListModel_->selectedServerDomainIndex();
        // The model's own selected index is preferred, but only if it names the server just
        // chosen; otherwise the index from the sorted list is kept.
        currentServerIndex_ = selected.isValid() && selected.data().toString() == domain ? selected : next;
    }
    // Recorded before the outcome is known, so a server that fails is passed over in the next
    // choice.
    triedServers_.append(currentServerIndex_.data().toString());
    return true;
}

void VeltoProxy::sendFatalErrorEvent(const QString &text)
{
    // The machine takes ownership of the posted event, so it must be allocated with new and not
    // deleted here.
    stateMachine_->postEvent(new VProxyFatalErrorConnectionEvent(text), QStateMachine::NormalPriority);
}

// Blocks the calling thread until the program ends, without a time limit. Returns the exit code,
// or one of AppProgram's values when the program could not start or crashed.
int VeltoProxy::runProxyProgram(const QStringList &arguments)
{
    const QString program = VeltoPlatform::AppProgram::resolve(ProxyProgram);
    qInfo().noquote() << "Run: " + program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    QProcess process;
    if (!VeltoPlatform::AppProgram::prepare(&process, ProxyProgram, arguments))
        return VeltoPlatform::AppProgram::FailedToStart;
    process.start(QIODevice::ReadWrite);
    // Closes the program's standard input, so a read there meets the end of input and does not
    // wait for ever.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    if (!output.isEmpty())
        qInfo().noquote() << output;
    if (!error.isEmpty())
        qInfo().noquote() << error;
    // Tested before the exit code: a process that never started still reports a normal exit with
    // code 0, which would pass for success.
    if (process.error() == QProcess::FailedToStart)
        return VeltoPlatform::AppProgram::FailedToStart;
    if (process.exitStatus() == QProcess::CrashExit)
        return VeltoPlatform::AppProgram::Crashed;
    return process.exitCode();
}

void VeltoProxy::setProxyForAllBrowsers(QString address, unsigned port, bool socks)
{
    // The program points the browsers at the local proxy; only the port travels.
    Q_UNUSED(address)
    QStringList arguments{QStringLiteral("-e"), QString::number(port)};
    if (socks)
        arguments << QStringLiteral("-s");
    // Any result but 0 counts as failure. It is only logged, so the caller does not learn of it.
    if (runProxyProgram(arguments) != 0)
        qWarning().noquote() << "Failed to execute command " + VeltoPlatform::AppProgram::resolve(ProxyProgram)
                                    + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    else
        qInfo() << "Proxywright process OK";
}

void VeltoProxy::unsetProxyForAllBrowsers(bool socks)
{
    QStringList arguments{QStringLiteral("-d")};
    if (socks)
        arguments << QStringLiteral("-s");
    runProxyProgram(arguments);
}

} // namespace QVelto
