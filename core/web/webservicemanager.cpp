/*
 * Queues web-service requests and sends them one at a time to the current anchor, scanning for a
 * working one when needed. enqueue() either starts a scan, sends the first waiting reply, or
 * leaves the queue to the work in progress; the slots for the end of a scan and of a request then
 * carry on with it. A reply being sent stays in queue_ and is also held in inFlight_ until its
 * answer comes. The scanner and the request share one access manager, whose cookie jar is swapped
 * for the reply's own while that reply is served.
 */
#include "web/webservicemanager.h"

#include "settings/veltosettings.h"
#include "web/webanchorlist.h"
#include "web/webanchorreply.h"
#include "web/webserviceconfig.h"
#include "web/webservicescanner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QTimer>
#include <QUrl>

namespace QVelto {

WebServiceManager::WebServiceManager(QObject *parent)
    : QObject(parent)
{
    const QString vmsPath = VeltoSettings::vmsFilePath_;
    qDebug().noquote() << "WebServiceManager::WebServiceManager() - VMS file path:" << vmsPath;
    anchorList_ = new WebAnchorList(vmsPath == WebServiceConfig::resourceVmsPath() ? QString() : vmsPath,
                                    VeltoSettings::bVPNKillSwitch_);
    // onScannerStatusChaged() stores this number after a successful scan. A negative one leaves
    // the list as loaded. The choice has to be made before startScanning() below.
    if (VeltoSettings::anchorNum_ >= 0)
        anchorList_->setFirstAnchor(VeltoSettings::anchorNum_);

    cookieJar_ = new QNetworkCookieJar(this);
    accessManager_ = new QNetworkAccessManager(this);
    useCookieJar(cookieJar_, this);

    scanner_ = new WebServiceScanner(accessManager_, anchorList_, this);
    connect(scanner_, &WebServiceScanner::statusChaged, this, &WebServiceManager::onScannerStatusChaged);
    scanner_->startScanning();

    anchorReply_ = new WebAnchorReply(accessManager_, this);
    connect(anchorReply_, &WebAnchorReply::finished, this, &WebServiceManager::onAnchorReplyFinished);
}

WebServiceManager::~WebServiceManager()
{
    // The scanner and the request use the anchor list: stop them, without letting them call
    // back, before the list goes.
    scanner_->disconnect(this);
    anchorReply_->disconnect(this);
    delete scanner_;
    scanner_ = nullptr;
    delete anchorReply_;
    anchorReply_ = nullptr;
    restoreOwnCookieJar();
    delete accessManager_;
    // replyDestroyed() tests this pointer before it touches the cookie jar.
    accessManager_ = nullptr;
    // The remaining replies are children, deleted by the QObject destructor after this body has
    // run. Without the back pointer they cannot call into a manager that is already gone.
    const QList<WebServiceReply *> replies = findChildren<WebServiceReply *>(QString(), Qt::FindDirectChildrenOnly);
    for (WebServiceReply *reply : replies)
        reply->manager_ = nullptr;
    queue_.clear();
    inFlight_ = nullptr;
    delete anchorList_;
    anchorList_ = nullptr;
}

QString WebServiceManager::internetIp() const
{
    return scanner_->internetIp();
}

QString WebServiceManager::tunnelAnchorIp() const
{
    return anchorList_->tunnelAnchor()->hostName();
}

QString WebServiceManager::bestWebAnchor() const
{
    // Comes from the application's organization domain, not from the anchor list.
    return QCoreApplication::organizationDomain();
}

void WebServiceManager::abortScanning()
{
    scanner_->abortScanning();
}

void WebServiceManager::setAnchorListProvideIp(bool on)
{
    anchorList_->setProvidingIpAnchors(on);
}

bool WebServiceManager::scannerBusy() const
{
    return scanner_->isBusy();
}

void WebServiceManager::useCookieJar(QNetworkCookieJar *jar, QObject *owner)
{
    // The access manager adopts the jar it is given; the jar's owner takes it back at once so
    // that swapping jars never deletes one.
    accessManager_->setCookieJar(jar);
    jar->setParent(owner);
}

void WebServiceManager::restoreOwnCookieJar()
{
    if (accessManager_->cookieJar() != cookieJar_)
        useCookieJar(cookieJar_, this);
}

// Each part, key and value is encoded on its own, so a slash or ampersand inside one cannot split
// it. With the base path "/a", the part "b/c" and the query k = "x&y" the result is
// "/a/b%2Fc?k=x%26y". QMap iterates in key order, so equal queries give equal paths.
QString WebServiceManager::buildRequestPath(WebServiceReplyParser::ReplyType type,
                                            const QMap<QString, QString> &query, const QStringList &pathParts)
{
    QString path = WebServiceReplyParser::replyTypeToUrlPath(type);
    for (const QString &part : pathParts) {
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += QString::fromLatin1(QUrl::toPercentEncoding(part));
    }
    if (!query.isEmpty()) {
        QStringList items;
        for (auto it = query.cbegin(); it != query.cend(); ++it)
            items << QString::fromLatin1(QUrl::toPercentEncoding(it.key())) + QLatin1Char('=')
                         + QString::fromLatin1(QUrl::toPercentEncoding(it.value()));
        path += QLatin1Char('?') + items.join(QLatin1Char('&'));
    }
    return path;
}

WebServiceReply *WebServiceManager::get(WebServiceReplyParser::ReplyType type, const QMap<QString, QString> &query,
                                        const QStringList &pathParts)
{
    return enqueue(new WebServiceReply(this, type, query, pathParts));
}

WebServiceReply *WebServiceManager::getWithCookies(WebServiceReplyParser::ReplyType type,
                                                   QList<QNetworkCookie> cookies,
                                                   const QMap<QString, QString> &query,
                                                   const QStringList &pathParts)
{
    auto *reply = new WebServiceReply(this, type, query, pathParts);
    // Set before enqueue(), which may send the request at once and needs the cookies by then.
    reply->cookies_ = cookies;
    return enqueue(reply);
}

WebServiceReply *WebServiceManager::enqueue(WebServiceReply *reply)
{
    queue_.append(reply);
    // While a scan or a request is under way, the slot that handles its end picks up the queue.
    if (networkStatus_ == PausedNetworkStatus || scannerBusy() || anchorReply_->isRunning())
        return reply;
    // Outside the tunnel a request needs a working anchor: scan when none has been found yet,
    // or when the last scan found none.
    if (networkStatus_ != TunnelNetworkStatus && (scanNeeded_ || !anchorList_->currentAnchor()))
        scanner_->startScanning();
    else
        executeFirstEnqueuedReply();
    return reply;
}

// Starts at most one request per call. The loop repeats only after a refused reply, so a refusal
// does not hold up the replies behind it. Without a current anchor the queue is left as it is.
void WebServiceManager::executeFirstEnqueuedReply()
{
    while (!queue_.isEmpty() && !anchorReply_->isRunning()) {
        const QSharedPointer<WebAnchor> anchor = anchorList_->currentAnchor();
        if (!anchor)
            return;
        WebServiceReply *reply = queue_.first();
        const QString path = buildRequestPath(reply->type_, reply->query_, reply->pathParts_);

        // A login counts by its type, any other request by the cookies given to it. In tunnel mode
        // such a request may also go to a plain HTTP anchor.
        const bool carriesSecrets = reply->type_ == WebServiceReplyParser::LoginReply || !reply->cookies_.isEmpty();
        if (carriesSecrets && !anchor->encryptedConnection() && !anchorList_->tunnelMode()) {
            // A password or a session cookie never travels in the clear. The reply ends unsent,
            // from the event loop, so that get() has returned before finished() comes.
            qWarning().noquote() << "WebServiceManager - request refused on plain HTTP anchor "
                                        + anchor->description();
            queue_.removeFirst();
            reply->url_ = QUrl(anchor->baseUrl() + path, QUrl::TolerantMode);
            // The caller may delete the reply before the timer fires; the guard is null then.
            QPointer<WebServiceReply> guard(reply);
            QTimer::singleShot(0, this, [guard] {
                if (guard)
                    guard->complete(QNetworkReply::ContentOperationNotPermittedError, {});
            });
            continue;
        }

        useCookieJar(reply->cookieJar_, reply);
        anchorReply_->setRequest(anchor, path, reply->cookies_);
        // Read before start(), so it is the anchor's URL even when the request is redirected
        // later.
        reply->url_ = anchorReply_->url();
        // Set before start(), while the reply also stays in queue_: onAnchorReplyFinished() needs
        // both to deliver the answer.
        inFlight_ = reply;
        anchorReply_->start();
        scanNeeded_ = false;
        return;
    }
}

void WebServiceManager::onAnchorReplyFinished()
{
    WebServiceReply *done = inFlight_;
    inFlight_ = nullptr;
    // The manager's own jar is back before anyone hears of the answer, so a request started
    // from a finished() handler keeps the jar it is given.
    restoreOwnCookieJar();
    // inFlight_ is null when the reply was destroyed in the meantime, and the answer is dropped. A
    // finished() handler may call get() and so start the next request from here; the call at the
    // end of this method then finds anchorReply_ running and does nothing.
    if (done && queue_.removeOne(done))
        done->complete(anchorReply_->error(), anchorReply_->replyData());

    if (networkStatus_ == PausedNetworkStatus) {
        emit networkPaused();
        return;
    }
    executeFirstEnqueuedReply();
}

void WebServiceManager::onScannerStatusChaged()
{
    if (scanner_->status() != WebServiceScanner::CompletedScanStatus)
        return;
    // Tested first, so a scan that ends during a pause neither cancels nor sends the waiting
    // replies.
    if (networkStatus_ == PausedNetworkStatus) {
        emit networkPaused();
    } else if (anchorList_->atEnd()) {
        clearReplyList();
    } else {
        apiResponded_ = true;
        // Outside tunnel mode the number is kept, and the constructor passes it to
        // setFirstAnchor(). In tunnel mode the stored number stays untouched.
        if (const QSharedPointer<WebAnchor> anchor = anchorList_->currentAnchor(); anchor && !anchorList_->tunnelMode())
            VeltoSettings::anchorNum_ = anchor->orderNumber();
        executeFirstEnqueuedReply();
    }
    emit scanningFinihsed();
}

void WebServiceManager::switchNetworkStatus(WebServiceManager::NetworkStatus status)
{
    // Stored before the aborts below, because onAnchorReplyFinished() can run inside abort(). It
    // must already see the pause, or it would send the next waiting reply.
    networkStatus_ = status;
    switch (status) {
    case TunnelNetworkStatus:
        anchorList_->setTunnelMode(true);
        executeFirstEnqueuedReply();
        break;
    case PausedNetworkStatus: {
        // Both states are read before anything is aborted. An abort can end the work at once and
        // emit networkPaused() from its handler; a check made afterwards would find nothing
        // running and emit it again.
        const bool scanning = scannerBusy();
        const bool requesting = anchorReply_->isRunning();
        if (scanning)
            scanner_->abortScanning();
        if (requesting)
            anchorReply_->abort();
        if (!scanning && !requesting)
            emit networkPaused();
        break;
    }
    default:
        anchorList_->setTunnelMode(false);
        break;
    }
}

void WebServiceManager::clearReplyList()
{
    QList<WebServiceReply *> taken;
    // The queue is emptied before any reply is completed, so a request added by a finished()
    // handler lands in the new queue and is not cancelled in this pass. With A in flight and B and
    // C waiting, A goes back to queue_, and B and C are cancelled.
    taken.swap(queue_);
    if (inFlight_ && taken.contains(inFlight_)) {
        // Its answer is still to come and finishes it then.
        taken.removeOne(inFlight_);
        queue_.append(inFlight_);
    }
    // Set before the handlers run, so that outside the tunnel their next get() leads to a new scan
    // instead of a request to an anchor that did not answer.
    scanNeeded_ = true;
    // A handler may delete other replies of this batch; their guarded pointers turn null and are
    // skipped.
    QList<QPointer<WebServiceReply>> guarded;
    for (WebServiceReply *reply : taken)
        guarded.append(reply);
    for (const QPointer<WebServiceReply> &reply : guarded) {
        if (reply)
            reply->complete(QNetworkReply::OperationCanceledError, {});
    }
}

void WebServiceManager::replyDestroyed(WebServiceReply *reply)
{
    queue_.removeAll(reply);
    // The reply owns its jar and takes it along, so the access manager has to be given the
    // manager's own jar first or it would keep a dangling pointer.
    if (accessManager_ && accessManager_->cookieJar() == reply->cookieJar_)
        restoreOwnCookieJar();
    // Its request, if on the wire, runs to its end and is then dropped.
    if (inFlight_ == reply)
        inFlight_ = nullptr;
}

} // namespace QVelto
