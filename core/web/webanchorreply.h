#pragma once

#include "qvelto_global.h"
#include "web/webanchor.h"

#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSharedPointer>
#include <QSslError>
#include <QUrl>

class QNetworkAccessManager;
class QTimer;

namespace QVelto {

// One HTTP GET to an anchor at a time, with the anchor's TLS rules (its own CA chain, the
// common name it is expected to present), its cookies and cloud gateway key, redirections
// and an optional inactivity time-out. Keeps the outcome of the last request.
//
// Redirections: a relative target is resolved against the request URL; https to http is
// refused (InsecureRedirectError); a change of scheme, host or port drops the cookie header
// and the gateway key; more than kMaxRedirects end with TooManyRedirectsError.
class QVELTO_EXPORT WebAnchorReply : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxRedirects = 5;

    WebAnchorReply(QNetworkAccessManager *manager, QObject *parent);
    ~WebAnchorReply() override;

    bool setRequest(QSharedPointer<WebAnchor> anchor, const QString &path, const QList<QNetworkCookie> &cookies);
    void setTimeout(int milliseconds);

    QNetworkReply::NetworkError error() const { return error_; }
    QByteArray replyData() const { return data_; }
    QUrl url() const { return request_.url(); }
    bool isRunning() const { return reply_ != nullptr; }

    // The URL as log lines may show it: a URL holding a password never reaches the log.
    static QString loggableUrl(const QUrl &url, bool pathOnly = false);

public slots:
    void start();
    void abort();

signals:
    void finished();

private slots:
    void onSslError(const QList<QSslError> &errors);
    void onFinished();
    void onTimeOut();

private:
    void send();
    void finish(QNetworkReply::NetworkError error);

    QNetworkAccessManager *manager_ = nullptr;
    QNetworkRequest request_;
    QString expectedCommonName_;
    bool checkCommonName_ = true;
    QNetworkReply *reply_ = nullptr;
    QNetworkReply::NetworkError error_ = QNetworkReply::NoError;
    QTimer *timer_ = nullptr;
    int timeout_ = 0;
    QByteArray data_;
    int redirects_ = 0;
};

} // namespace QVelto
