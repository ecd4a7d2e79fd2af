// Whole connections of the VPN engine with the real VPN system service and the real
// OpenVPN 2.6 on both ends: an OpenVPN server (test CA made now, user/password check) in
// one network namespace; the service, the engine and its management interface in another,
// joined by a veth pair.

#include "enginerig.h"

#include "echoserver.h"
#include "servicerunner.h"

#include "engine/veltoopenvpnmi.h"
#include "engine/veltovpn.h"
#include "engine/vpnipdetector.h"
#include "servers/serverlistmodel.h"
#include "settings/veltoopenvpnconfig.h"
#include "settings/veltosettings.h"
#include "web/webservicemanager.h"

#include "support/common/logcapture.h"
#include "support/common/testsupport.h"
#include "support/netns/netns.h"
#include "support/netns/testpki.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace QVelto;
using VeltoTest::LogCapture;

namespace {
// The two ends of the veth pair. The OpenVPN server binds to the first one, which is also the
// client namespace's default gateway and the address in both server records.
const QString serverAddress = QStringLiteral("10.198.0.1");
const QString clientAddress = QStringLiteral("10.198.0.2");
const QString tunnelServerAddress = QStringLiteral("10.8.0.1");
const QString user = QStringLiteral("engine user");
// The space in the user name and the quote in the password have to survive the quoting on the way
// to OpenVPN, because the server side compares both byte by byte with its own file. Neither may
// contain a line break, as that file holds one value per line.
const QString password = QStringLiteral("engine pass\"word");
// Both domains lead to the same OpenVPN server. Their records differ in the CA certificate, and
// that alone decides which one can connect.
const QString goodDomain = QStringLiteral("good.servers.localhost");
const QString badDomain = QStringLiteral("badca.servers.localhost");

// Gives an empty array for a file that can't be opened as well as for an empty one. startEngine()
// takes that as a failure, while openVpnClients() relies on it for processes that end while it is
// counting.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// Builds the network, the certificates, the service and the server once in initTestCase(), then
// gives each test a fresh engine through startEngine(). The static settings are set again in
// init(), and cleanup() stops a connection that a test left open, so the tests share the running
// server and service but no engine state. The tests watch the engine's state and status text, the
// captured log and the processes in the client namespace.
class TestVpnEngineRealOpenVpn : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void connectsThroughTheTunnelAndStops();
    void wrongPasswordEndsWithItsError();
    void failingServerIsLeftForTheNext();
    void abortEndsOpenVpn();

private:
    // Reports failures with QVERIFY, which returns from this function and not from its caller. It
    // is therefore the last step of initTestCase(), with nothing after it that would run on a
    // server that isn't up.
    void startServer();
    // Returns a bool because QVERIFY can't be used in a function with a result. Callers wrap the
    // call in QVERIFY, so that a failed set-up ends the test before rig_ is used.
    bool startEngine(const QString &accountPassword, const QString &selectedDomain);
    // The OpenVPN client processes in the client namespace.
    int openVpnClients() const;

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<VeltoTest::TestPki> pki_;
    std::unique_ptr<VeltoTest::NetNamespace> serverNs_;
    std::unique_ptr<VeltoTest::NetNamespace> clientNs_;
    std::unique_ptr<ServiceRunner> service_;
    std::unique_ptr<EchoServer> echo_;
    std::unique_ptr<EngineRig> rig_;
    // Comes from NetNamespace::start(). This class reads its output and does not delete it.
    QProcess *server_ = nullptr;
    // Collects everything the server has printed. Each read drains the process's buffer and may
    // end in the middle of a line, so the ready message has to be searched for in the whole text.
    QByteArray serverLog_;
    QString home_;
    // Stays 0 until startServer() has run. init() copies it into the client's settings, which
    // works because Qt Test calls initTestCase() before the first init().
    quint16 vpnPort_ = 0;
};

