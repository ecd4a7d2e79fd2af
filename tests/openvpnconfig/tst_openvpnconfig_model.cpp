/*
 * Pins down how VeltoOpenVpnConfig picks, accepts and saves its remote port and the options around
 * it. A configuration is built from a preset number, from a driver, protocol and encryption set,
 * from a transport or from settings JSON, and its getters and JSON output are compared with table
 * rows. One test needs fresh processes: it starts this same executable twice with a special
 * argument, and main then prints drawn ports instead of running tests. The class's static tables
 * are read by several tests and changed by none here, so the tests don't depend on their order.
 */
#include "settings/veltoopenvpnconfig.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <cstdio>

using namespace QVelto;
using Config = VeltoOpenVpnConfig;

namespace {

// How a table row builds its configuration.
enum Build { PresetBuild, OptionSetBuild, TransportBuild };

// Turns the plain integers of a row into a call of one of three constructors. What a means depends
// on how: a preset number, a driver or a transport. The arguments b and strong count for
// OptionSetBuild and are ignored otherwise. Values are cast without a range check, and a how that
// is neither of the first two cases builds from a transport.
Config build(int how, int a, int b = 0, bool strong = false)
{
    switch (how) {
    case PresetBuild:
        return Config(static_cast<Config::CommonConfigurationType>(a));
    case OptionSetBuild:
        return Config(static_cast<Config::DriverType>(a), static_cast<Config::Protocol>(b), strong);
    default:
        return Config(static_cast<Config::TransportType>(a));
    }
}

// Draws printed by a child copy of this test, one port per line.
const char kPrintDrawsArg[] = "--print-draws";

} // namespace

// Slots ending in _data are not tests themselves; Qt Test runs them to fill the table of the slot
// with the matching name. Renaming one of the pair without the other leaves the test without its
// rows, and QFETCH then fails.
class OpenVpnConfigModelTest : public QObject
{
    Q_OBJECT

private slots:
    void presets_data();
    void presets();
    void sharedDefaults();

    void optionSets_data();
    void optionSets();
    void drawnPortsStayInRange_data();
    void drawnPortsStayInRange();
    void drawnPortsDifferBetweenRuns();

    void transports();

    void trySetRemotePort_data();
    void trySetRemotePort();

    void fromSettingsJson_data();
    void fromSettingsJson();

    void toSettingsJson_data();
    void toSettingsJson();
    void copiesAreIndependent();
};

// Lists what each preset number must yield. Enum values are stored as int so that numbers outside
// the enum, such as 7 and -1, can have rows of their own, and so that the stored type matches the
// column type that QFETCH asks for.
void OpenVpnConfigModelTest::presets_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("driver");
    QTest::addColumn<int>("proto");
    QTest::addColumn<bool>("strong");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("settingsJson");

    // The plain literals may go into QString columns because Qt Test has a stream operator for
    // const char * that stores a QString.
    QTest::newRow("0") << 0 << int(Config::TunDriver) << int(Config::TcpProtocol) << true << 443 << true
                       << "HTTPS - 443 TCP" << R"({"common_config":0})";
    QTest::newRow("1") << 1 << int(Config::TapDriver) << int(Config::UdpProtocol) << false << 1194 << true
                       << "OpenVPN - 1194 UDP" << R"({"common_config":1})";
    QTest::newRow("2") << 2 << int(Config::TunDriver) << int(Config::UdpProtocol) << false << 8292 << true
                       << "QTN7 - 8292 UDP" << R"({"common_config":2})";
    QTest::newRow("3") << 3 << int(Config::TapDriver) << int(Config::UdpProtocol) << true << 9001 << true
                       << "Ulmar - 9001" << R"({"common_config":3})";
    QTest::newRow("4") << 4 << int(Config::TunDriver) << int(Config::UdpProtocol) << false << 53 << true
                       << "DNS - 53 UDP" << R"({"common_config":4})";
    QTest::newRow("5") << 5 << int(Config::TunDriver) << int(Config::TcpProtocol) << false << 8080 << true
                       << "HTTP - 8080 TCP" << R"({"common_config":5})";
    // CustomConfig as a preset type is no preset: it has no port and is written in the
    // custom form, its port not drawn.
    QTest::newRow("6") << 6 << int(Config::TunDriver) << int(Config::UdpProtocol) << false << 65535 << false
                       << "Unknown"
                       << R"({"driver":"tun","encryption":false,"port":"65535","protocol":"udp"})";
    // An unknown number is kept as it is: commonConf() still returns 7 and the JSON still says 7.
    // The configuration is invalid, though, and its port is 65535, the value that stands for "no
    // port" throughout these tests.
    QTest::newRow("7") << 7 << int(Config::TunDriver) << int(Config::UdpProtocol) << false << 65535 << false
                       << "Unknown" << R"({"common_config":7})";
    QTest::newRow("-1") << -1 << int(Config::TunDriver) << int(Config::UdpProtocol) << false << 65535 << false
                        << "Unknown" << R"({"common_config":-1})";
}

