// kivo-demo-service: the service's web API on loopback ports, with one demo account and a
// list of local servers, for running the client on a machine without the real service.
// It writes an anchor list file that points the client at it.

#include "support/webservice/fakeserverlist.h"
#include "support/webservice/fakewebservice.h"
#include "support/webservice/testcertificateauthority.h"
#include "support/webservice/vmsfilewriter.h"

#include "veltobuildconfig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTextStream>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Built on first use and then shared, so that messages go through one stream.
QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// Returns the exit status, so that main() can report and leave in one statement.
int fail(const QString &message)
{
    err() << "kivo-demo-service: " << message << Qt::endl;
    return 1;
}

// The password file must be the caller's own regular file, readable by nobody else.
bool readPasswordFile(const QString &path, QString &password, QString &why)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    // lstat() does not follow links, so a symbolic link is refused even when it points to a
    // regular file.
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = QStringLiteral("%1 is not a regular file").arg(path);
        return false;
    }
    // The mask 0077 covers all group and other bits: 0640 leaves 040 and is refused, while 0600
    // and 0400 leave 0 and pass.
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        why = QStringLiteral("%1 must belong to you and have mode 0600").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    // Only the first line counts, and white space at both its ends is dropped, so a password
    // cannot begin or end with a space.
    password = QString::fromUtf8(file.readLine()).trimmed();
    if (password.isEmpty()) {
        why = QStringLiteral("%1 holds no password").arg(path);
        return false;
    }
    return true;
}

