/*
 * Sends one GET at a time to a web anchor and tells through finished() that it has ended. Control
 * runs from setRequest(), which builds the request, through start() and send() to onFinished(),
 * which either follows a redirection by calling send() again or passes an error code to finish().
 * reply_ is the state they share: while it is set a request is running, and setRequest(),
 * setTimeout() and start() change nothing. A time-out and abort() have no ending of their own;
 * they abort the network reply, whose finished() signal leads to onFinished() as well.
 */
#include "web/webanchorreply.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTimer>

namespace QVelto {

namespace {

const QByteArray kApiKeyHeader = QByteArrayLiteral("x-api-key");

// An explicit port wins over the default of the scheme, so an https URL without a port and one
// with port 443 both give 443 and can be the same origin.
int effectivePort(const QUrl &url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
           && effectivePort(a) == effectivePort(b);
}

} // namespace

WebAnchorReply::WebAnchorReply(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , manager_(manager)
    , timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &WebAnchorReply::onTimeOut);
}

WebAnchorReply::~WebAnchorReply()
{
    // The signals are cut first, because abort() emits finished() at once and onFinished() would
    // then clear reply_ and report from an object that is being destroyed.
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        delete reply_;
        reply_ = nullptr;
    }
}

QString WebAnchorReply::loggableUrl(const QUrl &url, bool pathOnly)
{
    // The whole URL is tested even when only the path is wanted, so a password in the query masks
    // the path too.
    if (url.toString().contains(QLatin1String("password")))
        return QStringLiteral("****AUTH URL****");
    return pathOnly ? url.path() : url.toString();
}

bool WebAnchorReply::setRequest(QSharedPointer<WebAnchor> anchor, const QString &path,
                                const QList<QNetworkCookie> &cookies)
{
    if (isRunning() || !anchor)
        return false;
    const QUrl url(anchor->baseUrl() + path, QUrl::TolerantMode);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    expectedCommonName_ = anchor->certificateCommonName();
    // A new request object each time, so no header of the former anchor carries over.
    request_ = QNetworkRequest(url);
    // Redirections are followed here, by the rules above, never by the access manager.
    request_.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!cookies.isEmpty())
        request_.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
    const QList<QSslCertificate> chain = anchor->certificateAuthority();
    if (anchor->encryptedConnection() && !chain.isEmpty()) {
        // Replaces the default CA list for this request: the server certificate must now chain up
        // to the anchor's own certificates.
        tls.setCaCertificates(chain);
        checkCommonName_ = !expectedCommonName_.isEmpty();
    } else {
        checkCommonName_ = true;
    }
    if (!anchor->cloudGatewayKey().isEmpty())
        request_.setRawHeader(kApiKeyHeader, anchor->cloudGatewayKey().toUtf8());
    // The request stores a copy of the configuration, so this has to come after the CA list is
    // set.
    request_.setSslConfiguration(tls);
    redirects_ = 0;
    return true;
}

void WebAnchorReply::setTimeout(int milliseconds)
{
    if (isRunning())
        return;
    timeout_ = qMax(0, milliseconds);
}

void WebAnchorReply::start()
{
    if (isRunning())
        return;
    redirects_ = 0;
    send();
}

void WebAnchorReply::send()
{
    data_.clear();
    error_ = QNetworkReply::NoError;
    reply_ = manager_->get(request_);
    connect(reply_, &QNetworkReply::sslErrors, this, &WebAnchorReply::onSslError);
    connect(reply_, &QNetworkReply::finished, this, &WebAnchorReply::onFinished);
    if (timeout_ > 0) {
        timer_->setInterval(timeout_);
        // Progress restarts the timer. With 5000 ms a download may take a minute, as long as no
        // gap between two signals reaches five seconds.
        connect(reply_, &QNetworkReply::downloadProgress, timer_, qOverload<>(&QTimer::start));
        timer_->start();
    }
}

void WebAnchorReply::abort()
{
    if (reply_)
        reply_->abort();
}