void OpenVpnConfigModelTest::presets()
{
    QFETCH(int, type);
    QFETCH(int, driver);
    QFETCH(int, proto);
    QFETCH(bool, strong);
    QFETCH(int, port);
    QFETCH(bool, valid);
    QFETCH(QString, name);
    QFETCH(QString, settingsJson);

    const Config config(static_cast<Config::CommonConfigurationType>(type));
    QCOMPARE(int(config.commonConf()), type);
    QCOMPARE(int(config.driverType()), driver);
    QCOMPARE(int(config.proto()), proto);
    QCOMPARE(config.isStrongEncryption(), strong);
    QCOMPARE(int(config.remotePort()), port);
    QCOMPARE(config.isValid(), valid);
    QCOMPARE(config.transport(), Config::NoTransport);
    // A preset's port counts as fixed, not drawn, and that holds for the invalid numbers too.
    QVERIFY(!config.remotePortIsRandom());
    QCOMPARE(Config::commonConfigurationTypeToString(static_cast<Config::CommonConfigurationType>(type)), name);
    // The JSON can be compared as text because QJsonObject keeps its keys sorted and the compact
    // form has no blanks. The expected strings must therefore list their keys in alphabetical
    // order.
    QCOMPARE(QString::fromUtf8(config.toSettingsJson().toJson(QJsonDocument::Compact)), settingsJson);
}

// Checks that the fields which do not depend on the way of building start out the same. The list
// has one configuration from the preset constructor, one from the option set constructor and two
// from the transport constructor, so a default missing in one of them shows up here.
void OpenVpnConfigModelTest::sharedDefaults()
{
    const QList<Config> configs = {Config(Config::Https443TcpConfig),
                                   Config(Config::TapDriver, Config::UdpProtocol, true),
                                   Config(Config::SshTransport), Config(Config::MurkTransport)};
    for (const Config &config : configs) {
        QCOMPARE(config.baseConfig(), Config::globalBaseConfig_);
        QCOMPARE(config.remoteHost(), QStringLiteral("127.0.0.1"));
        QVERIFY(config.netGateWayHosts().isEmpty());
        QCOMPARE(config.managementPort(), quint16(7505));
        QCOMPARE(config.transportLocalPort(), quint16(7555));
        QCOMPARE(config.caFilePath(), QStringLiteral("ca.crt"));
        QVERIFY(!config.autoReconnectEnabled());
        QVERIFY(!config.routeNoexecEnabled());
        QVERIFY(config.onlyTunnelIp().isEmpty());
    }
    // The loop compares each configuration with the shared table and would still pass if that
    // table lost entries, so its size is checked separately.
    QCOMPARE(Config::globalBaseConfig_.size(), 14);
}

void OpenVpnConfigModelTest::optionSets_data()
{
    QTest::addColumn<int>("driver");
    QTest::addColumn<int>("proto");
    QTest::addColumn<bool>("strong");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("range");

    QTest::newRow("tun udp") << int(Config::TunDriver) << int(Config::UdpProtocol) << false << true
                             << "8292, 53, 10001 - 15000";
    QTest::newRow("tun udp strong") << int(Config::TunDriver) << int(Config::UdpProtocol) << true << true
                                    << "443, 15001 - 20000";
    QTest::newRow("tap udp") << int(Config::TapDriver) << int(Config::UdpProtocol) << false << true
                             << "1194, 20001 - 25000";
    QTest::newRow("tap udp strong") << int(Config::TapDriver) << int(Config::UdpProtocol) << true << true
                                    << "9001, 25001 - 30000";
    QTest::newRow("tun tcp") << int(Config::TunDriver) << int(Config::TcpProtocol) << false << true
                             << "8292, 8080, 10001 - 15000";
    QTest::newRow("tun tcp strong") << int(Config::TunDriver) << int(Config::TcpProtocol) << true << true
                                    << "443, 15001 - 20000";
    // TAP over TCP has no entry in the port table. The object can still be built and keeps its
    // options, but it is invalid and has an empty range string.
    QTest::newRow("tap tcp: no table") << int(Config::TapDriver) << int(Config::TcpProtocol) << false << false
                                       << QString();
    QTest::newRow("tap tcp strong: no table") << int(Config::TapDriver) << int(Config::TcpProtocol) << true
                                              << false << QString();
}

