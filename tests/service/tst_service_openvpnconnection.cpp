// A whole VPN connection with the real OpenVPN 2.6 on both ends: an OpenVPN server (with a
// test CA made at test time and a user/password check script) in one network namespace,
// and the service, the client's link, its management interface and its IP detector in
// another, joined by a veth pair.

#include "echoserver.h"
#include "servicerunner.h"

#include "engine/veltoopenvpnmi.h"
#include "engine/vpnipdetector.h"
#include "engine/vpnsrvcontroller.h"
#include "settings/veltoopenvpnconfig.h"
#include "settings/veltosettings.h"
#include "web/webserviceconfig.h"

#include "../engine_mi/mipeer.h"
#include "support/common/testsupport.h"
#include "support/netns/netns.h"
#include "support/netns/testpki.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using QVelto::VeltoOpenVpnConfig;
using QVelto::VeltoOpenVpnMi;

namespace {
// Runs real VPN sessions against one OpenVPN server that initTestCase() sets up together with the
// service, the management interface and the link. A test sets the credentials, has startClient()
// send the start command, and then follows the states that the stateChanged handler collects in
// seen_. That handler also releases OpenVPN from its hold, so a session moves on without help from
// the test. The tests share all of these objects, so each one ends in NotConnectedState before the
// next begins, and init() empties the state list and the log so that no check matches an earlier
// session.
const QString serverAddress = QStringLiteral("10.199.0.1");
const QString clientAddress = QStringLiteral("10.199.0.2");
const QString tunnelServerAddress = QStringLiteral("10.8.0.1");
const QString user = QStringLiteral("test user");
// The quote, the backslash and the space would break a careless quoting on the management link;
// the server compares the password byte for byte.
const QString password = QStringLiteral("pa\"ss\\word 1");
} // namespace

class TestServiceOpenVpnConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void connectsAndStops();
    void wrongPasswordFailsAuthentication();
    void wrongCaFailsTls();

private:
    void startServer();
    // Sends "start" for a configuration with the given CA through the link.
    void startClient(const QString &ca);
    void stopClient();
    QString statesSeen() const;

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<VeltoTest::TestPki> pki_;
    std::unique_ptr<VeltoTest::NetNamespace> serverNs_;
    std::unique_ptr<VeltoTest::NetNamespace> clientNs_;
    std::unique_ptr<ServiceRunner> service_;
    std::unique_ptr<VeltoOpenVpnMi> mi_;
    std::unique_ptr<QVelto::VpnSrvController> link_;
    std::unique_ptr<EchoServer> echo_;
    QProcess *server_ = nullptr;
    QByteArray serverLog_;
    QString home_;
    // Chosen in startServer() and read by startClient(), so the server has to be started first.
    quint16 vpnPort_ = 0;
    // Each state reported since init(), in order. It keeps the short-lived ones, such as
    // AuthState, that polling mi_->state() could miss.
    QList<VeltoOpenVpnMi::OpenVpnState> seen_;
};

void TestServiceOpenVpnConnection::initTestCase()
{
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/openvpn");
    VELTO_REQUIRE_PROGRAM("/usr/bin/openssl");
    log_ = std::make_unique<LogCapture>();
    home_ = VeltoTest::testHome() + QStringLiteral("/connection");
    QDir(home_).removeRecursively();
    QVERIFY(QDir().mkpath(home_));
    // The password file and the server's private key are used from this directory, so only the
    // owner may enter it.
    QVERIFY(QFile::setPermissions(home_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    pki_ = std::make_unique<VeltoTest::TestPki>(home_ + QStringLiteral("/pki"));
    QVERIFY2(pki_->create(), qPrintable(pki_->errorString()));
    // A second CA that did not sign the server's certificate, for wrongCaFailsTls().
    QVERIFY2(pki_->createOtherCa(), qPrintable(pki_->errorString()));

    serverNs_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("srv"));
    clientNs_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("cli"));
    QVERIFY2(serverNs_->create(), qPrintable(serverNs_->errorString()));
    QVERIFY2(clientNs_->create(), qPrintable(clientNs_->errorString()));
    QString error;
    QVERIFY2(VeltoTest::joinWithVeth(*serverNs_, serverAddress + "/24", *clientNs_, clientAddress + "/24", {}, {}, &error),
             qPrintable(error));
    // Without a default route the client namespace would reach only its own /24 before the tunnel
    // is up.
    QVERIFY(clientNs_->run({"/usr/sbin/ip", "route", "add", "default", "via", serverAddress}));

    // The echo listens on every address of the server side, the tunnel's included.
    {
        VeltoTest::NamespaceScope inServer(*serverNs_);
        QVERIFY(inServer.ok());
        echo_ = std::make_unique<EchoServer>();
        QVERIFY(echo_->listen(QHostAddress::AnyIPv4, 0));
    }

    // The rest of the client side lives in the client namespace.
    QVERIFY(clientNs_->enter());
    // Made after enter(), because its listening socket has to be in the namespace where the
    // service starts OpenVPN.
    mi_ = std::make_unique<VeltoOpenVpnMi>();
    QVERIFY(mi_->managementPort() != 0);
    connect(mi_.get(), &VeltoOpenVpnMi::stateChanged, this, [this] {
        seen_.append(mi_->state());
        // OpenVPN waits in the hold state until it is released over the management link, so
        // without this no session would get any further.
        if (mi_->state() == VeltoOpenVpnMi::HoldState)
            mi_->releaseOpenVpn();
    });

    service_ = std::make_unique<ServiceRunner>();
    QVERIFY2(service_->start({"--state-dir", home_ + "/state", "--openvpn", "/usr/sbin/openvpn", "--pid-file",
                              home_ + "/service.pid"},
                             {"/usr/sbin/ip", "netns", "exec", clientNs_->name()}),
             qPrintable(service_->output()));

    // Set before the link is made: a new VpnSrvController queues a setup_kill_switch command with
    // the settings of that moment.
    QVelto::VeltoSettings::bVPNKillSwitch_ = false;
    QVelto::VeltoSettings::bIPv6LeakProtection_ = false;
    QVelto::VeltoSettings::bUseKivoDriver_ = false;
    link_ = std::make_unique<QVelto::VpnSrvController>(QString::number(service_->port()));

    // The tunnel's end on the server side is where the IP echo is asked.
    QVelto::WebServiceConfig::Overrides overrides;
    overrides.tunnelAnchorAddress = tunnelServerAddress;
    QVelto::WebServiceConfig::setOverrides(overrides);
    // The system picked the echo's port, so the detector's request has to be pointed at it.
    QVelto::IpEchoRequest::setPortForTest(echo_->port());

    startServer();
}

