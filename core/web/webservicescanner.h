#pragma once

#include "web/webserviceconfig.h"

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QTcpSocket;
class QTimer;

namespace QVelto {

class WebAnchorList;
class WebAnchorReply;

// Finds an anchor that answers the IP echo: first the list's first anchor; when that fails,
// it checks that the network is up at all by opening a TCP connection to the resolvers one
// after the other, and when one accepts, it tries the remaining anchors in order. The anchor
// that answered stays the list's current one.
class QVELTO_EXPORT WebServiceScanner : public QObject
{
    Q_OBJECT

public:
    enum ScanStatus {
        IdleScanStatus = 0,
        FirstAnchorScanStatus = 1,
        DnsCheckScanStatus = 2,
        OtherAnchorsScanStatus = 3,
        CompletedScanStatus = 4
    };
    Q_ENUM(ScanStatus)

    WebServiceScanner(QNetworkAccessManager *manager, WebAnchorList *list, QObject *parent);
    ~WebServiceScanner() override;

    WebServiceScanner::ScanStatus status() const { return status_; }
    QString internetIp() const { return internetIp_; }
    bool isBusy() const;

public slots:
    void startScanning();
    void abortScanning();

signals:
    void statusChaged();

private slots:
    void onWebAnchorReplyFinished();
    void onPingSocketStateChanged(QAbstractSocket::SocketState state);
    void onPingSocketTimeOut();

private:
    void deliverPingSocketState(QAbstractSocket::SocketState state, quint64 check);
    void fillDnsServers();
    bool checkDnsServer(bool next);
    void onPingFinished();
    bool scanNextAnchor();
    void startIpEcho(int timeout);
    void setStatus(ScanStatus status);
    QString currentResolverText() const;

    QString internetIp_;
    QList<WebServiceConfig::Resolver> dnsServers_;
    int dnsCursor_ = 0;
    ScanStatus status_ = IdleScanStatus;
    QNetworkAccessManager *manager_ = nullptr;
    WebAnchorList *list_ = nullptr;
    WebAnchorReply *anchorReply_ = nullptr;
    QTcpSocket *pingSocket_ = nullptr;
    QTimer *pingTimer_ = nullptr;
    bool reached_ = false;
    int pingError_ = -1;
    quint64 pingCheck_ = 0;
};

} // namespace QVelto