void OpenVpnConfigModelTest::optionSets()
{
    QFETCH(int, driver);
    QFETCH(int, proto);
    QFETCH(bool, strong);
    QFETCH(bool, valid);
    QFETCH(QString, range);

    Config config = build(OptionSetBuild, driver, proto, strong);
    QCOMPARE(config.commonConf(), Config::CustomConfig);
    QCOMPARE(config.transport(), Config::NoTransport);
    QCOMPARE(int(config.driverType()), driver);
    QCOMPARE(int(config.proto()), proto);
    QCOMPARE(config.isStrongEncryption(), strong);
    // The flag means that nobody has chosen the port. It is therefore also true for the two TAP
    // over TCP rows, where no port could be drawn at all.
    QVERIFY(config.remotePortIsRandom());
    QCOMPARE(config.isValid(), valid);
    QCOMPARE(config.portRangeString(), range);
    if (!valid) {
        QCOMPARE(config.remotePort(), quint16(65535));
        // 1194 is a good port for TAP over UDP, but without a table entry for its own option set a
        // configuration accepts no port, and the refused call leaves 65535 in place.
        QVERIFY(!config.trySetRemotePort(1194));
        QCOMPARE(config.remotePort(), quint16(65535));
    }
    // The lookup of a missing entry must not add one.
    QCOMPARE(Config::optionSetPortMap_.size(), 6);
}

// The rows give the drawn part of each range only. Single ports such as 53 or 8292 can be set by
// hand but must not come out of a draw. TUN has the same bounds for UDP and TCP, so just the
// encryption strength moves its range.
void OpenVpnConfigModelTest::drawnPortsStayInRange_data()
{
    QTest::addColumn<int>("driver");
    QTest::addColumn<int>("proto");
    QTest::addColumn<bool>("strong");
    QTest::addColumn<int>("lo");
    QTest::addColumn<int>("hi");

    QTest::newRow("tun udp") << int(Config::TunDriver) << int(Config::UdpProtocol) << false << 10001 << 15000;
    QTest::newRow("tun udp strong") << int(Config::TunDriver) << int(Config::UdpProtocol) << true << 15001 << 20000;
    QTest::newRow("tap udp") << int(Config::TapDriver) << int(Config::UdpProtocol) << false << 20001 << 25000;
    QTest::newRow("tap udp strong") << int(Config::TapDriver) << int(Config::UdpProtocol) << true << 25001 << 30000;
    QTest::newRow("tun tcp") << int(Config::TunDriver) << int(Config::TcpProtocol) << false << 10001 << 15000;
    QTest::newRow("tun tcp strong") << int(Config::TunDriver) << int(Config::TcpProtocol) << true << 15001 << 20000;
}

void OpenVpnConfigModelTest::drawnPortsStayInRange()
{
    QFETCH(int, driver);
    QFETCH(int, proto);
    QFETCH(bool, strong);
    QFETCH(int, lo);
    QFETCH(int, hi);

    QSet<int> seen;
    // A new object is built in each round because the draw happens during construction; asking one
    // object again would not draw again.
    for (int i = 0; i < 5000; ++i) {
        const Config config = build(OptionSetBuild, driver, proto, strong);
        const int port = config.remotePort();
        // The upper bound itself is never drawn.
        QVERIFY2(port >= lo && port < hi, qPrintable(QString::number(port)));
        seen.insert(port);
    }
    // A draw that always gives the same port (or a handful) is no draw.
    QVERIFY(seen.size() > 1000);
}

