// The tunnel connection of the VPN engine through the real OpenSSH server: the tunnel
// first, OpenVPN (scripted) through its local port, and the tunnel made again when OpenVPN
// reconnects, also when the SSH server is away for a while. Everything runs in a network
// namespace of the test, where the SSH server has the SSH port of the server records.

#include "enginerig.h"

#include "engine/veltoopenvpnmi.h"
#include "engine/veltovpn.h"
#include "engine/vpnipdetector.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"

#include "support/common/logcapture.h"
#include "support/common/testsupport.h"
#include "support/netns/netns.h"
#include "support/sshd/sshdserver.h"

#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using namespace QVelto;
using VeltoTest::LogCapture;

namespace {
// One of the two SSH ports the SSH transport allows.
constexpr quint16 sshPort = 2222;

QStringList operator+(const QStringList &a, const QString &b)
{
    QStringList r = a;
    r << b;
    return r;
}
} // namespace

class TestVpnEngineSshTunnel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void connectsThroughTheTunnelAndRemakesIt_data();
    void connectsThroughTheTunnelAndRemakesIt();

private:
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<VeltoTest::NetNamespace> ns_;
    std::unique_ptr<VeltoTest::SshdServer> sshd_;
    std::unique_ptr<EngineRig> rig_;
};

void TestVpnEngineSshTunnel::initTestCase()
{
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/sshd");
    log_ = std::make_unique<LogCapture>();
    QCoreApplication::setOrganizationName(QStringLiteral("VeltoTest"));
    QCoreApplication::setApplicationName(QStringLiteral("vpnengine-ssh"));
    ns_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("essh"));
    QVERIFY2(ns_->create(), qPrintable(ns_->errorString()));
    QVERIFY(ns_->enter());
    // The VPN address echo is a closed port here.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    IpEchoRequest::setPortForTest(probe.serverPort());
    // A host key trusted in an earlier run belongs to an earlier server.
    QFile::remove(QStandardPaths::writableLocation(QStandardPaths::DataLocation) + QStringLiteral("/ssh_known_hosts"));
    // One server, one host key for the whole run: the client trusts it from its first visit.
    sshd_ = std::make_unique<VeltoTest::SshdServer>();
}

void TestVpnEngineSshTunnel::cleanupTestCase()
{
    rig_.reset();
    sshd_.reset();
    VeltoTest::NetNamespace::leave();
    ns_.reset();
}

void TestVpnEngineSshTunnel::init()
{
    LogCapture::clear();
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::SshConfigConnection;
    VeltoSettings::sshOvpnConfig_ = QStringLiteral("{\"port\": %1, \"transport\": \"ssh\"}").arg(sshPort);
    VeltoSettings::bAutoServerSel_ = false;
    VeltoSettings::bAutoConnect_ = false;
    VeltoSettings::bThrottlingProtection_ = false;
    if (!sshd_->isRunning())
        QVERIFY2(sshd_->start(sshPort), qPrintable(sshd_->errorString()));
}

void TestVpnEngineSshTunnel::cleanup()
{
    rig_.reset();
}

void TestVpnEngineSshTunnel::connectsThroughTheTunnelAndRemakesIt_data()
{
    QTest::addColumn<bool>("sshdAwayForAWhile");
    QTest::newRow("tunnel made again at once") << false;
    QTest::newRow("tunnel retried until the server is back") << true;
}

void TestVpnEngineSshTunnel::connectsThroughTheTunnelAndRemakesIt()
{
    QFETCH(bool, sshdAwayForAWhile);

    QFile key(sshd_->userKeyPath());
    QVERIFY(key.open(QIODevice::ReadOnly));
    VeltoTest::FakeServer server = EngineRig::server(1);
    server.listenIpPool = QStringList{QStringLiteral("127.0.0.1")};
    server.sshUserName = sshd_->userName();
    server.sshKeyPem = key.readAll(); // OpenSSH writes its keys with bare LF line ends

    rig_ = std::make_unique<EngineRig>();
    QVERIFY2(rig_->setUp({server}), qPrintable(rig_->errorString()));
    rig_->model()->selectNewServerWithRow(rig_->rowOf(server.domain));
    // OpenVPN connects, and loses its connection when the test says so; it then holds
    // until the engine has the tunnel up again.
    const QStringList script = ScriptedOpenVpn::udpSuccess() + QStringLiteral("pause")
                               + QStringLiteral(">STATE:5,RECONNECTING,ping-restart,,,,,")
                               + QStringLiteral(">HOLD:Waiting for hold release:0") + QStringLiteral("? hold release")
                               + QStringLiteral(">STATE:6,WAIT,,,,,,") + QStringLiteral(">STATE:7,AUTH,,,,,,")
                               + QStringLiteral(">STATE:8,ASSIGN_IP,,10.8.0.2,,,,")
                               + QStringLiteral(">STATE:9,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,1194,,");
    rig_->setScripts({script});
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);

    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->state(), VeltoTypes::ConnectedConnectionState, 30000);
    QVERIFY2(rig_->statuses().contains(QStringLiteral("Establishing SSH Connection")), qPrintable(rig_->statusTrail()));
    // OpenVPN goes to the tunnel's local end.
    const QString remote = RecordingService::remoteOf(rig_->service().starts().first());
    QVERIFY2(remote.startsWith(QStringLiteral("127.0.0.1 ")), qPrintable(remote));
    QVERIFY2(remote != QStringLiteral("127.0.0.1 %1").arg(sshPort), qPrintable(remote));

    ScriptedOpenVpn *openVpn = rig_->openVpn(0);
    QVERIFY(openVpn && openVpn->paused());
    const int announced = rig_->statuses().size();
    if (sshdAwayForAWhile)
        sshd_->kill();
    openVpn->resume();
    QStringList expected{"Reconnecting", "SSH Reconnecting"};
    if (sshdAwayForAWhile) {
        // Retried every 2000 ms while the server is away.
        QTRY_VERIFY_WITH_TIMEOUT(rig_->statuses().mid(announced).count(QStringLiteral("SSH Wait")) >= 2, 15000);
        QVERIFY2(sshd_->start(sshPort), qPrintable(sshd_->errorString()));
        expected << "SSH Wait" << "SSH Reconnecting" << "SSH Wait" << "SSH Reconnecting";
    }
    expected << "Connecting" << "Authenticating" << "Connected";
    QTRY_VERIFY_WITH_TIMEOUT(openVpn->finished(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Connected"), 10000);
    const QStringList trail = rig_->statuses().mid(announced);
    QVERIFY2([&] {
        int at = 0;
        for (const QString &text : expected) {
            at = trail.indexOf(text, at);
            if (at < 0)
                return false;
            ++at;
        }
        return true;
    }(), qPrintable(trail.join(QStringLiteral(" | "))));
    // One OpenVPN the whole time: the tunnel is made again under it.
    QCOMPARE(rig_->startCount(), 1);
}

QTEST_GUILESS_MAIN(TestVpnEngineSshTunnel)
#include "tst_vpnengine_sshtunnel.moc"
