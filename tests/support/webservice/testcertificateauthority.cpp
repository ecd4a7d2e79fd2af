/*
 * Makes a certificate authority for tests by running the openssl command-line tool in a folder,
 * then issues server certificates signed by it and separate RSA keys. The constructor prepares the
 * folder, writes the openssl configuration and creates the self-signed CA; issue() builds on those
 * files and returns an empty result unless that succeeded. Data passes through the disk: openssl
 * writes files, and the methods read them back as Qt objects or bytes.
 */
#include "support/webservice/testcertificateauthority.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace VeltoTest {

namespace {

// Shared by the CA and by each signing request. With prompt = no openssl takes the name from [dn]
// instead of asking, and -subj then replaces that name. Only the CA asks for [ca_ext]; issued
// certificates get their extensions from their own .ext file.
const char opensslConfig[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = unused\n"
    "[ca_ext]\n"
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n";

void restrictFile(const QString &path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The subject as one openssl -subj text; "/" and "\" in a name are escaped.
QString subject(const QString &commonName)
{
    QString cn = commonName;
    // Backslashes are doubled first; the other order would double those just added before slashes.
    // For example a/b\c becomes a\/b\\c.
    cn.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('/'), QLatin1String("\\/"));
    return QStringLiteral("/O=Velto Test/CN=%1").arg(cn);
}

} // namespace

// An empty folder argument selects a temporary folder owned by this object; a named folder is
// created if needed and stays afterwards.
TestCertificateAuthority::TestCertificateAuthority(const QString &commonName, const QString &folder)
    : commonName_(commonName)
{
    if (folder.isEmpty()) {
        temp_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velto-ca-XXXXXX"));
        if (!temp_->isValid()) {
            error_ = QStringLiteral("cannot make a temporary folder");
            return;
        }
        folder_ = temp_->path();
    } else {
        // An absolute path keeps later file access and openssl calls independent of the working
        // directory.
        folder_ = QDir(folder).absolutePath();
        if (!QDir().mkpath(folder_)) {
            error_ = QStringLiteral("cannot make folder %1").arg(folder_);
            return;
        }
    }
    // The owner's execute bit is needed to enter the folder; group and others get no access.
    QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    if (!writeFile(QStringLiteral("openssl.cnf"), QByteArray(opensslConfig)))
        return;
    const QString key = folder_ + QStringLiteral("/ca.key");
    // -nodes leaves the key without a passphrase, so later signing runs need no input. The CA
    // lasts 30 days, which also limits how long an issued certificate verifies, whatever its own
    // days value.
    valid_ = runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new"),
                         QStringLiteral("-config"), folder_ + QStringLiteral("/openssl.cnf"),
                         QStringLiteral("-extensions"), QStringLiteral("ca_ext"),
                         QStringLiteral("-newkey"), QStringLiteral("ec"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                         QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                         QStringLiteral("-out"), certificatePath(),
                         QStringLiteral("-days"), QStringLiteral("30"),
                         QStringLiteral("-subj"), subject(commonName)});
    restrictFile(key);
    // A zero exit code is not enough: the certificate must also load in Qt before the CA counts as
    // valid.
    if (valid_ && certificate().isNull()) {
        valid_ = false;
        error_ = QStringLiteral("openssl made no readable CA certificate");
    }
}

// Destroying temp_ deletes a temporary folder with its files, so paths handed out by issue() end
// with this object. Certificates and keys already loaded stay usable.
TestCertificateAuthority::~TestCertificateAuthority() = default;

bool TestCertificateAuthority::isValid() const
{
    return valid_;
}

// Holds the latest recorded failure; a later success does not clear it.
QString TestCertificateAuthority::errorString() const
{
    return error_;
}

QString TestCertificateAuthority::folder() const
{
    return folder_;
}

QString TestCertificateAuthority::certificatePath() const
{
    return folder_ + QStringLiteral("/ca.pem");
}

