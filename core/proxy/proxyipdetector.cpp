/*
 * Sends an echo request through a network manager bound to the given proxy, and stores the address
 * parsed from the reply before announcing the result.
 */
#include "proxy/proxyipdetector.h"

#include "engine/vpnipdetector.h"
#include "web/webservicereplyparser.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace QVelto {

ProxyIpDetector::ProxyIpDetector(const QNetworkProxy &proxy, QObject *parent)
    : QObject(parent)
    , manager_(new QNetworkAccessManager(this))
{
    // Set before detect() can be called, so no request leaves by the direct route.
    manager_->setProxy(proxy);
    connect(manager_, &QNetworkAccessManager::finished, this, &ProxyIpDetector::onReplyFinished);
}

void ProxyIpDetector::detect()
{
    const QNetworkRequest request = IpEchoRequest::request();
    qDebug().noquote() << "VpnIpDetector::detect()::" + request.url().toString();
    manager_->get(request);
}

void ProxyIpDetector::onReplyFinished(QNetworkReply *r)
{
    const QByteArray body = r->readAll();
    qInfo().noquote() << "ProcyIpDetector::onReplyFinished(QNetworkReply *r)::" + QString::fromUtf8(body);
    bool ok = false;
    // Assigned before the signal, so a connected slot can read detectedIp() at once; ok is the
    // parser's verdict on the body.
    detectedIp_ = WebServiceReplyParser::parseIpEcho(body, &ok);
    emit proxyIpDetected(ok);
}

} // namespace QVelto
