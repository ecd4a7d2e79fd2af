#pragma once

#include <QString>

namespace VeltoTest {

// A certificate authority with one OpenVPN server certificate, made with the openssl tool
// in a private folder when the test runs (nothing is kept in the source tree). The server
// certificate carries the server key usage and the Netscape server type, so clients that
// check either accept it.
class TestPki
{
public:
    // Everything goes into `folder` (created 0700).
    explicit TestPki(const QString &folder);

    // Creates the CA and the server certificate for `serverName`; false with errorString().
    bool create(const QString &serverName = QStringLiteral("velto-test-server"));
    // A second, unrelated CA (for a client that must not trust the server).
    bool createOtherCa();

    QString caCert() const;
    QString serverCert() const;
    QString serverKey() const;
    QString otherCaCert() const;
    QString errorString() const { return error_; }

private:
    bool openssl(const QStringList &args);
    QString path(const QString &name) const;

    QString folder_;
    QString error_;
};

} // namespace VeltoTest
