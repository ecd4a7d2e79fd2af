#include "web/webservicereply.h"

#include "web/webservicemanager.h"

#include <QNetworkCookieJar>

namespace QVelto {

WebServiceReply::WebServiceReply(WebServiceManager *manager, WebServiceReplyParser::ReplyType type,
                                 const QMap<QString, QString> &query, const QStringList &pathParts)
    : QObject(manager)
    , cookieJar_(new QNetworkCookieJar(this))
    , manager_(manager)
    , type_(type)
    , query_(query)
    , pathParts_(pathParts)
{
}

WebServiceReply::~WebServiceReply()
{
    // A caller may drop a reply before it is answered: the manager must forget it (and must
    // not keep its cookie jar in use).
    if (manager_)
        manager_->replyDestroyed(this);
}

QList<QNetworkCookie> WebServiceReply::cookies() const
{
    // What the server set while answering, as the jar offers it for the request's URL.
    if (!cookieJar_ || url_.isEmpty())
        return {};
    return cookieJar_->cookiesForUrl(url_);
}

void WebServiceReply::complete(QNetworkReply::NetworkError error, const QByteArray &data)
{
    if (completed_)
        return;
    completed_ = true;
    error_ = error;
    data_ = data;
    emit finished();
}

} // namespace QVelto
