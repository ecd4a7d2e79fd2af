#pragma once

#include "qvelto_global.h"
#include "web/webservicereply.h"
#include "web/webservicereplyparser.h"

#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkCookieJar;

namespace QVelto {

class WebAnchorList;
class WebAnchorReply;
class WebServiceScanner;

// The one door to the web API: a first-in-first-out queue of requests with one on the wire
// at a time, over the anchor the scanner found (or the tunnel anchor while the VPN is up).
// Every request is answered through the WebServiceReply that get() returns at once.
//
// Sign-in and cookie-bearing requests never go over a plain-HTTP anchor other than the
// tunnel anchor: they end with QNetworkReply::ContentOperationNotPermittedError unsent.
class QVELTO_EXPORT WebServiceManager : public QObject
{
    Q_OBJECT
    friend class WebServiceReply;

public:
    enum NetworkStatus {
        DirectNetworkStatus = 0,
        TunnelNetworkStatus = 1,
        PausedNetworkStatus = 2
    };
    Q_ENUM(NetworkStatus)

    explicit WebServiceManager(QObject *parent = nullptr);
    ~WebServiceManager() override;

    WebServiceReply *get(WebServiceReplyParser::ReplyType type, const QMap<QString, QString> &query = {},
                         const QStringList &pathParts = {});
    WebServiceReply *getWithCookies(WebServiceReplyParser::ReplyType type, QList<QNetworkCookie> cookies,
                                    const QMap<QString, QString> &query = {}, const QStringList &pathParts = {});

    void switchNetworkStatus(WebServiceManager::NetworkStatus status);
    WebServiceManager::NetworkStatus networkStatus() const { return networkStatus_; }

    QString internetIp() const;
    QString tunnelAnchorIp() const;
    QString bestWebAnchor() const;
    bool apiResponded() const { return apiResponded_; }
    // True while an anchor scan runs (from construction until scanningFinihsed()).
    bool isScanning() const { return scannerBusy(); }
    void abortScanning();
    void setAnchorListProvideIp(bool on);

    // The path and query of a request, built by the web API's URL rules.
    static QString buildRequestPath(WebServiceReplyParser::ReplyType type, const QMap<QString, QString> &query,
                                    const QStringList &pathParts);

    // Read-only view of the anchor list, for diagnostics and tests.
    const WebAnchorList *anchorList() const { return anchorList_; }

signals:
    void networkPaused();
    void scanningFinihsed();

private slots:
    void onScannerStatusChaged();
    void onAnchorReplyFinished();

private:
    WebServiceReply *enqueue(WebServiceReply *reply);
    void executeFirstEnqueuedReply();
    void clearReplyList();
    void restoreOwnCookieJar();
    void useCookieJar(QNetworkCookieJar *jar, QObject *owner);
    bool scannerBusy() const;
    void replyDestroyed(WebServiceReply *reply);

    QNetworkCookieJar *cookieJar_ = nullptr;
    NetworkStatus networkStatus_ = DirectNetworkStatus;
    QNetworkAccessManager *accessManager_ = nullptr;
    WebAnchorList *anchorList_ = nullptr;
    WebAnchorReply *anchorReply_ = nullptr;
    WebServiceScanner *scanner_ = nullptr;
    QList<WebServiceReply *> queue_;
    bool scanNeeded_ = true;
    bool apiResponded_ = false;
    // The reply whose request is on the wire; it stays at the head of the queue meanwhile.
    WebServiceReply *inFlight_ = nullptr;
};

} // namespace QVelto
