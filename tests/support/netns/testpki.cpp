/*
 * Makes short-lived certificates for tests by running the openssl tool inside one folder. create()
 * prepares the folder and the extension file, then makes a CA, a server key with its request, and
 * the certificate that the CA signs from that request. openssl() runs each step and keeps the
 * tool's output in error_ when it fails. The path getters only build names and do not check that
 * the files exist.
 */
#include "support/netns/testpki.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace VeltoTest {

namespace {
const QString opensslProgram = QStringLiteral("/usr/bin/openssl");
// Shared by the CA and server keys: a new P-256 key, stored without a passphrase so that openssl
// does not stop to ask for one.
const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
}

TestPki::TestPki(const QString &folder)
    : folder_(folder)
{
}

QString TestPki::path(const QString &name) const
{
    return folder_ + QLatin1Char('/') + name;
}

QString TestPki::caCert() const { return path(QStringLiteral("ca.crt")); }
QString TestPki::serverCert() const { return path(QStringLiteral("server.crt")); }
QString TestPki::serverKey() const { return path(QStringLiteral("server.key")); }
QString TestPki::otherCaCert() const { return path(QStringLiteral("other-ca.crt")); }

bool TestPki::openssl(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(folder_);
    p.start(opensslProgram, args);
    // waitForFinished() also returns false when the program could not be started, so that case
    // ends here too.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = QStringLiteral("openssl %1: %2").arg(args.value(0), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

bool TestPki::create(const QString &serverName)
{
    // mkpath() accepts a folder that already exists, so the permissions are set separately each
    // time.
    if (!QDir().mkpath(folder_)
        || !QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        error_ = QStringLiteral("cannot create %1").arg(folder_);
        return false;
    }
    QFile ext(path(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment,keyAgreement\n"
              "extendedKeyUsage=serverAuth\n"
              "nsCertType=server\n");
    // Closing writes out the buffered text before openssl reads the file.
    ext.close();
    // Signing needs the files of both earlier steps, and && stops at the first failure. By default
    // openssl x509 -req does not copy extensions from the request, so they come from server.ext. A
    // "/" in serverName would start another subject field.
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                 QStringLiteral("ca.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=Velto Test CA")})
        && openssl(QStringList{QStringLiteral("req")} + ecKey
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                 QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                 QStringLiteral("/CN=") + serverName})
        && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                    QStringLiteral("-CA"), QStringLiteral("ca.crt"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.crt"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")});
}

// Call create() first, as it makes the folder that openssl runs in. The file names differ, so the
// first CA stays as it is.
bool TestPki::createOtherCa()
{
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("other-ca.key"), QStringLiteral("-out"),
                                 QStringLiteral("other-ca.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=Velto Other CA")});
}

} // namespace VeltoTest
