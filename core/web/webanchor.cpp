/*
 * Holds one API address and derives the base URL and the CA chain from its fields on each call;
 * the chain is looked up by name in the map shared with the list.
 */
#include "web/webanchor.h"

#include <QAbstractSocket>
#include <QHostAddress>

namespace QVelto {

WebAnchor::WebAnchor(QSharedPointer<const CertificateAuthorityMap> caMap)
    : caMap_(std::move(caMap))
{
}

QList<QSslCertificate> WebAnchor::certificateAuthority() const
{
    if (certificateAuthorityName_.isEmpty() || !caMap_)
        return {};
    return caMap_->value(certificateAuthorityName_);
}

QString WebAnchor::baseUrl() const
{
    QString host = hostName_;
    const QHostAddress address(host);
    // The colons of an IPv6 literal would run into the port separator, so the URL gets brackets
    // while hostName_ stays bare.
    if (!address.isNull() && address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    QString url = QStringLiteral("%1://%2:%3")
                      .arg(encrypted_ ? QStringLiteral("https") : QStringLiteral("http"), host)
                      .arg(port_);
    // Joined as it stands, so the prefix has to bring its own leading slash.
    if (!cloudGatewayPrefix_.isEmpty())
        url += cloudGatewayPrefix_;
    return url;
}

QString WebAnchor::description() const
{
    return QStringLiteral("{Order Number = %1}").arg(orderNumber_);
}

} // namespace QVelto
