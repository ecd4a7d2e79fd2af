/*
 * Builds the IP echo request and sends it through a network manager owned by the detector.
 * detect() only starts the GET; the answer arrives later in onReplyFinished(), which stores the
 * parsed address before it emits vpnIpDetected(), so a listener can read detectedIp() from its
 * slot.
 */
#include "engine/vpnipdetector.h"

#include "veltobuildconfig.h"
#include "web/webserviceconfig.h"
#include "web/webservicereplyparser.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace QVelto {

namespace {
int testPort = -1;
int testTimeout = -1;
}

int IpEchoRequest::port()
{
    // Only a negative override selects the build constant; 0 counts as a port and is used.
    return testPort >= 0 ? testPort : VELTO_IPDETECTOR_PORT;
}

int IpEchoRequest::transferTimeout()
{
    // An override of 0 is passed on as well, which Qt takes as no time-out.
    return testTimeout >= 0 ? testTimeout : VELTO_IPDETECTOR_TIMEOUT_MS;
}

#if VELTO_WEB_TEST_HOOKS
void IpEchoRequest::setPortForTest(int port)
{
    testPort = port;
}

void IpEchoRequest::setTransferTimeoutForTest(int ms)
{
    testTimeout = ms;
}
#endif

QUrl IpEchoRequest::url()
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(WebServiceConfig::tunnelAnchorAddress());
    url.setPort(port());
    url.setPath(QStringLiteral("/api/ip_echo/"));
    return url;
}

QNetworkRequest IpEchoRequest::request()
{
    QNetworkRequest request(url());
    request.setTransferTimeout(transferTimeout());
    return request;
}

VpnIpDetector::VpnIpDetector(QObject *parent)
    : QObject(parent)
    , manager_(new QNetworkAccessManager(this))
{
    connect(manager_, &QNetworkAccessManager::finished, this, &VpnIpDetector::onReplyFinished);
}

void VpnIpDetector::detect()
{
    const QNetworkRequest request = IpEchoRequest::request();
    qDebug().noquote() << "VpnIpDetector::detect()::" + request.url().toString();
    manager_->get(request);
}

// Qt emits finished() for failed requests too, so a time-out also ends in vpnIpDetected().
void VpnIpDetector::onReplyFinished(QNetworkReply *r)
{
    const QByteArray body = r->readAll();
    qInfo().noquote() << "VpnIpDetector::onReplyFinished(QNetworkReply *r)::" + QString::fromUtf8(body);
    bool ok = false;
    detectedIp_ = WebServiceReplyParser::parseIpEcho(body, &ok);
    emit vpnIpDetected();
}

} // namespace QVelto