// Two draws within one process would differ even with a fixed seed, so the comparison has to be
// made between processes. Each child prints 20 ports and exits.
void OpenVpnConfigModelTest::drawnPortsDifferBetweenRuns()
{
    // An unseeded generator gives the same ports in every run: compare two fresh processes.
    auto drawsOfOneRun = [] {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kPrintDrawsArg)});
        // A child that can't start, runs longer than 20 seconds or exits with an error yields an
        // empty array, which then fails the line count below.
        if (!child.waitForFinished(20000) || child.exitCode() != 0)
            return QByteArray();
        return child.readAllStandardOutput();
    };
    const QByteArray first = drawsOfOneRun();
    const QByteArray second = drawsOfOneRun();
    // The counts come before the comparison so that a failed child is reported as such. Otherwise
    // one empty and one full output would differ and pass as a success.
    QCOMPARE(first.count('\n'), 20);
    QCOMPARE(second.count('\n'), 20);
    // With 20 ports from a range of almost 5000, two properly seeded runs have practically no
    // chance of printing the same list.
    QVERIFY2(first != second, first.constData());
}

void OpenVpnConfigModelTest::transports()
{
    const Config ssh(Config::SshTransport);
    QCOMPARE(ssh.commonConf(), Config::CustomConfig);
    QCOMPARE(ssh.proto(), Config::TcpProtocol);
    QCOMPARE(ssh.driverType(), Config::TunDriver);
    QVERIFY(!ssh.isStrongEncryption());
    QCOMPARE(ssh.remotePort(), quint16(22));
    // The port is the constant 22, but the flag is still true because no caller has chosen it. It
    // turns false once trySetRemotePort accepts a port, even if that port is 22 again.
    QVERIFY(ssh.remotePortIsRandom());
    QVERIFY(ssh.isValid());
    // A transport has no range to show, so the string is empty although the configuration is
    // valid. An empty string alone is thus no sign of an invalid configuration.
    QVERIFY(ssh.portRangeString().isEmpty());

    const Config murk(Config::MurkTransport);
    QCOMPARE(murk.proto(), Config::UdpProtocol);
    QCOMPARE(murk.remotePort(), quint16(8080));
    QVERIFY(murk.isValid());
    QVERIFY(murk.portRangeString().isEmpty());

    // Without a transport the port is drawn from the TUN/UDP range.
    const Config none(Config::NoTransport);
    QCOMPARE(none.proto(), Config::UdpProtocol);
    QVERIFY(none.remotePort() >= 10001 && none.remotePort() < 15000);
    QVERIFY(none.remotePortIsRandom());
    QCOMPARE(none.portRangeString(), QStringLiteral("8292, 53, 10001 - 15000"));
}

