/*
 * Runs a proxy connection as a chain of states that all work on one shared VeltoProxy engine. A
 * step starts its work on entry and reports the outcome through signalEmitter_ or a fatal error
 * event, and the state machine turns that into the next state. The server index, profile,
 * controller, tester and error text live in the engine, so one step's results are the next step's
 * input. Slots that receive asynchronous results first check active(), because an answer can
 * arrive after its state was left.
 */
#include "proxy/vproxystates.h"

#include "proxy/proxyipdetector.h"
#include "proxy/veltoproxy.h"
#include "proxy/veltoshadowsocksprovider.h"
#include "proxy/vproxystatemachinesignalemitter.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"
#include "web/webservicemanager.h"

#include "addresstester.h"
#include "controller.h"
#include "profile.h"
#include "qicmpping.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTimer>

namespace QVelto {
namespace VeltoProxyStateMachine {

namespace {

// Logs one entry or exit, for example "Velto Proxy -
// VProxySwitchingServerState::onProxyStateEntry()".
void logStep(const char *state, const char *operation)
{
    qDebug().noquote() << QStringLiteral("Velto Proxy - %1::%2()").arg(QLatin1String(state), QLatin1String(operation));
}

// The profile, the address detector and the browser settings all take this host, so they must keep
// sharing it: the local proxy is reached only where the profile tells it to listen.
const char LocalProxyHost[] = "127.0.0.1";

} // namespace

// ---------------------------------------------------------------------------------------

AbstractProxyState::AbstractProxyState(VeltoProxy *engine, QState *parent)
    : QState(parent)
    , proxy_(engine)
{
}

void AbstractProxyState::onEntry(QEvent *event)
{
    QState::onEntry(event);
    onProxyStateEntry();
}

void AbstractProxyState::onExit(QEvent *event)
{
    QState::onExit(event);
    onProxyStateExit();
}

// Only asks for a change of state. The machine performs it later, so callers return right after
// this call and do no further work for the step.
void AbstractProxyState::switchOrFail(const QString &text)
{
    if (VeltoSettings::bAutoServerSel_)
        emit proxy_->signalEmitter_->needSwitchServer();
    else
        proxy_->sendFatalErrorEvent(text);
}

// ---------------------------------------------------------------------------------------

VProxyNetScanningState::VProxyNetScanningState(VeltoProxy *engine, QState *parent)
    : AbstractProxyState(engine, parent)
{
}

void VProxyNetScanningState::onProxyStateEntry()
{
    qDebug() << "Velto Proxy - Scanning Network...";
    proxy_->internetIp_.clear();
    proxy_->errorString_.clear();
    proxy_->setStatus(tr("Scanning Network"));
    emit proxy_->stateUpdated();
    // If the scan ended before this state was entered, its own signal has already passed; without
    // this extra trigger the state would wait forever.
    if (proxy_->scanFinished_)
        emit proxy_->signalEmitter_->scanningAlreadyFinished();
}

void VProxyNetScanningState::onProxyStateExit()
{
    qDebug().noquote() << "Velto Proxy - VProxyNetScanningState::onProxyStateExit()"
                       << proxy_->webServiceManager_->bestWebAnchor();
    // The scan's result is read on the way out, when it is known. An empty address becomes an
    // error text, which VProxySleepState shows as "Disconnected (No Internet)".
    proxy_->internetIp_ = proxy_->webServiceManager_->internetIp();
    if (proxy_->internetIp_.isEmpty())
        proxy_->errorString_ = tr("No Internet");
}

// ---------------------------------------------------------------------------------------

VProxySleepState::VProxySleepState(VeltoProxy *engine, bool active, QState *parent)
    : AbstractProxyState(engine, parent)
    , active_(active)
{
}

void VProxySleepState::onProxyStateEntry()
{
    qDebug() << "Velto Proxy - Sleeping...";
    proxy_->vpnInternetIp_.clear();
    // The error text of the last attempt is kept until a new attempt or scan clears it, so the
    // reason stays visible while disconnected.
    proxy_->setStatus(proxy_->errorString_.isEmpty() ? tr("Disconnected")
                                                     : tr("Disconnected (%1)").arg(proxy_->errorString_));
    // The flag is used up by the first entry whatever the settings say, so auto-connect can happen
    // once per run and a later disconnect is not answered by a new connection.
    const bool first = firstEntry_;
    firstEntry_ = false;
    if (first && active_ && VeltoSettings::bAutoConnect_) {
        qInfo() << "Velto Proxy - Connect At Application Start Time";
        // Deferred so that the start request comes after this entry has finished. With proxy_ as
        // the context object, the call is dropped if the engine is destroyed first. Pings are not
        // resumed on this path, as the state is about to be left.
        QTimer::singleShot(20, proxy_, &VeltoProxy::startProxyConnection);
        return;
    }
    proxy_->serverListModel_->resumePing();
    emit proxy_->stateUpdated();
}

void VProxySleepState::onProxyStateExit()
{
    // Server pings stay paused for as long as an attempt or a connection lasts; the next entry
    // resumes them.
    proxy_->serverListModel_->pausePing();
}

// ---------------------------------------------------------------------------------------

VProxyConnectionState::VProxyConnectionState(VeltoProxy *engine, QState *parent)
    : AbstractProxyState(engine, parent)
{
}

// Resets what belongs to one attempt. A parent state is entered before its children, so the tried
// servers are forgotten and the server index is set before VProxyGettingSessionState calls
// chooseServer().
void VProxyConnectionState::onProxyStateEntry()
{
    logStep("VProxyConnectionState", "onProxyStateEntry");
    qInfo() << "Starting ShadowSocks connection...";
    proxy_->triedServers_.clear();
    proxy_->errorString_.clear();
    proxy_->releaseClient();

    ServerListModel *model = proxy_->serverListModel_;
    proxy_->currentServerIndex_ = model->selectedServerDomainIndex();
    if (proxy_->currentServerIndex_.isValid()
        && model->indexServerRowType(proxy_->currentServerIndex_) == ServerListModel::RandomServerRow) {
        // The random row is a placeholder and no server to connect to, so it is replaced by the
        // first row in ping order. The selection in the model moves along, and the index is then
        // read back from it.
        const QList<QModelIndex> order = model->sortByPingReply();
        if (order.isEmpty()) {
            proxy_->sendFatalErrorEvent(tr("No Available Servers"));
        } else {
            model->selectNewServerWithRow(order.first().row());
            proxy_->currentServerIndex_ = model->selectedServerDomainIndex();
        }
    }
}

// Children are left before their parent, so the steps have run their own exits by the time the
// client is released.
void VProxyConnectionState::onProxyStateExit()
{
    logStep("VProxyConnectionState", "onProxyStateExit");
    proxy_->releaseClient();
}

// ---------------------------------------------------------------------------------------

VProxyGettingSessionState::VProxyGettingSessionState(VeltoProxy *engine, QState *parent)
    : AbstractProxyState(engine, parent)
{
    // Connected once for the lifetime of the state, not per entry, so updates also arrive while
    // another state is active; onSessionUpdated() drops those. The engine must have created the
    // provider before this state.
    connect(proxy_->shadowSocksProvider_, &VeltoShadowSocksProvider::sessionUpdated, this,
            &VProxyGettingSessionState::onSessionUpdated);
}

void VProxyGettingSessionState::onProxyStateEntry()
{
    logStep("VProxyGettingSessionState", "onProxyStateEntry");
    // Without a server there is nothing to switch to, so the attempt ends here even with automatic
    // server selection on.
    if (!proxy_->chooseServer()) {
        proxy_->sendFatalErrorEvent(tr("Network Error"));
        return;
    }
    proxy_->shadowSocksProvider_->requestNewSession(proxy_->currentServerIndex_.data().toString());
    proxy_->setStatus(tr("Authentication"));
    emit proxy_->stateUpdated();
}

void VProxyGettingSessionState::onProxyStateExit()
{
    logStep("VProxyGettingSessionState", "onProxyStateExit");
    endPingRun();
}

// Can be called with no run open. It is used on exit and before a new run, so there is at most one
// ping object and no address left over from an earlier server.
void VProxyGettingSessionState::endPingRun()
{
    if (ping_) {
        ping_->disconnect(this);
        ping_->deleteLater();
        ping_ = nullptr;
    }
    pendingAddresses_.clear();
}

// Continues once the provider has finished: builds the profile from the session, then either goes
// on at once or lets pings choose among several server addresses.
void VProxyGettingSessionState::onSessionUpdated()
{
    if (!active())
        return;
    VeltoShadowSocksProvider *provider = proxy_->shadowSocksProvider_;
    const QSharedPointer<VeltoShadowSocksSession> session = provider->session();
    // Failures are announced by the same signal as success, so the state and the session have to
    // be checked here.
    if (provider->sessionState() != VeltoShadowSocksProvider::SessionReady || !session) {
        qWarning() << "Could not get valid Shadow Socks Session";
        switchOrFail(tr("Session Error"));
        return;
    }

    // Only real IP addresses of the server list become server addresses, in canonical form.
    QStringList addresses;
    const QStringList listed = proxy_->serverListModel_->indexIpList(proxy_->currentServerIndex_);
    for (const QString &text : listed) {
        // Surrounding blanks are tolerated, while a host name parses to a null address and is
        // dropped. The canonical text matters later: onPingRequestCompleted() finds an address by
        // comparing it with QHostAddress::toString().
        const QHostAddress address(text.trimmed());
        if (address.isNull() || address.protocol() == QAbstractSocket::UnknownNetworkLayerProtocol)
            qWarning().noquote() << "Ignoring a server address that is no IP address:" << text;
        else
            addresses << address.toString();
    }

    // The engine owns the profile, and each session gets a fresh one, so no setting of the
    // previous server survives.
    delete proxy_->profile_;
    proxy_->profile_ = new QSS::Profile;
    QSS::Profile *profile = proxy_->profile_;
    profile->setMethod(QByteArrayLiteral("chacha20"));
    profile->setPassword(session->password.toUtf8());
    profile->setServerAddress(addresses.isEmpty() ? QByteArray() : addresses.first().toUtf8());
    profile->setServerPort(session->port);
    profile->setLocalAddress(LocalProxyHost);
    profile->setLocalPort(VeltoSettings::shadowSocksLocalProxyPort_);
    profile->setTimeout(20);
    // Later steps read the proxy type back from the profile instead of the settings, so a setting
    // changed during a connection does not make them disagree with the running local proxy.
    profile->setHttpProxy(VeltoSettings::shadowSocksProxyType_ == QNetworkProxy::HttpProxy);

    // The line shows address, port and proxy type but not the password; keep it that way when
    // adding fields.
    qInfo().noquote() << "Created the shadowsocks profile: " + QString::fromUtf8(profile->serverAddress())
                             + QLatin1Char(':') + QString::number(profile->serverPort()) + " -- proxy type: "
                             + (profile->httpProxy() ? QStringLiteral("HTTP") : QStringLiteral("SOCKS5"));

    // With fewer than two addresses there is nothing to choose from, so the profile is used as
    // built.
    if (addresses.size() < 2) {
        qInfo() << "SS NAS has a single IP to connect";
        emit proxy_->signalEmitter_->shadowSocksProfileReady();
        return;
    }

    qInfo().noquote() << "Try ping SS NAS ip addresses " + addresses.join(QLatin1Char(','));
    endPingRun();
    ping_ = new QIcmpPing;
    // Filled before the first ping is sent, because a reply for an address not in this list is
    // ignored.
    pendingAddresses_ = addresses;
    connect(ping_, &QIcmpPing::requestCompleted, this, &VProxyGettingSessionState::onPingRequestCompleted);
    // All addresses are pinged at once, so the first good answer decides and slow addresses cost
    // no extra time.
    for (const QString &address : addresses)
        ping_->sendAsync(QHostAddress(address), kPingTimeoutMs);
}

// Takes the first address that answers well, or else the last one to complete. With A, B and C
// pending, a failed B is only logged; a good C is then used and A no longer matters. If A and B
// both fail, C is used as soon as its ping completes, whatever its result.
void VProxyGettingSessionState::onPingRequestCompleted(QIcmpPingCompletedArgs args)
{
    // The sender check drops results of a ping object that a newer run has replaced.
    if (!active() || !ping_ || sender() != ping_)
        return;
    const QString address = args.targetAddress().toString();
    if (!pendingAddresses_.removeOne(address))
        return;

    // This test comes before the error checks: the last address is taken even if its ping failed,
    // so the step always ends with an address, and the connectivity test of the next state decides
    // whether it works.
    if (pendingAddresses_.isEmpty()) {
        qInfo().noquote() << "Checked all addresses of SS NAS, using " + address;
        useAddress(address);
        return;
    }
    const QSharedPointer<const QIcmpPingReply> reply = args.reply();
    // A request can fail in three ways, checked in this order: the system could not send it, there
    // is no reply object, or the reply carries a status other than 0. In each case the remaining
    // addresses are still awaited.
    if (args.error() != 0) {
        qWarning().noquote() << "Could not ping address of SS NAS - system error: " + QString::number(args.error());
        return;
    }
    if (!reply) {
        qWarning() << "Could not ping address of SS NAS - unknown error";
        return;
    }
    if (reply->status() != 0) {
        qWarning().noquote() << "Could not ping address of SS NAS - network error: " + QString::number(reply->status());
        return;
    }
    qInfo().noquote() << "Found suitable address of SS NAS " + address;
    useAddress(address);
}

void VProxyGettingSessionState::useAddress(const QString &address)
{
    // The run is closed before the signal goes out, so that no later reply can change the address
    // again. deleteLater() is needed because this runs inside a signal of the ping object itself.
    if (ping_) {
        ping_->disconnect(this);
        ping_->deleteLater();
        ping_ = nullptr;
    }
    pendingAddresses_.clear();
    if (proxy_->profile_)
        proxy_->profile_->setServerAddress(address.toUtf8());
    emit proxy_->signalEmitter_->shadowSocksProfileReady();
}

// ---------------------------------------------------------------------------------------

VProxySSInitConnectState::VProxySSInitConnectState(VeltoProxy *engine, QState *parent)
    : AbstractProxyState(engine, parent)
{
}

// Starts two independent things: the local proxy, and a test of the server with the same method
// and password. Only the test's outcome moves the machine on.
void VProxySSInitConnectState::onProxyStateEntry()
{
    logStep("VProxySSInitConnectState", "onProxyStateEntry");
    QSS::Profile *profile = proxy_->profile_;
    if (!profile) {
        proxy_->sendFatalErrorEvent(tr("Network Error"));
        return;
    }
    // Objects left from an earlier step are deleted later, not at once, since one of their signals
    // may still be on the call stack.
    if (proxy_->controller_)
        proxy_->controller_->deleteLater();
    if (proxy_->addressTester_)
        proxy_->addressTester_->deleteLater();
    // The controller is given its own copy of the profile, so replacing proxy_->profile_ for
    // another session does not pull it away from a running controller.
    proxy_->controller_ = new QSS::Controller(QSS::Profile(*profile), true, true);
    // The tester gets the server's address and port, not the local ones. Whether traffic passes
    // through the local proxy is checked later, in VProxyCheckingConnectionState.
    proxy_->addressTester_ =
        new QSS::AddressTester(QHostAddress(QString::fromUtf8(profile->serverAddress())), profile->serverPort());
    connect(proxy_->addressTester_, &QSS::AddressTester::connectivityTestFinished, this,
            &VProxySSInitConnectState::onConnectivityTestFinished);
    connect(proxy_->addressTester_, &QSS::AddressTester::testErrorString, this,
            &VProxySSInitConnectState::onTestErrorString);
    proxy_->addressTester_->startConnectivityTest(profile->method(), profile->password(), kTestTimeoutMs);
    proxy_->controller_->start();
    proxy_->setStatus(tr("Connecting"));
    emit proxy_->stateUpdated();
}

// The controller is left running here, because the following steps work through the local proxy.
void VProxySSInitConnectState::onProxyStateExit()
{
    logStep("VProxySSInitConnectState", "onProxyStateExit");
}

void VProxySSInitConnectState::onConnectivityTestFinished(bool ok)
{
    // A tester that has been replaced may still report; only the current one counts.
    if (!active() || sender() != proxy_->addressTester_)
        return;
    if (ok) {
        qInfo() << "The shadowsocks connection is okay.";
        emit proxy_->signalEmitter_->shadowSocksConnectionEstablished();
        return;
    }
    qWarning() << "VProxySSInitConnectState :: The shadowsocks Destination is not reachable.";
    // The session may be one the server no longer knows (a cached one, most often): the next
    // attempt on this server asks for a new one instead of failing the same way again.
    proxy_->shadowSocksProvider_->flushSession();
    switchOrFail(tr("Network Error"));
}

void VProxySSInitConnectState::onTestErrorString(const QString &text)
{
    if (!active() || sender() != proxy_->addressTester_)
        return;
    qWarning().noquote() << "VProxySSInitConnectState :: " + QStringLiteral("The shadowsocks Connection Error -- ")
                                + text;
    // Handled like an unreachable destination, including the flush, because a stale session can
    // show up as an error text too.
    proxy_->shadowSocksProvider_->flushSession();
    switchOrFail(tr("Network Error"));
}

// ---------------------------------------------------------------------------------------

VProxySwitchingServerState::VProxySwitchingServerState(VeltoProxy *engine, QState *parent)
    : AbstractProxyState(engine, parent)
{
}

// The client of the failed server is released before the wait, so nothing of it is running when
// the next server is tried.
void VProxySwitchingServerState::onProxyStateEntry()
{
    logStep("VProxySwitchingServerState", "onProxyStateEntry");
    proxy_->releaseClient();
    proxy_->switchingServerTimer_->start();
    proxy_->setStatus(tr("Switching Server"));
    emit proxy_->stateUpdated();
}

void VProxySwitchingServerState::onProxyStateExit()
{
    logStep("VProxySwitchingServerState", "onProxyStateExit");
    // The state can be left before the wait is over, for example by a disconnect; a timer still
    // running would then fire into a different state.
    proxy_->switchingServerTimer_->stop();
}

// ---------------------------------------------------------------------------------------

VProxyCheckingConnectionState::VProxyCheckingConnectionState(VeltoProxy *engine, QState *parent)
    : AbstractProxyState(engine, parent)
{
}

// Used on entry, on exit and when a result arrives. In the last case the detector is still
// emitting its signal, hence deleteLater() and not delete.
void VProxyCheckingConnectionState::releaseDetector()
{
    if (detector_) {
        detector_->disconnect(this);
        detector_->deleteLater();
        detector_ = nullptr;
    }
}

void VProxyCheckingConnectionState::onProxyStateEntry()
{
    logStep("VProxyCheckingConnectionState", "onProxyStateEntry");
    releaseDetector();
    // The detector speaks the protocol the local proxy was started with.
    const bool http = proxy_->profile_ && proxy_->profile_->httpProxy();
    const quint16 port = proxy_->profile_ ? proxy_->profile_->localPort() : 0;
    const QNetworkProxy localProxy(http ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy,
                                   QString::fromLatin1(LocalProxyHost), port, QString(), QString());
    detector_ = new ProxyIpDetector(localProxy);
    connect(detector_, &ProxyIpDetector::proxyIpDetected, this, &VProxyCheckingConnectionState::onProxyIpDetected);
    detector_->detect();
    proxy_->setStatus(tr("Validation"));
    emit proxy_->stateUpdated();
}

void VProxyCheckingConnectionState::onProxyStateExit()
{
    logStep("VProxyCheckingConnectionState", "onProxyStateExit");
    releaseDetector();
}

void VProxyCheckingConnectionState::onProxyIpDetected(bool ok)
{
    if (!active() || !detector_ || sender() != detector_)
        return;
    // Must be read before releaseDetector(), which sets detector_ to null.
    const QString address = detector_->detectedIp();
    releaseDetector();
    if (ok) {
        qInfo().noquote() << "Proxy connection internet IP detcted: " + address;
        // Stored before the signal, so that the connected state can announce the address on its
        // entry.
        proxy_->vpnInternetIp_ = address;
        emit proxy_->signalEmitter_->shadowSocksConnectionReady();
        return;
    }
    qWarning() << "Could not validate the shadow socks connection";
    switchOrFail(tr("Network Error"));
}

// ---------------------------------------------------------------------------------------

VProxySSConnectedState::VProxySSConnectedState(VeltoProxy *engine, QState *parent)
    : AbstractProxyState(engine, parent)
{
}

void VProxySSConnectedState::onProxyStateEntry()
{
    logStep("VProxySSConnectedState", "onProxyStateEntry");
    if (VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_ && proxy_->profile_) {
        qInfo() << "Requested setup proxy for browser";
        // The last argument is true for SOCKS5 and false for HTTP. Port and type come from the
        // profile in use, so the browsers match the proxy that is actually running.
        VeltoProxy::setProxyForAllBrowsers(QString::fromLatin1(LocalProxyHost), proxy_->profile_->localPort(),
                                           !proxy_->profile_->httpProxy());
    } else {
        qInfo() << "Browsers proxy is not selected in options";
    }
    proxy_->setStatus(tr("Connected"));
    emit proxy_->stateUpdated();
    emit proxy_->vpnInternetIpUpdated();
}

// Takes the browser setting back before the exit of the parent state releases the client the
// browsers were pointed at.
void VProxySSConnectedState::onProxyStateExit()
{
    logStep("VProxySSConnectedState", "onProxyStateExit");
    if (VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_)
        VeltoProxy::unsetProxyForAllBrowsers(false);
}

} // namespace VeltoProxyStateMachine
} // namespace QVelto