void TestVpnEngineRealOpenVpn::initTestCase()
{
    // Checked before anything is created: making and entering network namespaces needs root, and
    // the PKI and the server need the two programs.
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/openvpn");
    VELTO_REQUIRE_PROGRAM("/usr/bin/openssl");
    log_ = std::make_unique<LogCapture>();
    // QStandardPaths builds the application's data folder from these two names, so they are set
    // before an engine exists and keep its files apart from those of the other tests.
    QCoreApplication::setOrganizationName(QStringLiteral("VeltoTest"));
    QCoreApplication::setApplicationName(QStringLiteral("vpnengine-openvpn"));
    home_ = VeltoTest::testHome() + QStringLiteral("/engine");
    QDir(home_).removeRecursively();
    QVERIFY(QDir().mkpath(home_));
    // The folder will hold private keys and the account's password in plain text, so its mode is
    // cut to 0700 before the first of them is written.
    QVERIFY(QFile::setPermissions(home_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    pki_ = std::make_unique<VeltoTest::TestPki>(home_ + QStringLiteral("/pki"));
    QVERIFY2(pki_->create(), qPrintable(pki_->errorString()));
    // The second CA signs nothing the server uses. Its certificate goes into the bad record, where
    // it makes the check of the server's certificate fail.
    QVERIFY2(pki_->createOtherCa(), qPrintable(pki_->errorString()));

    serverNs_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("esrv"));
    clientNs_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("ecli"));
    QVERIFY2(serverNs_->create(), qPrintable(serverNs_->errorString()));
    QVERIFY2(clientNs_->create(), qPrintable(clientNs_->errorString()));
    QString error;
    QVERIFY2(VeltoTest::joinWithVeth(*serverNs_, serverAddress + "/24", *clientNs_, clientAddress + "/24", {}, {},
                                     &error),
             qPrintable(error));
    // Sends everything outside the veth network to the server side, which gives the client
    // namespace a way out while no tunnel is up.
    QVERIFY(clientNs_->run({"/usr/sbin/ip", "route", "add", "default", "via", serverAddress}));

    // The echo answers on every address of the server side, the tunnel's end included.
    {
        // A socket stays in the namespace it was created in. The block has to cover the creation
        // and listen(), and the echo goes on answering there after this process has moved to the
        // client namespace.
        VeltoTest::NamespaceScope inServer(*serverNs_);
        QVERIFY(inServer.ok());
        echo_ = std::make_unique<EchoServer>();
        QVERIFY(echo_->listen(QHostAddress::AnyIPv4, 0));
    }
    // Has to follow listen(): with port 0 the system picks the port, and it isn't known earlier.
    IpEchoRequest::setPortForTest(echo_->port());

    // The client side, this process included, lives in the client namespace.
    QVERIFY(clientNs_->enter());
    // The service is a process of its own, so the command prefix below puts it into the client
    // namespace by name. The OpenVPN it starts then runs there too, which is where
    // openVpnClients() looks for it.
    service_ = std::make_unique<ServiceRunner>();
    QVERIFY2(service_->start({"--state-dir", home_ + "/state", "--openvpn", "/usr/sbin/openvpn", "--pid-file",
                              home_ + "/service.pid"},
                             {"/usr/sbin/ip", "netns", "exec", clientNs_->name()}),
             qPrintable(service_->output()));
    startServer();
}

void TestVpnEngineRealOpenVpn::cleanupTestCase()
{
    // The order matters: the engine goes before the service it talks to, and this process leaves
    // the client namespace before that is removed. The echo's socket is closed before its
    // namespace goes.
    rig_.reset();
    service_.reset();
    VeltoTest::NetNamespace::leave();
    echo_.reset();
    clientNs_.reset();
    serverNs_.reset();
}

void TestVpnEngineRealOpenVpn::init()
{
    LogCapture::clear();
    // These settings are static members and would carry over from one test to the next. Automatic
    // server selection has to be on for failingServerIsLeftForTheNext().
    VeltoSettings::bVPNKillSwitch_ = false;
    VeltoSettings::bIPv6LeakProtection_ = false;
    VeltoSettings::bUseKivoDriver_ = false;
    VeltoSettings::bAutoServerSel_ = true;
    VeltoSettings::bAutoConnect_ = false;
    VeltoSettings::bAutoReconnect_ = false;
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::CustomConfigConnection;
    // Tun and UDP have to match "dev tun" and "proto udp" in server.conf, and the port below is
    // the one the server listens on.
    VeltoOpenVpnConfig custom(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false);
    QVERIFY(custom.trySetRemotePort(vpnPort_));
    VeltoSettings::customOvpnConfig_ = QString::fromUtf8(custom.toSettingsJson().toJson(QJsonDocument::Compact));
}

void TestVpnEngineRealOpenVpn::cleanup()
{
    // Also runs after a failed test, when the engine may still be connected or rig_ may be null.
    // Waiting for the management side to report the end keeps this OpenVPN out of the next test.
    if (rig_ && rig_->engine()->openVpnState() != VeltoOpenVpnMi::NotConnectedState) {
        rig_->engine()->stopVpnConnetion();
        QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->openVpnState(), VeltoOpenVpnMi::NotConnectedState, 20000);
    }
    rig_.reset();
}

