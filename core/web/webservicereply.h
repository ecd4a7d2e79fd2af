#pragma once

#include "qvelto_global.h"
#include "web/webservicereplyparser.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkCookieJar;

namespace QVelto {

class WebServiceManager;

// One queued web-API request. The manager creates it as its own child and hands it to the
// caller at once; the caller connects to finished(), reads the outcome and deletes the
// reply (deleteLater()). finished() is emitted exactly once, never before get() returned.
class QVELTO_EXPORT WebServiceReply : public QObject
{
    Q_OBJECT
    friend class WebServiceManager;

public:
    ~WebServiceReply() override;

    // The error of the request; OperationCanceledError when the manager cancelled it.
    QNetworkReply::NetworkError error() const { return error_; }
    QByteArray replyData() const { return data_; }
    // The URL the request was sent to; empty until it started.
    QUrl url() const { return url_; }
    // The cookies the server set while answering this request.
    QList<QNetworkCookie> cookies() const;

    WebServiceReplyParser::ReplyType type() const { return type_; }

signals:
    void finished();

protected:
    WebServiceReply(WebServiceManager *manager, WebServiceReplyParser::ReplyType type,
                    const QMap<QString, QString> &query, const QStringList &pathParts);

private:
    // Sets the outcome and emits finished(); called by the manager only.
    void complete(QNetworkReply::NetworkError error, const QByteArray &data);

    QList<QNetworkCookie> cookies_;
    QNetworkCookieJar *cookieJar_ = nullptr;
    WebServiceManager *manager_ = nullptr;
    WebServiceReplyParser::ReplyType type_;
    QMap<QString, QString> query_;
    QStringList pathParts_;
    QNetworkReply::NetworkError error_ = QNetworkReply::NoError;
    QByteArray data_;
    QUrl url_;
    bool completed_ = false;
};

} // namespace QVelto