bool writePrivateFile(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Set on the temporary file before it has content; commit() then renames it into place. The
    // result of write() needs no check, because commit() fails after a write error.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(content);
    return file.commit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kivo-demo-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local demo of the service's web API."));
    parser.addHelpOption();
    const QCommandLineOption stateDirOption(QStringLiteral("state-dir"),
        QStringLiteral("Private folder for the CA, the certificates and the anchor list file."), QStringLiteral("dir"));
    const QCommandLineOption passwordFileOption(QStringLiteral("password-file"),
        QStringLiteral("File (mode 0600) whose first line is the demo account's password."), QStringLiteral("file"));
    const QCommandLineOption addressOption(QStringLiteral("address"),
        QStringLiteral("Loopback address to listen on."), QStringLiteral("ip"),
        QStringLiteral(VELTO_DEMO_SERVICE_ADDRESS));
    const QCommandLineOption anchorsOption(QStringLiteral("https-anchors"),
        QStringLiteral("Number of HTTPS anchors (free ports)."), QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption serversOption(QStringLiteral("servers"),
        QStringLiteral("Number of servers in the server list."), QStringLiteral("n"), QStringLiteral("6"));
    const QCommandLineOption clientSettingsOption(QStringLiteral("client-settings"),
        QStringLiteral("Client settings file whose VmsFilePath is pointed at the anchor list."), QStringLiteral("file"));
    const QCommandLineOption parentOption(QStringLiteral("exit-with-parent"),
        QStringLiteral("Stop when the process that started this one ends."));
    parser.addOptions({stateDirOption, passwordFileOption, addressOption, anchorsOption, serversOption,
                       clientSettingsOption, parentOption});
    // Handles --help and unknown options itself and ends the process for them, so the code below
    // sees only known options.
    parser.process(app);

    if (parser.isSet(parentOption)) {
        // The death signal covers only a parent that ends after prctl(). The parent's id is
        // therefore read before and compared afterwards: if it changed, the parent is already gone
        // and no signal would come.
        const pid_t parent = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            return 0;
    }
    if (!parser.isSet(stateDirOption) || !parser.isSet(passwordFileOption))
        return fail(QStringLiteral("--state-dir and --password-file are required"));

    // Only a literal address is parsed; a host name such as localhost gives a null address and is
    // refused.
    const QHostAddress address(parser.value(addressOption));
    if (address.isNull() || !address.isLoopback())
        return fail(QStringLiteral("%1 is not a loopback address").arg(parser.value(addressOption)));
    bool numberOk = false;
    const int anchorCount = parser.value(anchorsOption).toInt(&numberOk);
    if (!numberOk || anchorCount < 1 || anchorCount > 16)
        return fail(QStringLiteral("--https-anchors takes 1 to 16"));
    // The upper limit matches the cap in loopbackServers(), which would otherwise return fewer
    // servers than asked for.
    const int serverCount = parser.value(serversOption).toInt(&numberOk);
    if (!numberOk || serverCount < 1 || serverCount > 250)
        return fail(QStringLiteral("--servers takes 1 to 250"));

    QString password;
    QString why;
    if (!readPasswordFile(parser.value(passwordFileOption), password, why))
        return fail(why);

    // Made absolute because the path of the anchor list goes into the client's settings, and the
    // client may run in another working folder.
    const QString stateDir = QDir(parser.value(stateDirOption)).absolutePath();
    VeltoTest::TestCertificateAuthority ca(QStringLiteral("Kivo Demo CA"), stateDir + QStringLiteral("/ca"));
    if (!ca.isValid())
        return fail(ca.errorString());
    // Without search permission on this folder other users cannot reach what lies below it,
    // whatever the modes of the files.
    QFile::setPermissions(stateDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Issued for localhost and for the address, because the anchors below name the service in both
    // ways and a client checks the name it connected to.
    const VeltoTest::IssuedCertificate certificate =
        ca.issue(QStringLiteral("service"), QStringLiteral("localhost"), {QStringLiteral("localhost")},
                 {address.toString()});
    if (certificate.isNull())
        return fail(ca.errorString());
    const QByteArray sshKey = ca.makeRsaKey(QStringLiteral("server-ssh"));
    if (sshKey.isEmpty())
        return fail(ca.errorString());

    VeltoTest::FakeWebService service;
    VeltoTest::FakeAccount account;
    account.username = QStringLiteral(VELTO_DEMO_SERVICE_USER);
    account.password = password;
    service.addAccount(account);
    // All servers in the list share this CA certificate and the one SSH key.
    service.setServerList(VeltoTest::serverListJson(
        VeltoTest::loopbackServers(serverCount, ca.certificatePem(), sshKey)));

    // Ties each anchor to its CA entry in the anchor list, so both places must use the same name.
    const QString caName = QStringLiteral("kivo-demo-ca");
    QList<VeltoTest::VmsAnchor> anchors;
    for (int i = 0; i < anchorCount; ++i) {
        // Port 0 lets the system choose, so the anchor list can only be written once all listeners
        // are bound.
        const quint16 port = service.listenHttps(certificate, 0, address);
        if (port == 0)
            return fail(service.errorString());
        VeltoTest::VmsAnchor anchor;
        // Every other anchor by name, so that both kinds of anchor are in use.
        anchor.hostName = (i % 2 == 1 && address == QHostAddress(QHostAddress::LocalHost))
            ? QStringLiteral("localhost") : address.toString();
        anchor.port = port;
        anchor.certificateAuthorityName = caName;
        anchors.append(anchor);
    }

    const QString vmsPath = stateDir + QStringLiteral("/vms.xml");
    if (!VeltoTest::VmsFileWriter::write(vmsPath, {{caName, ca.certificatePem()}}, anchors))
        return fail(QStringLiteral("cannot write %1").arg(vmsPath));

    if (parser.isSet(clientSettingsOption)) {
        const QString settingsPath = parser.value(clientSettingsOption);
        QDir().mkpath(QFileInfo(settingsPath).absolutePath());
        // Opens the existing file if there is one, so the client's other settings are kept and
        // only VmsFilePath changes.
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(QStringLiteral("VmsFilePath"), vmsPath);
        // Forces the write now; otherwise status() could not yet tell of a failure.
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return fail(QStringLiteral("cannot write %1").arg(settingsPath));
    }

    // Connections are handled only once the event loop runs, so no request is missed by connecting
    // this late.
    QObject::connect(&service, &VeltoTest::FakeWebService::requestReceived, &service,
                     [](const VeltoTest::FakeWebRequest &r) {
                         // The path only: the login's query holds the password.
                         QTextStream(stdout) << r.time.toString(Qt::ISODate) << ' ' << r.method << ' '
                                             << r.path << Qt::endl;
                     });

    QStringList ports;
    for (quint16 p : service.ports())
        ports << QString::number(p);
    // The ready file tells a starting script that the listeners are up.
    if (!writePrivateFile(stateDir + QStringLiteral("/ready"),
                          QStringLiteral("vms=%1\nports=%2\n").arg(vmsPath, ports.join(QLatin1Char(','))).toUtf8()))
        return fail(QStringLiteral("cannot write the ready file"));
    QTextStream(stdout) << "kivo-demo-service: listening on " << address.toString() << " ports "
                        << ports.join(QLatin1Char(',')) << ", anchor list " << vmsPath << Qt::endl;
    // Clients that connected since the listeners were bound have waited in the system's queue and
    // are served from here on.
    return app.exec();
}
