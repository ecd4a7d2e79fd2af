#pragma once

#include "qvelto_global.h"

#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QString>

namespace QVelto {

using CertificateAuthorityMap = QMap<QString, QList<QSslCertificate>>;

// One address of the web API: host, port, scheme and the certificate rules that apply to it.
// Anchors are made and filled by WebAnchorList only and shared as QSharedPointer<WebAnchor>.
// Each holds a share of its list's CA map, so an anchor stays valid after the list is gone.
class QVELTO_EXPORT WebAnchor
{
    friend class WebAnchorList;

public:
    WebAnchor(const WebAnchor &other) = default;
    WebAnchor &operator=(const WebAnchor &other) = default;

    int port() const { return port_; }
    QString hostName() const { return hostName_; }
    bool encryptedConnection() const { return encrypted_; }
    int orderNumber() const { return orderNumber_; }
    QString certificateCommonName() const { return certificateCommonName_; }
    QString certificateAuthorityName() const { return certificateAuthorityName_; }
    // The chain the CA map holds under the CA name; empty when there is none.
    QList<QSslCertificate> certificateAuthority() const;
    QString cloudGatewayPrefix() const { return cloudGatewayPrefix_; }
    QString cloudGatewayKey() const { return cloudGatewayKey_; }
    // "scheme://host:port" (IPv6 literals in brackets) plus the cloud gateway prefix.
    QString baseUrl() const;

    // "{Order Number = N}", the anchor's name in log lines.
    QString description() const;

protected:
    explicit WebAnchor(QSharedPointer<const CertificateAuthorityMap> caMap);

private:
    int port_ = 443;
    QString hostName_;
    bool encrypted_ = false;
    int orderNumber_ = 0;
    QString certificateCommonName_;
    QString certificateAuthorityName_;
    QSharedPointer<const CertificateAuthorityMap> caMap_;
    QString cloudGatewayPrefix_;
    QString cloudGatewayKey_;
};

} // namespace QVelto