void TestVpnEngineRealOpenVpn::startServer()
{
    // The server takes the port the client's option set allows.
    VeltoOpenVpnConfig probe(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false);
    // Takes the default port of the same option set that init() builds, so server and client agree
    // without a fixed number here.
    vpnPort_ = probe.remotePort();
    QVERIFY(vpnPort_ > 0 && vpnPort_ < 65535);

    const QString creds = home_ + "/creds";
    QFile c(creds);
    QVERIFY(c.open(QIODevice::WriteOnly));
    // With via-file, OpenVPN writes the user name and the password on one line each. This file has
    // the same layout, so a right login gives two identical files.
    c.write(user.toUtf8() + '\n' + password.toUtf8() + '\n');
    c.close();
    QVERIFY(c.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const QString check = home_ + "/check-credentials";
    QFile s(check);
    QVERIFY(s.open(QIODevice::WriteOnly));
    // OpenVPN passes the path of its temporary file as $1 and accepts the login on exit status 0.
    // cmp -s ends with 0 for equal files and 1 for different ones, and exec makes that the
    // script's own status.
    s.write("#!/bin/sh\nexec cmp -s \"$1\" '" + creds.toUtf8() + "'\n");
    s.close();
    QVERIFY(s.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const QString conf = home_ + "/server.conf";
    QFile f(conf);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("local " + serverAddress.toUtf8() + "\nport " + QByteArray::number(vpnPort_)
            + "\nproto udp\ndev tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
              "ca \"" + pki_->caCert().toUtf8() + "\"\ncert \"" + pki_->serverCert().toUtf8() + "\"\nkey \""
            + pki_->serverKey().toUtf8() + "\"\ndh none\n"
              "verify-client-cert none\nusername-as-common-name\nscript-security 2\n"
              "auth-user-pass-verify \"" + check.toUtf8() + "\" via-file\n"
              "comp-lzo\nkeepalive 10 60\nverb 3\n");
    f.close();
    server_ = serverNs_->start({"/usr/sbin/openvpn", "--config", conf});
    connect(server_, &QProcess::readyRead, this, [this] { serverLog_ += server_->readAll(); });
    // Clients may come only after this line, which OpenVPN prints when its set-up is complete. On
    // a timeout the log collected so far becomes the failure message.
    QTRY_VERIFY2_WITH_TIMEOUT(serverLog_.contains("Initialization Sequence Completed"), serverLog_.constData(), 20000);
}

// Fills a server list with a bad and a good record, starts an engine on it and selects one of the
// two. The user name is right every time; the password and the selected domain are what the tests
// vary.
bool TestVpnEngineRealOpenVpn::startEngine(const QString &accountPassword, const QString &selectedDomain)
{
    VeltoTest::FakeServer bad;
    bad.domain = badDomain;
    bad.countryCode = QStringLiteral("de");
    bad.name = QStringLiteral("Wrong CA");
    bad.listenIpPool = QStringList{serverAddress};
    bad.caPem = readAll(pki_->otherCaCert());
    bad.sshUserName = QStringLiteral("tunnel");
    bad.sshKeyPem = EngineRig::keyPem();
    // Copied after the bad record is filled, so address, country and SSH data are the same in
    // both. A different outcome can then come only from the CA.
    VeltoTest::FakeServer good = bad;
    good.domain = goodDomain;
    good.name = QStringLiteral("Good");
    good.caPem = readAll(pki_->caCert());
    if (bad.caPem.isEmpty() || good.caPem.isEmpty())
        return false;

    EngineRig::Options options;
    options.servicePort = service_->port();
    options.tunnelAnchorAddress = tunnelServerAddress;
    options.userName = user;
    options.password = accountPassword;
    rig_ = std::make_unique<EngineRig>();
    if (!rig_->setUp({bad, good}, options)) {
        qWarning().noquote() << rig_->errorString();
        return false;
    }
    // Selection goes by the row in the model, so the domain is looked up first; a negative row
    // means the list doesn't have it.
    const int row = rig_->rowOf(selectedDomain);
    if (row < 0)
        return false;
    rig_->model()->selectNewServerWithRow(row);
    return true;
}

void TestVpnEngineRealOpenVpn::connectsThroughTheTunnelAndStops()
{
    QVERIFY(startEngine(password, goodDomain));
    // A start counts only while the engine sleeps, so each test waits for the disconnected state
    // before it calls startVpnConnection().
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    QSignalSpy vpnIp(rig_->engine(), &VeltoVpn::vpnInternetIpUpdated);

    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->state(), VeltoTypes::ConnectedConnectionState, 60000);
    QCOMPARE(rig_->engine()->statusString(), QStringLiteral("Connected"));
    QVERIFY(rig_->engine()->tunnelIp().startsWith(QStringLiteral("10.8.0.")));
    QCOMPARE(rig_->web()->networkStatus(), WebServiceManager::TunnelNetworkStatus);

    // The echo on the far end of the tunnel sees the tunnel address.
    QTRY_COMPARE_WITH_TIMEOUT(vpnIp.count(), 1, 20000);
    QCOMPARE(rig_->engine()->vpnInternetIp(), rig_->engine()->tunnelIp());
    for (const QString &m : LogCapture::messages())
        QVERIFY2(!m.contains(password), qPrintable(m));

    rig_->engine()->stopVpnConnetion();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState, 20000);
    QCOMPARE(rig_->engine()->statusString(), QStringLiteral("Disconnected"));
    QCOMPARE(rig_->engine()->vpnInternetIp(), QString());
    QCOMPARE(rig_->web()->networkStatus(), WebServiceManager::DirectNetworkStatus);
    qInfo().noquote() << "Statuses:" << rig_->statusTrail();
}

