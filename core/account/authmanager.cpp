/*
 * Signs the user in through the web service and keeps the account data current. A sign-in sends
 * the login, takes the session cookie from the reply and requests the profile with it; only a
 * readable profile makes the data valid and stores it. Login and profile requests share the slot
 * currentRequest_, and while it is filled a new sign-in, refresh or logout is ignored. If the
 * login fails on the network while the engine is idle, the engine is started with the typed
 * credentials, and its state changes then decide whether the login is sent again or the sign-in is
 * given up.
 */
#include "account/authmanager.h"

#include "account/accountvault.h"
#include "account/authrecord.h"
#include "common/portrange.h"
#include "engine/abstractvpnengine.h"
#include "web/webservicemanager.h"
#include "web/webservicereply.h"
#include "web/webservicereplyparser.h"

#include <QByteArray>
#include <QDebug>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QTimer>

namespace QVelto {

namespace {

const QString DateFormat = QStringLiteral("dd.MM.yyyy");
const QString SessionCookieName = QStringLiteral("sessionid");
constexpr int VpnStartDelayMs = 20;
constexpr int VpnAuthDataDelayMs = 10;

// Members of the ShadowSocks session cache.
const QString NasDomainMember = QStringLiteral("nas_domain");
const QString SessionPasswordMember = QStringLiteral("password");
const QString SessionPortMember = QStringLiteral("port");
const QString SessionIdMember = QStringLiteral("sessionid");

} // namespace

AuthManager::AuthManager(WebServiceManager *webServiceManager, AbstractVpnEngine *veltoVpn)
    : QObject(veltoVpn)
    , webServiceManager_(webServiceManager)
    , veltoVpn_(veltoVpn)
    , vpnStartTimer_(new QTimer(this))
{
    vpnStartTimer_->setSingleShot(true);
    vpnStartTimer_->setInterval(VpnStartDelayMs);
    connect(vpnStartTimer_, &QTimer::timeout, this, &AuthManager::onVpnStartTimeout);

    // A stored account is usable as soon as the constructor returns; the refresh only brings its
    // paid state up to date. The authDataUpdated() sent on the way comes before an outside object
    // can connect to it.
    loadAuthData();
    if (authData_.valid)
        updateAuthData();
}

void AuthManager::setVeltoVpn(AbstractVpnEngine *veltoVpn)
{
    if (veltoVpn_ == veltoVpn)
        return;
    // A sign-in through the VPN belongs to the engine it started.
    if (vpnStateConnection_ || vpnStartTimer_->isActive())
        endVpnSignIn();
    veltoVpn_ = veltoVpn;
}

bool AuthManager::isAfterToday(const QDate &date)
{
    // An invalid date lies before every date.
    return !date.isValid() || QDate::currentDate() > date;
}

AuthManager::AuthStatus AuthManager::authStatus() const
{
    if (!authData_.valid)
        return NoAuthDataStatus;
    return isAfterToday(authData_.endPaidDate) ? ExpiredAuthStatus : PaidAuthStatus;
}

bool AuthManager::accountExpired() const
{
    // Does not look at valid. Without account data the date is invalid, so this returns true where
    // authStatus() returns NoAuthDataStatus.
    return isAfterToday(authData_.endPaidDate);
}

QString AuthManager::username() const
{
    return authData_.valid ? authData_.username : QString();
}

QString AuthManager::password() const
{
    return authData_.valid ? authData_.password : QString();
}

QDate AuthManager::endPaidDate() const
{
    return authData_.valid ? authData_.endPaidDate : QDate();
}

QString AuthManager::endPaidDateInfo() const
{
    return endPaidDate().toString(DateFormat);
}

QNetworkCookie AuthManager::getCookie() const
{
    // An account whose profile is not active yields an empty cookie as well, even though it is
    // signed in.
    return authData_.valid && authData_.active ? authData_.cookie : QNetworkCookie();
}

void AuthManager::authenticate(const QString &username, const QString &password)
{
    if (authInProgress())
        return;
    // Valid data is not replaced, and the given credentials are not compared with it; a different
    // user has to log out first.
    if (authData_.valid) {
        emit authDataUpdated();
        return;
    }
    // Only filled in here, not yet valid, so username() and password() stay empty until the
    // profile has arrived or a sign-in through the VPN begins.
    authData_.username = username;
    authData_.password = password;
    updatedRecently_ = false;
    sendLogin();
    // Sent with the login request pending, so listeners see authInProgress() as true.
    emit authDataUpdated();
}

void AuthManager::sendLogin()
{
    const QMap<QString, QString> query{{QStringLiteral("username"), authData_.username},
                                       {QStringLiteral("password"), authData_.password}};
    WebServiceReply *reply = webServiceManager_->get(WebServiceReplyParser::LoginReply, query);
    // takeCurrentReply() accepts only the reply remembered here, so a handler ignores replies to
    // requests that are no longer current.
    currentRequest_ = reply;
    connect(reply, &WebServiceReply::finished, this, &AuthManager::onAuthDataReplyFinished);
}

// Sign-in and refresh send the same request; the handler passed in decides how a failure is
// reported and whether the account is stored.
void AuthManager::sendProfileRequest(void (AuthManager::*handler)())
{
    WebServiceReply *reply =
        webServiceManager_->getWithCookies(WebServiceReplyParser::UserProfileReply, {authData_.cookie});
    currentRequest_ = reply;
    connect(reply, &WebServiceReply::finished, this, handler);
}

WebServiceReply *AuthManager::takeCurrentReply()
{
    // sender() is meaningful only inside a slot called by a signal, so this must be called
    // directly from the finished() handlers.
    auto *reply = qobject_cast<WebServiceReply *>(sender());
    if (!reply || reply != currentRequest_) {
        if (reply)
            reply->deleteLater();
        return nullptr;
    }
    // Emptied before the handler goes on, so that it can send the next request and listeners no
    // longer see one in progress.
    currentRequest_.clear();
    // Deletion waits for the event loop, so the calling handler can still read the returned reply.
    reply->deleteLater();
    return reply;
}

void AuthManager::onAuthDataReplyFinished()
{
    WebServiceReply *reply = takeCurrentReply();
    if (!reply)
        return;
    const QNetworkReply::NetworkError error = reply->error();
    const QByteArray data = reply->replyData();
    const QList<QNetworkCookie> cookies = reply->cookies();

    if (error != QNetworkReply::NoError) {
        authErrorStr_ = tr("Auth Failed - Network Error");
        // When the VPN takes over, no signal is sent yet; onVpnStateChanged() carries the sign-in
        // on. With a busy engine or none, the error is reported at once.
        if (vpnEngineIdle())
            beginVpnSignIn();
        else
            emit authDataUpdated();
        return;
    }
    if (!WebServiceReplyParser::parseLogin(data)) {
        authErrorStr_ = tr("Auth Failed");
        emit authDataUpdated();
        return;
    }
    // The first cookie with the session name starts the second step. A login that was accepted but
    // brought no such cookie leaves the loop and ends as a server error.
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name() == SessionCookieName.toLatin1()) {
            authData_.cookie = cookie;
            sendProfileRequest(&AuthManager::onAuthDataProfileReplyFinished);
            return;
        }
    }
    authErrorStr_ = tr("Auth Failed - Server Error");
    emit authDataUpdated();
}

