// The directive list of every preset, option set and transport, checked and written out by
// the VPN system service's own classes, is taken by the real OpenVPN 2.6: inside a private
// network namespace OpenVPN parses the file, connects to the management port the test
// listens on, holds with ">HOLD:", and ends on "signal SIGTERM".

#include "directivevalidator.h"
#include "statefolder.h"
#include "vpnservice.h"

#include "platform/osinfo.h"
#include "settings/veltoopenvpnconfig.h"

#include "support/common/testsupport.h"
#include "support/netns/netns.h"
#include "support/netns/testpki.h"

#include <QDir>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using QVelto::VeltoOpenVpnConfig;
using Config = VeltoOpenVpnConfig;

namespace {

const QString kOpenVpn = QStringLiteral("/usr/sbin/openvpn");

// How long OpenVPN may take to parse its file and dial the management port, and to end.
constexpr int kStepTimeoutMs = 20000;

} // namespace

class OpenVpnConfigRealOpenVpnTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void openVpnTakesTheList_data();
    void openVpnTakesTheList();

private:
    QVariantList listOf(Config config, bool autoReconnect) const;
    QByteArray processOutput() const;

    std::unique_ptr<VeltoTest::TestPki> pki_;
    std::unique_ptr<VeltoTest::NetNamespace> ns_;
    std::unique_ptr<QTcpServer> management_;
    std::unique_ptr<VeltoService::StateFolder> state_;
    QPointer<QProcess> openvpn_;
    QString home_;
};

void OpenVpnConfigRealOpenVpnTest::initTestCase()
{
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/openvpn");
    VELTO_REQUIRE_PROGRAM("/usr/bin/openssl");

    home_ = VeltoTest::testHome() + QStringLiteral("/real-openvpn");
    QDir(home_).removeRecursively();
    pki_ = std::make_unique<VeltoTest::TestPki>(home_ + QStringLiteral("/pki"));
    QVERIFY2(pki_->create(), qPrintable(pki_->errorString()));
    state_ = std::make_unique<VeltoService::StateFolder>(home_ + QStringLiteral("/state"));
    QVERIFY2(state_->prepare(), qPrintable(state_->errorString()));

    ns_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("ovcfg"));
    QVERIFY2(ns_->create(), qPrintable(ns_->errorString()));
    // From here on the management port and OpenVPN live in the namespace.
    QVERIFY(ns_->enter());
    management_ = std::make_unique<QTcpServer>();
    QVERIFY(management_->listen(QHostAddress::LocalHost, 0));
}

void OpenVpnConfigRealOpenVpnTest::cleanupTestCase()
{
    management_.reset();
    VeltoTest::NetNamespace::leave();
    ns_.reset();
}

void OpenVpnConfigRealOpenVpnTest::cleanup()
{
    VeltoPlatform::OsInfo::reset();
    // Only the OpenVPN of this row: the test process itself is inside the namespace, so
    // the namespace's killAll() would end it too (the destructor runs after leaving).
    if (openvpn_) {
        if (openvpn_->state() != QProcess::NotRunning) {
            openvpn_->terminate();
            if (!openvpn_->waitForFinished(kStepTimeoutMs))
                openvpn_->kill();
            openvpn_->waitForFinished(kStepTimeoutMs);
        }
        delete openvpn_;
    }
}