QByteArray TestCertificateAuthority::certificatePem() const
{
    QFile file(certificatePath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Null when the file is missing or holds no PEM certificate, which the constructor uses as its
// check.
QSslCertificate TestCertificateAuthority::certificate() const
{
    const QList<QSslCertificate> certs = QSslCertificate::fromData(certificatePem(), QSsl::Pem);
    return certs.isEmpty() ? QSslCertificate() : certs.first();
}

// Runs two steps: a new key with a signing request, then the CA's signature over it. fileStem
// names the .key, .csr, .ext and .pem files, so each certificate needs its own stem, other than
// the CA's "ca".
IssuedCertificate TestCertificateAuthority::issue(const QString &fileStem, const QString &commonName,
                                                  const QStringList &dnsNames,
                                                  const QStringList &ipAddresses, int days)
{
    IssuedCertificate out;
    if (!valid_)
        return out;
    const QString base = folder_ + QLatin1Char('/') + fileStem;
    const QString keyPath = base + QStringLiteral(".key");
    const QString csrPath = base + QStringLiteral(".csr");
    const QString certPath = base + QStringLiteral(".pem");

    QStringList altNames;
    for (const QString &name : dnsNames)
        altNames << QStringLiteral("DNS:") + name;
    for (const QString &ip : ipAddresses)
        altNames << QStringLiteral("IP:") + ip;
    QByteArray ext = "basicConstraints = CA:FALSE\n"
                     "keyUsage = critical, digitalSignature, keyEncipherment\n"
                     "extendedKeyUsage = serverAuth\n";
    // The names become one comma-separated line, such as DNS:localhost,IP:127.0.0.1. The line is
    // left out when there are none, as an empty value would not parse.
    if (!altNames.isEmpty())
        ext += "subjectAltName = " + altNames.join(QLatin1Char(',')).toUtf8() + "\n";
    if (!writeFile(fileStem + QStringLiteral(".ext"), ext))
        return out;

    if (!runOpenssl({QStringLiteral("req"), QStringLiteral("-new"),
                     QStringLiteral("-config"), folder_ + QStringLiteral("/openssl.cnf"),
                     QStringLiteral("-newkey"), QStringLiteral("ec"),
                     QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                     QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath,
                     QStringLiteral("-out"), csrPath, QStringLiteral("-subj"), subject(commonName)})) {
        return out;
    }
    restrictFile(keyPath);
    // The shift clears the top bit, so the serial stays a positive number of at most 8 bytes. It
    // is padded to 16 hex digits: 42 gives 0x000000000000002a.
    const QString serial = QStringLiteral("0x%1").arg(QRandomGenerator::global()->generate64() >> 1, 16, 16, QLatin1Char('0'));
    if (!runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csrPath,
                     QStringLiteral("-CA"), certificatePath(),
                     QStringLiteral("-CAkey"), folder_ + QStringLiteral("/ca.key"),
                     QStringLiteral("-set_serial"), serial,
                     QStringLiteral("-days"), QString::number(days),
                     QStringLiteral("-extfile"), folder_ + QLatin1Char('/') + fileStem + QStringLiteral(".ext"),
                     QStringLiteral("-out"), certPath})) {
        return out;
    }

    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        error_ = QStringLiteral("cannot read the issued certificate %1").arg(fileStem);
        return out;
    }
    out.certificatePath = certPath;
    out.keyPath = keyPath;
    out.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    // The algorithm given here must match the EC key requested above, or the key loads as null.
    out.key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    if (out.isNull())
        error_ = QStringLiteral("the issued certificate %1 does not load").arg(fileStem);
    return out;
}

// -traditional selects the PKCS#1 form, "BEGIN RSA PRIVATE KEY". The file shares the .key suffix
// with issue(), so a stem used there would be overwritten. Returns empty on failure.
QByteArray TestCertificateAuthority::makeRsaKey(const QString &fileStem, int bits)
{
    const QString path = folder_ + QLatin1Char('/') + fileStem + QStringLiteral(".key");
    if (!runOpenssl({QStringLiteral("genrsa"), QStringLiteral("-traditional"), QStringLiteral("-out"), path,
                     QString::number(bits)})) {
        return QByteArray();
    }
    restrictFile(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool TestCertificateAuthority::runOpenssl(const QStringList &arguments)
{
    QProcess openssl;
    // Merging the channels puts openssl's error output into the readAll() text used for the
    // failure message.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForStarted(10000)) {
        error_ = QStringLiteral("cannot start openssl: %1").arg(openssl.errorString());
        return false;
    }
    // Closing standard input gives openssl end of file, so an unexpected prompt cannot wait for an
    // answer.
    openssl.closeWriteChannel();
    // Blocks for up to 60 seconds. The exit status is tested before the exit code, which means
    // something only after a normal exit.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        error_ = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.value(0), QString::fromLocal8Bit(openssl.readAll()).trimmed());
        return false;
    }
    return true;
}

bool TestCertificateAuthority::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(folder_ + QLatin1Char('/') + name);
    // Comparing the count with the full size treats a short write as a failure too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        error_ = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    return true;
}

} // namespace VeltoTest