void AuthManager::onAuthDataProfileReplyFinished()
{
    WebServiceReply *reply = takeCurrentReply();
    if (!reply)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        authErrorStr_ = tr("Auth Failed - Network Error");
        emit authDataUpdated();
        return;
    }
    bool ok = false;
    const QPair<bool, QDate> profile = WebServiceReplyParser::parseProfile(reply->replyData(), &ok);
    if (!ok) {
        authErrorStr_ = tr("Auth Failed - Profile Error");
        emit authDataUpdated();
        return;
    }
    authData_.active = profile.first;
    authData_.endPaidDate = profile.second;
    // Must be set before saveAuthData(), because authDataToReg() skips data that is not valid.
    // Saving comes before the signals, so listeners run with the record already written.
    authData_.valid = true;
    saveAuthData();
    emit authDataUpdated();
    emitProfileExpiration();
}

void AuthManager::emitProfileExpiration()
{
    if (!authData_.valid)
        return;
    // Set before either signal, so their receivers already see authDataUpdatedRecently() as true,
    // for an expired account too.
    updatedRecently_ = true;
    if (isAfterToday(authData_.endPaidDate)) {
        qInfo() << "Expired account detected.";
        emit expirationDetected();
    } else {
        qInfo() << "Paid account detected.";
        emit paidProfileDetected();
    }
}

void AuthManager::updateAuthData()
{
    if (authInProgress())
        return;
    if (!authData_.valid) {
        emit authDataDropped();
        return;
    }
    sendProfileRequest(&AuthManager::onAuthDataUpdateProfileReplyFinished);
    emit authDataUpdated();
}

