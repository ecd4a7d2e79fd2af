#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;

namespace VeltoTest {

// A server certificate and its key, as files and as loaded values.
struct IssuedCertificate {
    QString certificatePath;
    QString keyPath;
    QSslCertificate certificate;
    QSslKey key;

    bool isNull() const { return certificate.isNull() || key.isNull(); }
};

// A certificate authority made with the openssl tool at run time, in a private folder
// (0700, keys 0600): a temporary folder that goes away with the object, or a folder the
// caller names and keeps. Nothing here is ever committed.
class TestCertificateAuthority
{
public:
    // Makes the CA at once; check isValid().
    explicit TestCertificateAuthority(const QString &commonName = QStringLiteral("Velto Test CA"),
                                      const QString &folder = QString());
    ~TestCertificateAuthority();

    TestCertificateAuthority(const TestCertificateAuthority &) = delete;
    TestCertificateAuthority &operator=(const TestCertificateAuthority &) = delete;

    bool isValid() const;
    QString errorString() const;
    QString folder() const;

    QString certificatePath() const;
    QByteArray certificatePem() const;
    QSslCertificate certificate() const;

    // A server certificate signed by this CA. `fileStem` names its two files in the folder;
    // `dnsNames` and `ipAddresses` become its subject alternative names (none when both are
    // empty, so that only the common name identifies it).
    IssuedCertificate issue(const QString &fileStem, const QString &commonName,
                            const QStringList &dnsNames = QStringList(),
                            const QStringList &ipAddresses = QStringList(), int days = 30);

    // A fresh RSA private key in the traditional PEM form ("BEGIN RSA PRIVATE KEY"), kept
    // as `fileStem`.key in the folder; empty on failure.
    QByteArray makeRsaKey(const QString &fileStem, int bits = 2048);

private:
    bool runOpenssl(const QStringList &arguments);
    bool writeFile(const QString &name, const QByteArray &content);

    std::unique_ptr<QTemporaryDir> temp_;
    QString folder_;
    QString error_;
    QString commonName_;
    bool valid_ = false;
};

} // namespace VeltoTest