// Each row names a way of building, a port to set and whether it must be accepted. Numbers are
// streamed as qint64(...) because Qt Test wants the exact type of the column, and a plain int
// would not match it.
void OpenVpnConfigModelTest::trySetRemotePort_data()
{
    QTest::addColumn<int>("how");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<bool>("strong");
    // The column is 64 bits wide so that negative and oversized numbers reach the method uncut.
    // With 16 bits, 80000 would already have become 14464 in the table.
    QTest::addColumn<qint64>("port");
    QTest::addColumn<bool>("accepted");

    const int tun = Config::TunDriver, tap = Config::TapDriver;
    const int udp = Config::UdpProtocol, tcp = Config::TcpProtocol;
    QTest::newRow("tun udp: range low end") << int(OptionSetBuild) << tun << udp << false << qint64(10001) << true;
    // The upper bound may be set by hand although the draw never gives it: 15000 is accepted here,
    // while drawn ports end at 14999.
    QTest::newRow("tun udp: range high end") << int(OptionSetBuild) << tun << udp << false << qint64(15000) << true;
    QTest::newRow("tun udp: just above") << int(OptionSetBuild) << tun << udp << false << qint64(15001) << false;
    QTest::newRow("tun udp: just below") << int(OptionSetBuild) << tun << udp << false << qint64(10000) << false;
    QTest::newRow("tun udp: single 53") << int(OptionSetBuild) << tun << udp << false << qint64(53) << true;
    QTest::newRow("tun udp: single 8292") << int(OptionSetBuild) << tun << udp << false << qint64(8292) << true;
    // 8080 belongs to TUN over TCP. Single ports are tied to their own option set, so this UDP
    // configuration refuses it.
    QTest::newRow("tun udp: other set's single") << int(OptionSetBuild) << tun << udp << false << qint64(8080) << false;
    // 80000 cut to 16 bits would be 14464, inside the range.
    QTest::newRow("tun udp: 80000") << int(OptionSetBuild) << tun << udp << false << qint64(80000) << false;
    // Cut to 16 bits, 65589 would be 53, which is an allowed single port; the check has to look at
    // the full number.
    QTest::newRow("tun udp: 65536+53") << int(OptionSetBuild) << tun << udp << false << qint64(65589) << false;
    QTest::newRow("tun udp: -1") << int(OptionSetBuild) << tun << udp << false << qint64(-1) << false;
    QTest::newRow("tun udp: 0") << int(OptionSetBuild) << tun << udp << false << qint64(0) << false;
    QTest::newRow("tun udp strong: 443") << int(OptionSetBuild) << tun << udp << true << qint64(443) << true;
    QTest::newRow("tun udp strong: 53") << int(OptionSetBuild) << tun << udp << true << qint64(53) << false;
    QTest::newRow("tap udp: 1194") << int(OptionSetBuild) << tap << udp << false << qint64(1194) << true;
    QTest::newRow("tap udp strong: 25001") << int(OptionSetBuild) << tap << udp << true << qint64(25001) << true;
    QTest::newRow("tun tcp: 8080") << int(OptionSetBuild) << tun << tcp << false << qint64(8080) << true;
    QTest::newRow("tap tcp: nothing") << int(OptionSetBuild) << tap << tcp << false << qint64(1194) << false;
    // A preset takes the ports of the option set it stands for. Preset 0 is TUN over TCP with
    // strong encryption, so 16000 fits its range of 15001 to 20000 although the preset itself uses
    // 443.
    QTest::newRow("preset 0: its range") << int(PresetBuild) << 0 << 0 << false << qint64(16000) << true;
    QTest::newRow("preset 1: 1194") << int(PresetBuild) << 1 << 0 << false << qint64(1194) << true;
    QTest::newRow("ssh: 2222") << int(TransportBuild) << int(Config::SshTransport) << 0 << false << qint64(2222) << true;
    QTest::newRow("ssh: 22") << int(TransportBuild) << int(Config::SshTransport) << 0 << false << qint64(22) << true;
    // With a transport, the option set ranges don't apply. SSH accepts 22 and 2222 in the rows
    // above but refuses 443.
    QTest::newRow("ssh: 443") << int(TransportBuild) << int(Config::SshTransport) << 0 << false << qint64(443) << false;
    // 67758 less 65536 is 2222, so cutting the number first would turn a refused port into an
    // accepted one.
    QTest::newRow("ssh: 65536+2222") << int(TransportBuild) << int(Config::SshTransport) << 0 << false
                                     << qint64(67758) << false;
    QTest::newRow("murk: 8080") << int(TransportBuild) << int(Config::MurkTransport) << 0 << false << qint64(8080) << true;
    QTest::newRow("murk: 8292") << int(TransportBuild) << int(Config::MurkTransport) << 0 << false << qint64(8292) << false;
    QTest::newRow("no transport: 53") << int(TransportBuild) << int(Config::NoTransport) << 0 << false << qint64(53) << true;
}

void OpenVpnConfigModelTest::trySetRemotePort()
{
    QFETCH(int, how);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(bool, strong);
    QFETCH(qint64, port);
    QFETCH(bool, accepted);

    Config config = build(how, a, b, strong);
    // The port may have been drawn, so its value can't stand in the table. It has to be noted
    // before the call to prove that a refusal changes nothing.
    const quint16 before = config.remotePort();
    const bool randomBefore = config.remotePortIsRandom();

    QCOMPARE(config.trySetRemotePort(port), accepted);
    if (accepted) {
        // The getter's result is widened to 64 bits instead of cutting the expected port down, so
        // a truncated port can't compare equal by accident.
        QCOMPARE(qint64(config.remotePort()), port);
        QVERIFY(!config.remotePortIsRandom());
    } else {
        QCOMPARE(config.remotePort(), before);
        QCOMPARE(config.remotePortIsRandom(), randomBefore);
    }
}