void AuthManager::onAuthDataUpdateProfileReplyFinished()
{
    WebServiceReply *reply = takeCurrentReply();
    if (!reply)
        return;
    // A refresh that fails on the network keeps the former data and leaves the error text alone,
    // so a stored account stays usable offline.
    if (reply->error() != QNetworkReply::NoError) {
        emit authDataUpdated();
        return;
    }
    bool ok = false;
    const QPair<bool, QDate> profile = WebServiceReplyParser::parseProfile(reply->replyData(), &ok);
    if (ok) {
        authData_.active = profile.first;
        authData_.endPaidDate = profile.second;
        authData_.valid = true;
    } else {
        qWarning() << "Bad auth, check it again.";
    }
    emit authDataUpdated();
    emitProfileExpiration();
}

void AuthManager::logout()
{
    if (authInProgress())
        return;
    if (authData_.valid) {
        // Sent while the credentials and the cookie are still in place, for listeners that need
        // them one last time.
        emit authDataPreDrop();
        // A sign-in through the VPN ends here: it must not later send a login without
        // credentials.
        endVpnSignIn();
        // Copied before the reset, because the logout request below has to carry this cookie.
        const QNetworkCookie formerCookie = authData_.cookie;
        authData_ = AuthData();
        AccountVault::remove({AccountVault::authTokenKey(), AccountVault::shadowSocksTokenKey()});
        QList<QNetworkCookie> cookies;
        if (!formerCookie.name().isEmpty())
            cookies << formerCookie;
        // This reply is not put into currentRequest_, so a new sign-in can start without waiting
        // for it. Its handler therefore uses sender() directly instead of takeCurrentReply().
        WebServiceReply *reply = webServiceManager_->getWithCookies(WebServiceReplyParser::LogoutReply, cookies);
        connect(reply, &WebServiceReply::finished, this, &AuthManager::onAuthDataLogoutReplyFinished);
    }
    // Also sent when there was no account to drop.
    emit authDataDropped();
}

void AuthManager::onAuthDataLogoutReplyFinished()
{
    auto *reply = qobject_cast<WebServiceReply *>(sender());
    if (!reply)
        return;
    qInfo().noquote().nospace() << "Logout reply completed " << int(reply->error()) << ' '
                                << QString::fromUtf8(reply->replyData());
    reply->deleteLater();
}

// Answers through the event loop, 10 ms later, so vpnAuthDataReceived() reaches the caller only
// after this call has returned.
void AuthManager::receiveVpnAuthData(const QString &serverName)
{
    Q_UNUSED(serverName)
    QTimer::singleShot(VpnAuthDataDelayMs, this, &AuthManager::vpnAuthDataReceived);
}

bool AuthManager::vpnEngineIdle() const
{
    // Without an engine (not given yet, or gone at teardown) nothing can be started.
    return veltoVpn_ && veltoVpn_->state() == VeltoTypes::DisconnectedConnectionState;
}

void AuthManager::beginVpnSignIn()
{
    qInfo() << "AuthManager - Auth via OpenVPN";
    // Makes username() and password() hand out the typed credentials, which they hold back while
    // the data is not valid. No web reply has confirmed them yet.
    authData_.valid = true;
    // Stays false until the engine is seen connecting, so that a disconnected state reported
    // before that is not taken for a failed attempt.
    authViaVpnInProgress = false;
    // Drops an earlier watch, which would otherwise handle each state change a second time.
    QObject::disconnect(vpnStateConnection_);
    vpnStateConnection_ =
        connect(veltoVpn_.data(), &AbstractVpnEngine::stateUpdated, this, &AuthManager::onVpnStateChanged);
    // Started after the watch is in place, so the first state change of the new connection is not
    // missed.
    vpnStartTimer_->start();
}

void AuthManager::endVpnSignIn()
{
    vpnStartTimer_->stop();
    QObject::disconnect(vpnStateConnection_);
    // An empty handle is the mark that no sign-in through the VPN is running; the timeout and
    // state handlers test it. Calling this method without such a sign-in changes nothing.
    vpnStateConnection_ = QMetaObject::Connection();
    authViaVpnInProgress = false;
}

void AuthManager::onVpnStartTimeout()
{
    // The engine may have been destroyed during the delay, in which case the QPointer is null.
    if (veltoVpn_ && vpnStateConnection_)
        veltoVpn_->startVpnConnection();
}

