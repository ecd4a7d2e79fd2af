#pragma once

#include "veltobuildconfig.h"

#include <QNetworkRequest>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace QVelto {

// The IP echo both detectors ask: a plain HTTP GET of "/api/ip_echo/" on the tunnel
// anchor's address, with a transfer time-out so that a server that accepts and never
// answers ends the request as an ordinary network error.
class IpEchoRequest
{
public:
    static QUrl url();
    static QNetworkRequest request();
    static int port();
    static int transferTimeout();
#if VELTO_WEB_TEST_HOOKS
    // Tests point the echo at a local port and shorten the time-out; a negative value
    // restores the built-in one. Builds without tests have no such setter.
    static void setPortForTest(int port);
    static void setTransferTimeoutForTest(int ms);
#endif
};

// Asks which public address the VPN's traffic leaves from. One detection per object.
class VpnIpDetector : public QObject
{
    Q_OBJECT
public:
    explicit VpnIpDetector(QObject *parent = nullptr);

    QString detectedIp() const { return detectedIp_; }

public slots:
    void detect();

signals:
    void vpnIpDetected();

private slots:
    void onReplyFinished(QNetworkReply *r);

private:
    QString detectedIp_;
    QNetworkAccessManager *manager_;
};

} // namespace QVelto