// Each row gives a settings text and the configuration it must produce. Reading never fails
// outright: a refused port falls back to the one the configuration was built with, and input that
// can't be used gives an invalid configuration.
void OpenVpnConfigModelTest::fromSettingsJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("commonConf");
    QTest::addColumn<int>("transport");
    QTest::addColumn<int>("driver");
    QTest::addColumn<int>("proto");
    QTest::addColumn<bool>("strong");
    QTest::addColumn<int>("port");     // -1: drawn from the range lo..hi
    QTest::addColumn<bool>("random");
    QTest::addColumn<bool>("valid");

    const int custom = Config::CustomConfig;
    const int none = Config::NoTransport, ssh = Config::SshTransport;
    const int tun = Config::TunDriver, tap = Config::TapDriver;
    const int udp = Config::UdpProtocol, tcp = Config::TcpProtocol;

    QTest::newRow("ssh 2222") << QByteArray(R"({"transport":"ssh","port":2222})")
                              << custom << ssh << tun << tcp << false << 2222 << false << true;
    // Port 80 is not allowed for SSH, so the built-in 22 stays and still counts as not chosen.
    QTest::newRow("ssh 80 refused") << QByteArray(R"({"transport":"ssh","port":80})")
                                    << custom << ssh << tun << tcp << false << 22 << true << true;
    QTest::newRow("ssh 65536+2222 refused") << QByteArray(R"({"transport":"ssh","port":67758})")
                                            << custom << ssh << tun << tcp << false << 22 << true << true;
    QTest::newRow("ssh -1 refused") << QByteArray(R"({"transport":"ssh","port":-1})")
                                    << custom << ssh << tun << tcp << false << 22 << true << true;
    QTest::newRow("ssh without port") << QByteArray(R"({"transport":"ssh"})")
                                      << custom << ssh << tun << tcp << false << 22 << true << true;
    // The port may be given as a number or as text. The custom form takes both as well, as the
    // rows with "53" and 12000 show.
    QTest::newRow("ssh port as text") << QByteArray(R"({"transport":"ssh","port":"2222"})")
                                      << custom << ssh << tun << tcp << false << 2222 << false << true;
    // Keywords are compared with their case. "SSH" is no known transport, so the object is read in
    // the custom form, where 53 is a valid port.
    QTest::newRow("SSH upper case is custom") << QByteArray(R"({"transport":"SSH","port":"53"})")
                                              << custom << none << tun << udp << false << 53 << false << true;
    QTest::newRow("common 4") << QByteArray(R"({"common_config":4})")
                              << 4 << none << tun << udp << false << 53 << false << true;
    QTest::newRow("common 0 as text") << QByteArray(R"({"common_config":"0"})")
                                      << 0 << none << tun << tcp << true << 443 << false << true;
    // Text that is no number reads as 0, and 0 is a real preset, so the result is a valid HTTPS
    // configuration and not an error.
    QTest::newRow("common no number is 0") << QByteArray(R"({"common_config":"abc"})")
                                           << 0 << none << tun << tcp << true << 443 << false << true;
    // Differs from building with 7 directly: reading gives CustomConfig with the random flag set,
    // while the constructor keeps 7 and leaves the flag off. Both are invalid with port 65535.
    QTest::newRow("common 7") << QByteArray(R"({"common_config":7})")
                              << custom << none << tun << udp << false << 65535 << true << false;
    QTest::newRow("common -1") << QByteArray(R"({"common_config":-1})")
                               << custom << none << tun << udp << false << 65535 << true << false;
    // Once common_config is present the custom keys are ignored: preset 1 stays TAP although the
    // object asks for "tun".
    QTest::newRow("common wins over custom keys") << QByteArray(R"({"common_config":1,"driver":"tun"})")
                                                  << 1 << none << tap << udp << false << 1194 << false << true;
    // Input whose top level is not an object is invalid. The empty object further down is valid
    // and gets the defaults, TUN over UDP with a drawn port.
    QTest::newRow("array") << QByteArray("[1,2]")
                           << custom << none << tun << udp << false << 65535 << true << false;
    QTest::newRow("not JSON") << QByteArray("not json")
                              << custom << none << tun << udp << false << 65535 << true << false;
    QTest::newRow("empty object: custom defaults") << QByteArray("{}")
                                                   << custom << none << tun << udp << false << -1 << true << true;
    QTest::newRow("TAP upper case reads tun") << QByteArray(R"({"driver":"TAP","protocol":"udp"})")
                                              << custom << none << tun << udp << false << -1 << true << true;
    QTest::newRow("unknown protocol reads udp") << QByteArray(R"({"driver":"tap","protocol":"icmp"})")
                                                << custom << none << tap << udp << false << -1 << true << true;
    QTest::newRow("TCP upper case reads udp") << QByteArray(R"({"protocol":"TCP"})")
                                              << custom << none << tun << udp << false << -1 << true << true;
    QTest::newRow("tun tcp strong in range") << QByteArray(R"({"driver":"tun","protocol":"tcp","encryption":true,"port":"16000"})")
                                             << custom << none << tun << tcp << true << 16000 << false << true;
    // 8080 is allowed for TUN over TCP without strong encryption, but this set allows 443 and
    // 15001 to 20000, so the port is refused and the drawn one stays.
    QTest::newRow("tun tcp strong outside") << QByteArray(R"({"driver":"tun","protocol":"tcp","encryption":true,"port":"8080"})")
                                            << custom << none << tun << tcp << true << -1 << true << true;
    QTest::newRow("tun udp single port") << QByteArray(R"({"driver":"tun","protocol":"udp","port":"53"})")
                                         << custom << none << tun << udp << false << 53 << false << true;
    // 80000 cut to 16 bits would be 14464, inside the TUN/UDP range.
    QTest::newRow("port 80000 refused") << QByteArray(R"({"driver":"tun","protocol":"udp","port":"80000"})")
                                        << custom << none << tun << udp << false << -1 << true << true;
    QTest::newRow("port no number") << QByteArray(R"({"port":"12x"})")
                                    << custom << none << tun << udp << false << -1 << true << true;
    QTest::newRow("port as number") << QByteArray(R"({"port":12000})")
                                    << custom << none << tun << udp << false << 12000 << false << true;
    // The driver and protocol are kept as read, but this pair has no port table, so the result has
    // port 65535 and is invalid.
    QTest::newRow("tap tcp has no port") << QByteArray(R"({"driver":"tap","protocol":"tcp"})")
                                         << custom << none << tap << tcp << false << 65535 << true << false;
    QTest::newRow("tap udp strong 9001") << QByteArray(R"({"driver":"tap","protocol":"udp","encryption":true,"port":"9001"})")
                                         << custom << none << tap << udp << true << 9001 << false << true;
}