void AuthManager::onVpnStateChanged()
{
    // The slot is public, so it can also be called outside a sign-in through the VPN; state
    // changes are then ignored.
    if (!veltoVpn_ || !vpnStateConnection_)
        return;
    switch (veltoVpn_->state()) {
    case VeltoTypes::ConnectingConnectionState:
        qInfo() << "AuthManager - Auth via OpenVPN in progress";
        authViaVpnInProgress = true;
        // Sets the error text in advance in case the attempt ends from here; the connected case
        // clears it again.
        if (veltoVpn_->openVpnState() == VeltoOpenVpnMi::GetConfigState)
            authErrorStr_ = tr("Auth Failed");
        break;
    case VeltoTypes::ConnectedConnectionState:
        qInfo() << "AuthManager - Auth via OpenVPN success";
        authErrorStr_.clear();
        // Ends the watch before the login is repeated, so a later disconnect of the engine is not
        // read as a failed sign-in.
        endVpnSignIn();
        // The username and password stay in place for sendLogin(); only the web service's profile
        // reply makes the data valid again. Should this login fail on the network, the connected
        // engine is not idle, so the VPN path is not entered again.
        authData_.valid = false;
        updatedRecently_ = false;
        sendLogin();
        break;
    case VeltoTypes::DisconnectedConnectionState:
        // A disconnected state counts as failure only after a connecting one.
        if (!authViaVpnInProgress)
            break;
        authData_.valid = false;
        endVpnSignIn();
        emit authDataUpdated();
        break;
    default:
        break;
    }
}

// The account record and the session cache.

QString AuthManager::getAppUuid()
{
    return AccountVault::appUuid();
}

void AuthManager::authDataToReg(const AuthData &data) const
{
    // Keeps half-finished sign-ins out of the store; a record already there is left as it is.
    if (!data.valid)
        return;
    if (!AccountVault::storeSealed(AccountVault::authTokenKey(), AuthRecord::toJson(data)))
        qWarning() << "AuthManager::authDataToReg() - the account record was not stored.";
}

AuthManager::AuthData AuthManager::authDataFromReg()
{
    getAppUuid();
    const std::optional<QJsonObject> record = AccountVault::readSealed(AccountVault::authTokenKey());
    if (!record)
        return AuthData();
    return AuthRecord::fromJson(*record);
}

void AuthManager::loadAuthData()
{
    const AuthData stored = authDataFromReg();
    // Without a usable record, authData_ keeps its defaults and authStatus() reports
    // NoAuthDataStatus.
    if (stored.valid)
        authData_ = stored;
}

void AuthManager::saveAuthData()
{
    authDataToReg(authData_);
}

QSharedPointer<VeltoShadowSocksSession> AuthManager::readShadowSocksSession(QString &domain)
{
    const std::optional<QJsonObject> cache =
        AccountVault::readSealed(AccountVault::shadowSocksTokenKey(), /*acceptPlainObject=*/true);
    if (!cache)
        return {};
    quint16 port = 0;
    // A missing port is accepted and becomes 0, while a port that is present but unusable discards
    // the whole cached session.
    if (cache->contains(SessionPortMember)) {
        const std::optional<quint16> stored = portFromVariant(cache->value(SessionPortMember).toVariant());
        if (!stored) {
            qWarning() << "AuthManager::readShadowSocksSession() - the cached session has no usable port.";
            return {};
        }
        port = *stored;
    }
    auto session = QSharedPointer<VeltoShadowSocksSession>::create();
    session->sessionId = cache->value(SessionIdMember).toString();
    session->password = cache->value(SessionPasswordMember).toString();
    session->port = port;
    // Assigned only on success; when an empty pointer is returned, the caller's domain is
    // unchanged.
    domain = cache->value(NasDomainMember).toString();
    return session;
}

void AuthManager::writeShadowSocksSession(const QString &domain, QSharedPointer<VeltoShadowSocksSession> session)
{
    if (!session)
        return;
    QJsonObject cache;
    cache.insert(NasDomainMember, domain);
    cache.insert(SessionPasswordMember, session->password);
    // Stored as a JSON number, which readShadowSocksSession() converts back and checks.
    cache.insert(SessionPortMember, int(session->port));
    cache.insert(SessionIdMember, session->sessionId);
    if (!AccountVault::storeSealed(AccountVault::shadowSocksTokenKey(), cache))
        qWarning() << "AuthManager::writeShadowSocksSession() - the session cache was not stored.";
}

} // namespace QVelto
