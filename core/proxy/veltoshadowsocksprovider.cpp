/*
 * Obtains a ShadowSocks session for one NAS domain at a time and keeps it until it is flushed or
 * replaced. A request either reuses a ready session, possibly from the account's cache, or creates
 * one and polls until the service calls it ready. Success and failure are both announced with
 * sessionUpdated, so a listener has to look at the session to tell them apart. sessionState_
 * guards the order of the steps, and pendingReply_ names the one reply that still counts; replies
 * of abandoned requests are dropped.
 */
#include "proxy/veltoshadowsocksprovider.h"

#include "account/authmanager.h"
#include "web/webservicemanager.h"
#include "web/webservicereply.h"
#include "web/webservicereplyparser.h"

#include <QDebug>
#include <QRegularExpression>
#include <QTimer>

namespace QVelto {

namespace {
const char NewHandler[] = "QVelto::VeltoShadowSocksProvider::onApiReplyFinishedNew";
const char GetHandler[] = "QVelto::VeltoShadowSocksProvider::onApiReplyFinishedGet";
} // namespace

// Reading the cache here lets a stored session be reused without asking the service. The direct
// connection makes flushSession run inside the signal's emission; a queued call would come after
// the account data had been dropped.
VeltoShadowSocksProvider::VeltoShadowSocksProvider(WebServiceManager *webServiceManager, AuthManager *authManager,
                                                   QObject *parent)
    : QObject(parent)
    , webServiceManager_(webServiceManager)
    , authManager_(authManager)
{
    readCachedSession();
    // The session is closed while the account's cookie is still valid.
    connect(authManager_, &AuthManager::authDataPreDrop, this, &VeltoShadowSocksProvider::flushSession,
            Qt::DirectConnection);
}

// Accepts 1 to 128 letters, digits, underscores or hyphens: ab_9-Z passes, while an empty id or
// one with a slash fails. The id becomes a parameter of later requests, so it is checked both when
// parsed and when read from the cache.
bool VeltoShadowSocksProvider::isValidSessionId(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    return pattern.match(id).hasMatch();
}

// Takes over the cached session only if all conditions hold, and otherwise changes nothing. The
// check against closedSessionIds_ keeps a session closed by this object from coming back through a
// cache that still holds it.
void VeltoShadowSocksProvider::readCachedSession()
{
    QString domain;
    const QSharedPointer<VeltoShadowSocksSession> cached = authManager_->readShadowSocksSession(domain);
    // A cached record that could not have come from a ready session is not used.
    if (cached && !domain.isEmpty() && isValidSessionId(cached->sessionId) && !cached->password.isEmpty()
        && cached->port != 0 && !closedSessionIds_.contains(cached->sessionId)) {
        nasDomain_ = domain;
        session_ = cached;
        sessionState_ = SessionReady;
    }
}

void VeltoShadowSocksProvider::requestNewSession(QString nasDomain)
{
    if (sessionState_ == NoSession)
        readCachedSession();

    if (sessionState_ == SessionReady && nasDomain_ == nasDomain) {
        qInfo().noquote() << "Session for NAS " + nasDomain + " already exists";
        // Announced through a timer, so the caller gets the signal after this method has returned,
        // as it would with a network reply.
        QTimer::singleShot(kReuseDelayMs, this, &VeltoShadowSocksProvider::sessionUpdated);
        return;
    }

    // Closes a session for another domain and disowns a request still under way. It must precede
    // the next assignment, because it clears nasDomain_.
    flushSession();
    nasDomain_ = nasDomain;
    pendingReply_ = webServiceManager_->getWithCookies(WebServiceReplyParser::SsApiSsNewReply,
                                                       {authManager_->getCookie()}, {}, {nasDomain});
    connect(pendingReply_, &WebServiceReply::finished, this, &VeltoShadowSocksProvider::onApiReplyFinishedNew);
    sessionState_ = CreationRequested;
    attempts_ = 0;
}

// Works only in a slot called through a signal, since it depends on sender(). A reply other than
// pendingReply_ belongs to an abandoned request: it is deleted and null is returned. The current
// reply is also marked for deletion, but stays usable until control is back in the event loop.
WebServiceReply *VeltoShadowSocksProvider::takeCurrentReply()
{
    auto *reply = qobject_cast<WebServiceReply *>(sender());
    if (!reply)
        return nullptr;
    if (reply != pendingReply_) {
        reply->deleteLater();
        return nullptr;
    }
    // Has to be cleared, or getSession would take the finished request for a running one and
    // refuse the next query.
    pendingReply_ = nullptr;
    reply->deleteLater();
    return reply;
}

// Resets everything before the signal, so a slot that asks for a new session at once finds a clean
// NoSession state. Unlike flushSession it sends no close request.
void VeltoShadowSocksProvider::failSession(const char *handler, const char *message)
{
    session_.reset();
    sessionState_ = NoSession;
    nasDomain_.clear();
    qWarning().noquote() << QString::fromLatin1(handler) << QString::fromLatin1(message);
    emit sessionUpdated();
}

void VeltoShadowSocksProvider::onApiReplyFinishedNew()
{
    WebServiceReply *reply = takeCurrentReply();
    if (!reply)
        return;

    qInfo().noquote() << "SS API  - NEW SESSION- reply finished - " + QString::number(int(reply->error()));
    session_.reset();
    sessionState_ = NoSession;

    if (reply->error() != QNetworkReply::NoError) {
        failSession(NewHandler, "Failed to create new SS session");
        return;
    }

    qInfo().noquote() << "Response: " + QString::fromUtf8(reply->replyData());
    bool ok = false;
    const QString sessionId = WebServiceReplyParser::parseSsApiSsNew(reply->replyData(), &ok);
    if (!ok || !isValidSessionId(sessionId)) {
        failSession(NewHandler, "Failed to create new SS session - parse error");
        return;
    }
    session_ = QSharedPointer<VeltoShadowSocksSession>::create();
    session_->sessionId = sessionId;
    sessionState_ = WaitingUntilReady;
    // Creation yields only the id; password and port come from the later query. No signal is sent
    // yet, as the session cannot be used.
    QTimer::singleShot(kFirstQueryDelayMs, this, &VeltoShadowSocksProvider::getSession);
}

void VeltoShadowSocksProvider::getSession()
{
    // The timer cannot be recalled, so it may fire after the session was flushed or while another
    // query runs. In those cases the call does nothing.
    if (sessionState_ != WaitingUntilReady || !session_ || pendingReply_)
        return;
    qInfo() << "Starting get SS session data request";
    pendingReply_ = webServiceManager_->getWithCookies(WebServiceReplyParser::SsApiSsReply,
                                                       {authManager_->getCookie()}, {}, {session_->sessionId});
    connect(pendingReply_, &WebServiceReply::finished, this, &VeltoShadowSocksProvider::onApiReplyFinishedGet);
}

void VeltoShadowSocksProvider::onApiReplyFinishedGet()
{
    WebServiceReply *reply = takeCurrentReply();
    if (!reply)
        return;

    // The body carries the session password: it is not logged.
    qInfo().noquote() << "SS API  - GET SESSION- reply finished - " + QString::number(int(reply->error()));
    if (reply->error() != QNetworkReply::NoError) {
        failSession(GetHandler, "Failed to get SS session data");
        return;
    }

    bool ready = false;
    bool ok = false;
    // The pair holds the password and the port. Either may be missing while the session is not
    // ready, but not once it is.
    const QPair<QString, quint16> data = WebServiceReplyParser::parseSsApiSs(reply->replyData(), &ready, &ok);
    // A ready session without a password or a port could never carry a connection.
    if (!ok || !session_ || (ready && (data.first.isEmpty() || data.second == 0))) {
        failSession(GetHandler, "Failed to get SS session data - parse error");
        return;
    }

    qInfo().noquote() << QStringLiteral("SS session received - port: %1, ready: %2")
                             .arg(data.second)
                             .arg(ready ? QStringLiteral("true") : QStringLiteral("false"));
    session_->password = data.first;
    session_->port = data.second;

    if (ready) {
        qInfo() << "Now possible to establish SS connection";
        // State and cache are updated before the signal, so listeners find the finished session.
        sessionState_ = SessionReady;
        authManager_->writeShadowSocksSession(nasDomain_, session_);
        emit sessionUpdated();
    } else if (attempts_ >= kMaxRetries) {
        failSession(GetHandler, "Could not get SS session after 7 seconds timeout");
    } else {
        // Counts repeats, not the first query. If kMaxRetries were 3, the counter would go from 0
        // to 3 and the fourth unready answer would end in failSession.
        ++attempts_;
        qInfo().noquote() << QString::fromLatin1(GetHandler) << "Reatempt get SS session data";
        QTimer::singleShot(kRetryDelayMs, this, &VeltoShadowSocksProvider::getSession);
    }
}

// Forgets the session without emitting sessionUpdated. While creation is still pending there is no
// id, so no close request goes out.
void VeltoShadowSocksProvider::flushSession()
{
    if (sessionState_ == NoSession)
        return;
    if (session_ && isValidSessionId(session_->sessionId)) {
        // Noted before the request is sent, so the id is barred from reuse whatever the service
        // answers.
        closedSessionIds_.insert(session_->sessionId);
        WebServiceReply *reply = webServiceManager_->getWithCookies(WebServiceReplyParser::SsApiSsCloseReply,
                                                                    {authManager_->getCookie()}, {},
                                                                    {session_->sessionId});
        // The reply is its own context object, so the callback needs nothing from this provider
        // and still deletes the reply if the provider is gone.
        connect(reply, &WebServiceReply::finished, reply, [reply] {
            qInfo().noquote() << "SS session close reply callback: " + QString::number(int(reply->error())) + ", "
                                     + QString::fromUtf8(reply->replyData());
            reply->deleteLater();
        });
    }
    nasDomain_.clear();
    session_.reset();
    sessionState_ = NoSession;
    // The running request is not cancelled; takeCurrentReply discards its reply when it arrives.
    pendingReply_ = nullptr;
}

} // namespace QVelto