void OpenVpnConfigModelTest::fromSettingsJson()
{
    QFETCH(QByteArray, json);
    QFETCH(int, commonConf);
    QFETCH(int, transport);
    QFETCH(int, driver);
    QFETCH(int, proto);
    QFETCH(bool, strong);
    QFETCH(int, port);
    QFETCH(bool, random);
    QFETCH(bool, valid);

    const Config config = Config::fromSettingsJson(QJsonDocument::fromJson(json));
    QCOMPARE(int(config.commonConf()), commonConf);
    QCOMPARE(int(config.transport()), transport);
    QCOMPARE(int(config.driverType()), driver);
    QCOMPARE(int(config.proto()), proto);
    QCOMPARE(config.isStrongEncryption(), strong);
    QCOMPARE(config.remotePortIsRandom(), random);
    QCOMPARE(config.isValid(), valid);
    if (port >= 0) {
        QCOMPARE(int(config.remotePort()), port);
    } else {
        // value() returns a default entry for a missing key and adds nothing to the shared map.
        // The second part of an entry holds the bounds, with the upper one excluded from the draw.
        const auto entry = Config::optionSetPortMap_.value({config.driverType(), config.proto(), strong});
        QVERIFY(config.remotePort() >= entry.second.first && config.remotePort() < entry.second.second);
    }

    // An invalid configuration is not expected to survive being written and read, so the round
    // trip is checked for valid ones only.
    if (!valid)
        return;
    // The settings form reads back as the same configuration.
    const Config again = Config::fromSettingsJson(config.toSettingsJson());
    QCOMPARE(again.commonConf(), config.commonConf());
    QCOMPARE(again.transport(), config.transport());
    QCOMPARE(again.driverType(), config.driverType());
    QCOMPARE(again.proto(), config.proto());
    QCOMPARE(again.isStrongEncryption(), config.isStrongEncryption());
    // The SSH form always names its port, so it reads back as chosen, not drawn.
    if (config.transport() == Config::NoTransport)
        QCOMPARE(again.remotePortIsRandom(), config.remotePortIsRandom());
    // A drawn port is saved as the word "random" and drawn anew on reading, so the two ports
    // usually differ. They can be compared only if the port was chosen or the SSH form wrote its
    // number.
    if (!config.remotePortIsRandom() || config.transport() == Config::SshTransport)
        QCOMPARE(again.remotePort(), config.remotePort());
    QCOMPARE(again.toSettingsJson(), config.toSettingsJson());
}