// The list as the VPN engine fills it in before a start: the server address, the tunnel's
// servers kept outside it, the CA file and the management port. Every address is on
// loopback; OpenVPN never gets past its hold, so nothing is dialled.
QVariantList OpenVpnConfigRealOpenVpnTest::listOf(Config config, bool autoReconnect) const
{
    config.setManagementPort(management_ ? management_->serverPort() : 0);
    config.setCaFilePath(pki_ ? pki_->caCert() : QString());
    config.setAutoReconnectEnabled(autoReconnect);
    config.setRemoteHost(QStringLiteral("127.0.0.2"));
    if (config.transport() != Config::NoTransport) {
        config.setNetGateWayHosts({QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")});
        config.setTransportLocalPort(7555);
    }
    return config.toVariantList();
}

QByteArray OpenVpnConfigRealOpenVpnTest::processOutput() const
{
    return openvpn_ ? openvpn_->readAll() : QByteArray();
}

void OpenVpnConfigRealOpenVpnTest::openVpnTakesTheList_data()
{
    QTest::addColumn<QVariantList>("list");
    QTest::addColumn<QStringList>("expectedLines"); // directives that must reach the file

    if (!management_ || !pki_)
        QSKIP("no namespace");

    for (int preset = Config::Https443TcpConfig; preset <= Config::Http8080TcpConfig; ++preset) {
        const Config c(static_cast<Config::CommonConfigurationType>(preset));
        QTest::addRow("preset %d: %s", preset, qPrintable(Config::commonConfigurationTypeToString(c.commonConf())))
            << listOf(c, true) << QStringList{QStringLiteral("dev ") + (c.driverType() == Config::TapDriver ? "tap" : "tun")};
    }
    QTest::newRow("preset 0, auto-reconnect off")
        << listOf(Config(Config::Https443TcpConfig), false) << QStringList{QStringLiteral("remap-usr1 SIGTERM")};

    // Every option set that has a port table.
    for (const Config::OptionSet &set : Config::optionSetPortMap_.keys()) {
        const Config c(set.driver, set.proto, set.strongEncryption);
        QTest::addRow("custom %s %s%s", set.driver == Config::TapDriver ? "tap" : "tun",
                      set.proto == Config::TcpProtocol ? "tcp" : "udp", set.strongEncryption ? " strong" : "")
            << listOf(c, true) << QStringList();
    }

    QTest::newRow("ssh transport") << listOf(Config(Config::SshTransport), true)
                                   << QStringList{QStringLiteral("remote 127.0.0.1 7555 tcp"),
                                                  QStringLiteral("route 127.0.0.2 255.255.255.255 net_gateway"),
                                                  QStringLiteral("route 127.0.0.3 255.255.255.255 net_gateway")};
    QTest::newRow("murk transport over udp") << listOf(Config(Config::MurkTransport), false)
                                             << QStringList{QStringLiteral("remote 127.0.0.1 7555 udp"),
                                                            QStringLiteral("fragment 1400")};
    Config murkTcp(Config::MurkTransport);
    murkTcp.setMurkViaTcp(true);
    QTest::newRow("murk transport via tcp") << listOf(murkTcp, true)
                                            << QStringList{QStringLiteral("remote 127.0.0.1 7555 udp")};

    Config routed(Config::Qtn78292UdpConfig);
    routed.setOnlyTunnelIp(QStringLiteral("10.0.0.1"));
    routed.setRouteNoexecEnabled(true);
    QTest::newRow("only-tunnel route and route-noexec")
        << listOf(routed, true)
        << QStringList{QStringLiteral("route-noexec"), QStringLiteral("route 10.0.0.1 255.255.255.255 vpn_gateway")};

    // Windows 7 asks for bigger UDP socket buffers.
    VeltoPlatform::OsInfo::overrideWindowsVersion(VeltoPlatform::WindowsVersion{6, 1, 0});
    QTest::newRow("udp with the older Windows socket buffers")
        << listOf(Config(Config::OpenVpn1194UdpConfig), true)
        << QStringList{QStringLiteral("sndbuf 393216"), QStringLiteral("rcvbuf 393216")};
    VeltoPlatform::OsInfo::reset();
}

void OpenVpnConfigRealOpenVpnTest::openVpnTakesTheList()
{
    QFETCH(QVariantList, list);
    QFETCH(QStringList, expectedLines);

    // The service's own check and file, as it writes them for a "start".
    VeltoService::DirectiveValidator validator;
    VeltoService::ValidatedConfig validated;
    QVERIFY2(validator.validate(list, &validated), qPrintable(validator.errorString()));
    const QStringList fileLines = QString::fromUtf8(validated.fileText).split(QLatin1Char('\n'));
    for (const QString &line : expectedLines)
        QVERIFY2(fileLines.contains(line), qPrintable(line));
    QVERIFY2(state_->writePrivateFile(VeltoService::VpnService::configFileName(), validated.fileText),
             qPrintable(state_->errorString()));
    const QString configPath = state_->filePath(VeltoService::VpnService::configFileName());

    // Started with the arguments the service gives it.
    openvpn_ = ns_->start({kOpenVpn, QStringLiteral("--config"), configPath});
    QVERIFY(openvpn_);
    QVERIFY2(openvpn_->state() != QProcess::NotRunning, qPrintable(openvpn_->errorString()));

    // Accepted: OpenVPN dials the management port. A refused file ends OpenVPN instead.
    QTRY_VERIFY_WITH_TIMEOUT(management_->hasPendingConnections() || openvpn_->state() == QProcess::NotRunning,
                             kStepTimeoutMs);
    const QByteArray early = processOutput();
    QVERIFY2(management_->hasPendingConnections(),
             qPrintable(QStringLiteral("OpenVPN ended without connecting to the management port:\n")
                        + QString::fromLocal8Bit(early) + QString::fromUtf8(validated.fileText)));
    std::unique_ptr<QTcpSocket> mi(management_->nextPendingConnection());
    QVERIFY(mi);

    QByteArray received;
    const auto holdSeen = [&] {
        received += mi->readAll();
        return received.startsWith(">HOLD:") || received.contains("\n>HOLD:");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(holdSeen(), received.constData(), kStepTimeoutMs);

    mi->write("signal SIGTERM\n");
    QTRY_VERIFY_WITH_TIMEOUT(openvpn_->state() == QProcess::NotRunning, kStepTimeoutMs);
    const QByteArray output = early + processOutput();
    QCOMPARE(openvpn_->exitStatus(), QProcess::NormalExit);
    QVERIFY2(openvpn_->exitCode() == 0, output.constData());
    QVERIFY2(output.contains("SIGTERM"), output.constData());
    QVERIFY2(!output.contains("Options error"), output.constData());
}

QTEST_GUILESS_MAIN(OpenVpnConfigRealOpenVpnTest)
#include "tst_openvpnconfig_realopenvpn.moc"