void WebAnchorReply::onSslError(const QList<QSslError> &errors)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != reply_)
        return;
    // A host name mismatch can be accepted only as the sole error; together with an untrusted
    // issuer, for example, it makes two errors and goes to the log below. Returning without
    // ignoreSslErrors() lets the handshake fail, and that error then arrives in onFinished().
    if (errors.size() == 1 && errors.first().error() == QSslError::HostNameMismatch) {
        if (!checkCommonName_) {
            reply->ignoreSslErrors(errors);
            return;
        }
        const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
        if (!expectedCommonName_.isEmpty()) {
            const QStringList names = peer.subjectInfo(QSslCertificate::CommonName);
            for (const QString &name : names) {
                if (name.compare(expectedCommonName_, Qt::CaseInsensitive) == 0) {
                    reply->ignoreSslErrors(errors);
                    return;
                }
            }
        }
        qWarning().noquote() << "SSL error with url " + loggableUrl(request_.url()) + " : "
                                    + errors.first().errorString();
        return;
    }
    QStringList texts;
    for (const QSslError &error : errors)
        texts << error.errorString();
    qWarning().noquote() << "SSL errors with url " + loggableUrl(request_.url()) + " : "
                                + texts.join(QStringLiteral("; "));
}

void WebAnchorReply::onFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != reply_)
        return;
    const QNetworkReply::NetworkError error = reply->error();
    data_ = reply->readAll();
    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    reply->disconnect(this);
    // This slot runs inside a signal of the reply, so deletion has to wait for the event loop.
    // reply_ is cleared before anything is reported, which lets a finished() handler set up and
    // start the next request.
    reply->deleteLater();
    reply_ = nullptr;
    timer_->stop();

    if (target.isValid() && error == QNetworkReply::NoError) {
        const QUrl from = request_.url();
        const QUrl to = from.resolved(target.toUrl());
        qDebug().noquote() << "Redirection from url " + loggableUrl(from) + " to url " + loggableUrl(to);
        // Five redirections are followed; the sixth raises the count to 6 and ends the request.
        if (++redirects_ > kMaxRedirects) {
            qWarning().noquote() << "Too many redirections with url " + loggableUrl(from);
            finish(QNetworkReply::TooManyRedirectsError);
            return;
        }
        // Comes before the scheme test below, so https to ftp gives InsecureRedirectError, while
        // http to ftp gives ProtocolUnknownError.
        if (from.scheme() == QLatin1String("https") && to.scheme() != QLatin1String("https")) {
            qWarning().noquote() << "Refused redirection from https to url " + loggableUrl(to);
            finish(QNetworkReply::InsecureRedirectError);
            return;
        }
        if (to.scheme() != QLatin1String("https") && to.scheme() != QLatin1String("http")) {
            finish(QNetworkReply::ProtocolUnknownError);
            return;
        }
        if (!sameOrigin(from, to)) {
            // Session cookie and gateway key belong to the anchor, not to whoever it points at.
            request_.setHeader(QNetworkRequest::CookieHeader, QVariant());
            request_.setRawHeader(kApiKeyHeader, QByteArray());
        }
        // Only the URL changes: the anchor's TLS configuration and expected common name stay in
        // force for the target, and url() reports the target from here on.
        request_.setUrl(to);
        send();
        return;
    }
    finish(error);
}

void WebAnchorReply::finish(QNetworkReply::NetworkError error)
{
    error_ = error;
    qDebug().noquote() << "Completed request to url " + loggableUrl(request_.url(), true) + " with code "
                              + QString::number(int(error_));
    emit finished();
}

// The abort ends in onFinished() with OperationCanceledError, the same code as after a call to
// abort(); only the log line tells the two apart.
void WebAnchorReply::onTimeOut()
{
    if (!reply_)
        return;
    qWarning().noquote() << "Network time out with url " + loggableUrl(request_.url());
    reply_->abort();
}

} // namespace QVelto