void OpenVpnConfigModelTest::toSettingsJson_data()
{
    QTest::addColumn<int>("how");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<bool>("strong");
    // 0 can serve as the mark for "don't set" because trySetRemotePort refuses it anyway.
    QTest::addColumn<qint64>("setPort"); // 0: leave as built
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("preset 4") << int(PresetBuild) << 4 << 0 << false << qint64(0)
                              << QByteArray(R"({"common_config":4})");
    // The custom form writes a drawn port as "random", not as its current number, so each later
    // reading draws again.
    QTest::newRow("custom drawn") << int(OptionSetBuild) << int(Config::TunDriver) << int(Config::UdpProtocol) << false
                                  << qint64(0)
                                  << QByteArray(R"({"driver":"tun","encryption":false,"port":"random","protocol":"udp"})");
    QTest::newRow("custom chosen") << int(OptionSetBuild) << int(Config::TapDriver) << int(Config::UdpProtocol) << true
                                   << qint64(9001)
                                   << QByteArray(R"({"driver":"tap","encryption":true,"port":"9001","protocol":"udp"})");
    // The SSH form writes its port as a JSON number, while the custom form above writes it as
    // text, and the expected strings keep that difference.
    QTest::newRow("ssh") << int(TransportBuild) << int(Config::SshTransport) << 0 << false << qint64(2222)
                         << QByteArray(R"({"port":2222,"transport":"ssh"})");
    // The port reads "random" here although this transport starts with 8080, because no port has
    // been set and the custom form goes by that.
    QTest::newRow("murk is written in the custom form")
        << int(TransportBuild) << int(Config::MurkTransport) << 0 << false << qint64(0)
        << QByteArray(R"({"driver":"tun","encryption":false,"port":"random","protocol":"udp"})");
}

void OpenVpnConfigModelTest::toSettingsJson()
{
    QFETCH(int, how);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(bool, strong);
    QFETCH(qint64, setPort);
    QFETCH(QByteArray, expected);

    Config config = build(how, a, b, strong);
    // The result is checked so that a row with a port its configuration refuses fails here, and
    // not later as a puzzling difference in the JSON.
    if (setPort)
        QVERIFY(config.trySetRemotePort(setPort));
    QCOMPARE(config.toSettingsJson().toJson(QJsonDocument::Compact), expected);
}

// Gives the original values that differ from the defaults, copies it and changes the copy. If the
// two shared data, a change to the copy would show up in the original.
void OpenVpnConfigModelTest::copiesAreIndependent()
{
    Config original(Config::SshTransport);
    original.setRemoteHost(QStringLiteral("10.1.1.1"));
    original.setNetGateWayHosts({QStringLiteral("10.1.1.2")});
    original.setBaseConfig({{QStringLiteral("client"), QString()}});

    Config copy = original;
    QVERIFY(copy.trySetRemotePort(2222));
    copy.setRemoteHost(QStringLiteral("10.2.2.2"));
    copy.setNetGateWayHosts({});
    copy.setBaseConfig({});
    copy.setManagementPort(1);

    // 22 and 7505 are still the built-in values, while the host, gateway list and base
    // configuration are those set before the copy was made. Both kinds must be untouched.
    QCOMPARE(original.remotePort(), quint16(22));
    QCOMPARE(original.remoteHost(), QStringLiteral("10.1.1.1"));
    QCOMPARE(original.netGateWayHosts(), QStringList{QStringLiteral("10.1.1.2")});
    QCOMPARE(original.baseConfig().size(), 1);
    QCOMPARE(original.managementPort(), quint16(7505));
}

// Written by hand instead of with a QTEST macro because the argument for printing draws must be
// handled before Qt Test parses the command line, where it would be an unknown option.
int main(int argc, char **argv)
{
    // Exactly one argument is expected, which is how drawnPortsDifferBetweenRuns starts its child.
    // Any other command line goes on to the normal test run.
    if (argc == 2 && qstrcmp(argv[1], kPrintDrawsArg) == 0) {
        for (int i = 0; i < 20; ++i) {
            // The object is built inside the loop so that each line is a new draw. The number of
            // rounds must match the 20 lines the parent test counts.
            const Config config(Config::TunDriver, Config::UdpProtocol, false);
            std::printf("%u\n", unsigned(config.remotePort()));
        }
        return 0;
    }
    // The application object has to exist before the tests run, since applicationFilePath() needs
    // it to find the executable that is started as the child.
    QCoreApplication app(argc, argv);
    OpenVpnConfigModelTest test;
    // qExec returns the number of failed tests, so the exit code is 0 only when all have passed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_openvpnconfig_model.moc"