void TestVpnEngineRealOpenVpn::wrongPasswordEndsWithItsError()
{
    // The server and its CA are the good ones, so TLS succeeds and the login is refused by the
    // check script.
    QVERIFY(startEngine(QStringLiteral("not the password"), goodDomain));
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection();
    // Waits for the text and not for the state: the engine is already disconnected before the
    // start, so a wait for that state could pass at once.
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Disconnected (Connection Failed)"),
                              60000);
    QVERIFY(LogCapture::contains(QStringLiteral(">PASSWORD:Verification Failed: 'Auth'")));
    QVERIFY(rig_->statuses().contains(QStringLiteral("Authenticating")));
    QVERIFY(!rig_->statuses().contains(QStringLiteral("Connected")));
    qInfo().noquote() << "Statuses:" << rig_->statusTrail();
}

void TestVpnEngineRealOpenVpn::failingServerIsLeftForTheNext()
{
    // The handshake fails because the other CA did not sign the server's certificate. The engine
    // then has to move to the one record left, and the longer timeout covers both attempts and the
    // switch.
    QVERIFY(startEngine(password, badDomain));
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->state(), VeltoTypes::ConnectedConnectionState, 120000);
    QVERIFY2(rig_->statuses().contains(QStringLiteral("Switching Server")), qPrintable(rig_->statusTrail()));
    // The switch changes the selection in the model itself, not just the address that is dialled.
    QCOMPARE(rig_->model()->selectedServerDomainIndex().data().toString(), goodDomain);
    QVERIFY(LogCapture::contains(QStringLiteral("Selection server:")));
    qInfo().noquote() << "Statuses:" << rig_->statusTrail();
}

int TestVpnEngineRealOpenVpn::openVpnClients() const
{
    int count = 0;
    // The kernel ends comm with a line feed, hence the trim. The server's own OpenVPN lives in the
    // other namespace and isn't counted.
    for (qint64 pid : clientNs_->pids()) {
        if (readAll(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "openvpn")
            ++count;
    }
    return count;
}

void TestVpnEngineRealOpenVpn::abortEndsOpenVpn()
{
    QVERIFY(startEngine(password, goodDomain));
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    // The OpenVPN of an earlier test may still be on its way out; counting from zero makes the 1
    // below belong to this attempt.
    QTRY_COMPARE_WITH_TIMEOUT(openVpnClients(), 0, 20000);
    rig_->engine()->startVpnConnection();
    // Looks through all statuses so far, so a short "Connecting" isn't missed. By then OpenVPN has
    // left its hold, and the abort meets a process at work.
    QTRY_VERIFY_WITH_TIMEOUT(rig_->statuses().contains(QStringLiteral("Connecting")), 30000);
    QCOMPARE(openVpnClients(), 1);
    rig_->engine()->abortVpnConnection();
    // Checked with no event loop in between: the abort announces itself inside the call, and the
    // rest follows later.
    QCOMPARE(rig_->engine()->statusString(), QStringLiteral("Aborting"));
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Disconnected"), 10000);
    // An aborted attempt leaves no OpenVPN behind.
    QTRY_COMPARE_WITH_TIMEOUT(openVpnClients(), 0, 20000);
}

QTEST_GUILESS_MAIN(TestVpnEngineRealOpenVpn)
#include "tst_vpnengine_realopenvpn.moc"