void TestServiceOpenVpnConnection::cleanupTestCase()
{
    // The client side goes first, then the service; the thread leaves the client namespace before
    // both namespaces are removed.
    link_.reset();
    mi_.reset();
    service_.reset();
    VeltoTest::NetNamespace::leave();
    echo_.reset();
    clientNs_.reset();
    serverNs_.reset();
}

void TestServiceOpenVpnConnection::init()
{
    seen_.clear();
    LogCapture::clear();
}

void TestServiceOpenVpnConnection::startServer()
{
    // The client's port is drawn from its option set; the server follows it.
    VeltoOpenVpnConfig probe(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false);
    vpnPort_ = probe.remotePort();
    QVERIFY(vpnPort_ > 0 && vpnPort_ < 65535);

    const QString creds = home_ + "/creds";
    QFile c(creds);
    QVERIFY(c.open(QIODevice::WriteOnly));
    // The same layout OpenVPN uses for the file it hands to the check script, user name and
    // password on a line each, so a plain file comparison is enough.
    c.write(user.toUtf8() + '\n' + password.toUtf8() + '\n');
    c.close();
    QVERIFY(c.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const QString check = home_ + "/check-credentials";
    QFile s(check);
    QVERIFY(s.open(QIODevice::WriteOnly));
    // The exit status of cmp becomes that of the script: 0 for equal files lets the client in,
    // anything else refuses it. The path stands in single quotes and so must not contain one.
    s.write("#!/bin/sh\n# OpenVPN hands over a file with the user name and the password, one a line.\n"
            "exec cmp -s \"$1\" '" + creds.toUtf8() + "'\n");
    s.close();
    QVERIFY(s.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const QString conf = home_ + "/server.conf";
    QFile f(conf);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The server asks for no client certificate, so the user name and password are all that
    // identifies a client. OpenVPN runs the check script only with script-security 2 or higher.
    f.write("local " + serverAddress.toUtf8() + "\nport " + QByteArray::number(vpnPort_) + "\nproto udp\ndev tun\n"
            "topology subnet\nserver 10.8.0.0 255.255.255.0\n"
            "ca \"" + pki_->caCert().toUtf8() + "\"\ncert \"" + pki_->serverCert().toUtf8() + "\"\nkey \""
            + pki_->serverKey().toUtf8() + "\"\ndh none\n"
            "verify-client-cert none\nusername-as-common-name\nscript-security 2\n"
            "auth-user-pass-verify \"" + check.toUtf8() + "\" via-file\n"
            "comp-lzo\nkeepalive 10 60\nverb 3\n");
    f.close();
    server_ = serverNs_->start({"/usr/sbin/openvpn", "--config", conf});
    // The wait below keeps the event loop running, so this handler fills serverLog_ meanwhile; if
    // the server does not come up in 20 seconds, the log is the failure message.
    connect(server_, &QProcess::readyRead, this, [this] { serverLog_ += server_->readAll(); });
    QTRY_VERIFY2_WITH_TIMEOUT(serverLog_.contains("Initialization Sequence Completed"), serverLog_.constData(), 20000);
}

void TestServiceOpenVpnConnection::startClient(const QString &ca)
{
    VeltoOpenVpnConfig config(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false);
    // This configuration may have drawn another port than the probe in startServer() did, so it is
    // set to the one the server listens on.
    QVERIFY(config.trySetRemotePort(vpnPort_));
    config.setRemoteHost(serverAddress);
    config.setManagementPort(mi_->managementPort());
    config.setCaFilePath(ca);
    config.setAutoReconnectEnabled(true);
    // Comes before startVpn(), since OpenVPN may report on the management port at any moment after
    // that.
    mi_->setOpenVpnExpected(true);
    link_->startVpn(config);
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains("Response from VPN system service: {\"ok\":true}"), 15000);
}

void TestServiceOpenVpnConnection::stopClient()
{
    // The stop goes over the management link straight to OpenVPN; the service gets no command for
    // it.
    mi_->sendTerminateSignalToOpenVpn();
    QTRY_COMPARE_WITH_TIMEOUT(mi_->state(), VeltoOpenVpnMi::NotConnectedState, 20000);
}

QString TestServiceOpenVpnConnection::statesSeen() const
{
    QStringList names;
    for (auto s : seen_)
        names << QString::fromLatin1(QMetaEnum::fromType<VeltoOpenVpnMi::OpenVpnState>().valueToKey(s));
    return names.join(QLatin1Char(' '));
}

void TestServiceOpenVpnConnection::connectsAndStops()
{
    mi_->setAuthUserName(user);
    mi_->setAuthPassword(password);
    startClient(pki_->caCert());
    QTRY_COMPARE_WITH_TIMEOUT(mi_->state(), VeltoOpenVpnMi::ConnectedState, 60000);
    qInfo().noquote() << "States until connected:" << statesSeen();
    QVERIFY(mi_->tunnelIp().startsWith(QStringLiteral("10.8.0.")));
    QCOMPARE(mi_->exitReason(), VeltoOpenVpnMi::UnknownReason);
    QVERIFY(seen_.contains(VeltoOpenVpnMi::AuthState));
    // The password went over the management link only.
    for (const QString &m : LogCapture::messages())
        QVERIFY2(!m.contains(password), qPrintable(m));

    // The IP echo on the far end of the tunnel sees the tunnel address.
    QVelto::VpnIpDetector detector;
    QSignalSpy detected(&detector, &QVelto::VpnIpDetector::vpnIpDetected);
    detector.detect();
    QVERIFY(detected.wait(20000));
    QCOMPARE(detector.detectedIp(), mi_->tunnelIp());
    QCOMPARE(echo_->requestLines.last(), QStringLiteral("GET /api/ip_echo/ HTTP/1.1"));

    stopClient();
    QVERIFY(seen_.contains(VeltoOpenVpnMi::ExitingState));
    // The reason was still unknown while connected; the terminate signal sets it, and the tunnel
    // address is cleared with the end of the session.
    QCOMPARE(mi_->exitReason(), VeltoOpenVpnMi::UserCommandReason);
    QCOMPARE(mi_->tunnelIp(), QString());
    qInfo().noquote() << "States of the whole run:" << statesSeen();
}

void TestServiceOpenVpnConnection::wrongPasswordFailsAuthentication()
{
    mi_->setAuthUserName(user);
    mi_->setAuthPassword(QStringLiteral("not the password"));
    // The user name and the CA are right, so the refusal can only come from the password
    // comparison on the server.
    startClient(pki_->caCert());
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(">PASSWORD:Verification Failed: 'Auth'"), 60000);
    // Without auth-retry OpenVPN 2.6 gives up on a refused password; it reports GET_CONFIG
    // and then EXITING with "exit-with-notification", which reads as a requested stop.
    QTRY_COMPARE_WITH_TIMEOUT(mi_->state(), VeltoOpenVpnMi::NotConnectedState, 30000);
    QVERIFY(LogCapture::contains(",EXITING,exit-with-notification"));
    QVERIFY(seen_.contains(VeltoOpenVpnMi::ExitingState));
    QVERIFY(!seen_.contains(VeltoOpenVpnMi::ConnectedState));
    QCOMPARE(mi_->exitReason(), VeltoOpenVpnMi::UserCommandReason);
    qInfo().noquote() << "States with a wrong password:" << statesSeen();
}

void TestServiceOpenVpnConnection::wrongCaFailsTls()
{
    mi_->setAuthUserName(user);
    mi_->setAuthPassword(password);
    // The credentials are right, so the CA is the only cause of failure: the client cannot verify
    // the server's certificate with it.
    startClient(pki_->otherCaCert());
    // With auto-reconnect on, OpenVPN tries again after a TLS error instead of exiting, so the
    // test waits for the reconnect and not for the end.
    QTRY_VERIFY_WITH_TIMEOUT(seen_.contains(VeltoOpenVpnMi::ReconnectingState), 60000);
    QVERIFY(LogCapture::contains(",RECONNECTING,tls-error"));
    // Read before stopClient(), whose terminate signal is itself a source of an exit reason.
    QCOMPARE(mi_->exitReason(), VeltoOpenVpnMi::TlsErrorReason);
    QVERIFY(!seen_.contains(VeltoOpenVpnMi::ConnectedState));
    qInfo().noquote() << "States with a wrong CA:" << statesSeen();
    // OpenVPN would otherwise go on retrying after the test.
    stopClient();
}

QTEST_GUILESS_MAIN(TestServiceOpenVpnConnection)
#include "tst_service_openvpnconnection.moc"
