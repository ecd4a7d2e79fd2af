#pragma once

#include "support/webservice/fakewebservice.h"
#include "support/webservice/testcertificateauthority.h"
#include "support/webservice/vmsfilewriter.h"

#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

// What the web tests share: a test CA (made with openssl now), certificates for the local
// HTTPS service, anchor list files in a private folder, and loopback ports that refuse.
class WebTestFixture
{
public:
    WebTestFixture();
    ~WebTestFixture();

    bool isValid() const { return valid_; }
    QString errorString() const { return error_; }

    VeltoTest::TestCertificateAuthority &ca() { return *ca_; }
    // A second CA that nothing trusts by default.
    VeltoTest::TestCertificateAuthority &otherCa() { return *otherCa_; }

    // Certificates by the trusted CA: one naming 127.0.0.1 and localhost, one naming only
    // "*.kivo.localhost" (common name, no alternative names), and one of the other CA
    // naming only "other.localhost".
    const VeltoTest::IssuedCertificate &localCertificate() const { return local_; }
    const VeltoTest::IssuedCertificate &wildcardCertificate() const { return wildcard_; }
    const VeltoTest::IssuedCertificate &otherCaCertificate() const { return otherCaCert_; }

    // Makes the test CA one that every TLS connection of this process trusts by default.
    void trustTestCaByDefault();
    void restoreDefaultTrust();

    // An anchor list file with these anchors (and chains) in the private folder.
    QString writeVms(const QString &name, const QList<VeltoTest::VmsAnchor> &anchors,
                     const QList<VeltoTest::VmsCertificateAuthority> &authorities = {});

    // A loopback port on which nothing listens (a connection is refused at once).
    static quint16 refusingPort();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<VeltoTest::TestCertificateAuthority> ca_;
    std::unique_ptr<VeltoTest::TestCertificateAuthority> otherCa_;
    VeltoTest::IssuedCertificate local_;
    VeltoTest::IssuedCertificate wildcard_;
    VeltoTest::IssuedCertificate otherCaCert_;
    QSslConfiguration savedDefault_;
    bool valid_ = false;
    QString error_;
};

// A stand-in for one resolver: a loopback listener that accepts and counts connections.
class ResolverStandIn : public QTcpServer
{
public:
    explicit ResolverStandIn(QObject *parent = nullptr);
    quint16 port() const { return serverPort(); }
    int connections() const { return connections_; }

protected:
    void incomingConnection(qintptr handle) override;

private:
    int connections_ = 0;
};
