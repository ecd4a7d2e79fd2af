#pragma once

#include <QNetworkProxy>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace QVelto {

// Asks which public address the traffic through the local ShadowSocks proxy leaves from.
// One detection per object; every request goes through the given proxy.
class ProxyIpDetector : public QObject
{
    Q_OBJECT
public:
    ProxyIpDetector(const QNetworkProxy &proxy, QObject *parent = nullptr);

    QString detectedIp() const { return detectedIp_; }

public slots:
    void detect();

signals:
    void proxyIpDetected(bool isOk);

private slots:
    void onReplyFinished(QNetworkReply *r);

private:
    QString detectedIp_;
    QNetworkAccessManager *manager_;
};

} // namespace QVelto
