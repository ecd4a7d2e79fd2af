/*
 * Checks the ordered list of OpenVPN directives that VeltoOpenVpnConfig builds from a preset and
 * its setters, and that its JSON form matches. A test sets up a Config, and in most cases
 * directivesOf() calls toVariantList() and split() to turn the raw list into a remote line and
 * name/value pairs. Position matters throughout: the remote comes first, then dev, the base
 * directives and the parts that depend on protocol, encryption and transport. The one state shared
 * between tests is the overridden Windows version, which cleanup() resets.
 */
#include "platform/osinfo.h"
#include "settings/veltoopenvpnconfig.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace QVelto;
using Config = VeltoOpenVpnConfig;
using Pairs = QList<QPair<QString, QString>>;

namespace {

// Compared as one string, so the order of the suites counts as well as their presence.
const QString kTlsCiphers = QStringLiteral(
    "TLS-DHE-RSA-WITH-AES-256-CBC-SHA:TLS-DHE-DSS-WITH-AES-256-CBC-SHA:TLS-RSA-WITH-AES-256-CBC-SHA");

// Written out here instead of being read from Config::globalBaseConfig_, so a change to the class
// default shows up as a failed comparison. The order counts too, because the tests compare by
// position. An empty second string stands for a directive without an argument.
const Pairs kBase = {
    {"client", ""},         {"resolv-retry", "infinite"}, {"nobind", ""},         {"persist-key", ""},
    {"ns-cert-type", "server"}, {"comp-lzo", ""},         {"verb", "3"},          {"reneg-sec", "0"},
    {"mssfix", "1400"},     {"route-delay", "2"},         {"redirect-gateway", ""}, {"auth-user-pass", ""},
    {"hand-window", "10"},  {"block-outside-dns", ""},
};

// Fits only a configuration whose management port is 7505; the UDP test uses port 17505 and lists
// its own four lines.
const Pairs kManagement7505 = {
    {"management", "127.0.0.1 7505"},
    {"management-client", ""},
    {"management-query-passwords", ""},
    {"management-hold", ""},
};

// The remote line and the directives of a list; fails the test when an element is not
// a map with exactly one key and a string value.
struct Directives {
    QString remote;
    Pairs pairs;
};

bool split(const QList<QVariant> &list, Directives &out)
{
    // first() must not be called on an empty list, so this check has to come before it.
    if (list.isEmpty())
        return false;
    // toMap() gives an empty map for a value that is not a map, so the size check below rejects
    // that case as well.
    const QVariantMap first = list.first().toMap();
    if (first.size() != 1 || !first.contains(QStringLiteral("remotes")))
        return false;
    const QVariantList remotes = first.value(QStringLiteral("remotes")).toList();
    // The type is checked before toString(), which would also turn a number into text and hide a
    // wrong type.
    if (remotes.size() != 1 || remotes.first().userType() != QMetaType::QString)
        return false;
    out.remote = remotes.first().toString();
    for (int i = 1; i < list.size(); ++i) {
        if (list.at(i).userType() != QMetaType::QVariantMap)
            return false;
        const QVariantMap map = list.at(i).toMap();
        // The size check must stay on the left: first() may not be called on an empty map.
        if (map.size() != 1 || map.first().userType() != QMetaType::QString)
            return false;
        out.pairs.append({map.firstKey(), map.first().toString()});
    }
    return true;
}

// Builds the list anew from the current settings on each call, so a test can change a setter and
// call it again on the same config.
Directives directivesOf(const Config &config)
{
    Directives d;
    if (!split(config.toVariantList(), d))
        qWarning("malformed directive list");
    return d;
}

// Drops the values, for tests where only the order of the directives matters.
QStringList namesOf(const Pairs &pairs)
{
    QStringList names;
    for (const auto &p : pairs)
        names.append(p.first);
    return names;
}

// Keeps duplicates and their order, so callers can check how often a directive occurs, that it is
// absent, or in which order several routes come.
Pairs withName(const Pairs &pairs, const QString &name)
{
    Pairs out;
    for (const auto &p : pairs) {
        if (p.first == name)
            out.append(p);
    }
    return out;
}

// The override belongs to OsInfo and not to a config, so it has to be set before the list is built
// and stays in force until cleanup() resets it.
void setWindowsVersion(unsigned major, unsigned minor, unsigned sp = 0)
{
    VeltoPlatform::OsInfo::overrideWindowsVersion(VeltoPlatform::WindowsVersion{major, minor, sp});
}

// A string list printed one per line, so that a failed comparison shows where the lists part.
QByteArray show(const Pairs &pairs)
{
    QByteArray text;
    for (const auto &p : pairs)
        text += p.first.toUtf8() + " = " + p.second.toUtf8() + '\n';
    return text;
}

} // namespace

// Qt Test runs each private slot as a test, in the order of declaration. A slot ending in _data
// fills the table for the test of the same name, which then runs once per row, and cleanup() is
// called after every run.
class OpenVpnDirectiveListTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void httpsPresetElementByElement();
    void autoReconnectOffEndsWithRemap();
    void udpWithStrongEncryption();
    void socketBuffersOnOlderWindows_data();
    void socketBuffersOnOlderWindows();
    void sshTunnelRoutesServersOutside();
    void murkTunnel_data();
    void murkTunnel();
    void onlyTunnelRouteComesFirst();
    void routeNoexec();
    void invalidConfigurationStillGivesAList();
    void customBaseDirectives();
    void jsonHasTheSameShape();
};

// Also runs after a failed test. Without the reset, a version set by one test would decide whether
// a later UDP test sees the socket buffer directives.
void OpenVpnDirectiveListTest::cleanup()
{
    VeltoPlatform::OsInfo::reset();
}

// Pins down the complete list for a TCP preset with strong encryption: dev, 14 base directives, 4
// for the cipher, 3 for TCP retries, 4 for management and ca make 27 pairs, plus the remotes
// element, so 28 elements.
void OpenVpnDirectiveListTest::httpsPresetElementByElement()
{
    Config config(Config::Https443TcpConfig);
    config.setManagementPort(7505);
    config.setRemoteHost(QStringLiteral("1.2.3.4"));
    config.setCaFilePath(QStringLiteral("C:/ca/x.crt"));
    config.setAutoReconnectEnabled(true);

    const QList<QVariant> list = config.toVariantList();

    Pairs expected;
    expected << qMakePair(QStringLiteral("dev"), QStringLiteral("tun"));
    expected << kBase;
    expected << qMakePair(QStringLiteral("auth"), QStringLiteral("SHA256"))
             << qMakePair(QStringLiteral("cipher"), QStringLiteral("AES-256-CBC"))
             << qMakePair(QStringLiteral("keysize"), QStringLiteral("256"))
             << qMakePair(QStringLiteral("tls-cipher"), kTlsCiphers)
             << qMakePair(QStringLiteral("connect-retry"), QStringLiteral("2"))
             << qMakePair(QStringLiteral("connect-timeout"), QStringLiteral("5"))
             << qMakePair(QStringLiteral("connect-retry-max"), QStringLiteral("3"));
    expected << kManagement7505;
    // The double quotes are part of the expected value. With auto reconnect on there is no
    // remap-usr1 line, so ca ends the list.
    expected << qMakePair(QStringLiteral("ca"), QStringLiteral("\"C:/ca/x.crt\""));

    // The extra one is the remotes element at index 0, which expected leaves out. Comparing sizes
    // first also keeps list.at(i + 1) in range in the loop below.
    QCOMPARE(list.size(), expected.size() + 1);
    QCOMPARE(list.first().toMap(),
             (QVariantMap{{QStringLiteral("remotes"), QVariantList{QStringLiteral("1.2.3.4 443 tcp")}}}));
    for (int i = 0; i < expected.size(); ++i) {
        const QVariantMap element = list.at(i + 1).toMap();
        // Comparing whole maps also proves that the element has no second key.
        QCOMPARE(element, (QVariantMap{{expected.at(i).first, expected.at(i).second}}));
    }
    // Building the list again gives the same list and leaves the configuration alone.
    QCOMPARE(config.toVariantList(), list);
    QCOMPARE(config.baseConfig(), Config::globalBaseConfig_);
}

// OpenVPN restarts the connection on SIGUSR1; mapping that signal to SIGTERM makes it exit
// instead. The directive must occur once and directly after ca.
void OpenVpnDirectiveListTest::autoReconnectOffEndsWithRemap()
{
    Config config(Config::Https443TcpConfig);
    config.setRemoteHost(QStringLiteral("1.2.3.4"));
    config.setAutoReconnectEnabled(false);

    const Directives d = directivesOf(config);
    QCOMPARE(d.pairs.last(), qMakePair(QStringLiteral("remap-usr1"), QStringLiteral("SIGTERM")));
    QCOMPARE(d.pairs.at(d.pairs.size() - 2).first, QStringLiteral("ca"));
    QCOMPARE(withName(d.pairs, QStringLiteral("remap-usr1")).size(), 1);
}

// Differs from the TCP list in the middle part: explicit-exit-notify stands where TCP has its
// three connect directives. No CA path is set, so the default "ca.crt" is expected, again in
// quotes.
void OpenVpnDirectiveListTest::udpWithStrongEncryption()
{
    Config config(Config::Ulmar9001Config); // TAP, UDP, strong
    config.setRemoteHost(QStringLiteral("10.20.30.40"));
    config.setManagementPort(17505);
    config.setAutoReconnectEnabled(true);

    const Directives d = directivesOf(config);
    QCOMPARE(d.remote, QStringLiteral("10.20.30.40 9001 udp"));

    Pairs expected;
    expected << qMakePair(QStringLiteral("dev"), QStringLiteral("tap"));
    expected << kBase;
    expected << qMakePair(QStringLiteral("auth"), QStringLiteral("SHA256"))
             << qMakePair(QStringLiteral("cipher"), QStringLiteral("AES-256-CBC"))
             << qMakePair(QStringLiteral("keysize"), QStringLiteral("256"))
             << qMakePair(QStringLiteral("tls-cipher"), kTlsCiphers)
             << qMakePair(QStringLiteral("explicit-exit-notify"), QString())
             << qMakePair(QStringLiteral("management"), QStringLiteral("127.0.0.1 17505"))
             << qMakePair(QStringLiteral("management-client"), QString())
             << qMakePair(QStringLiteral("management-query-passwords"), QString())
             << qMakePair(QStringLiteral("management-hold"), QString())
             << qMakePair(QStringLiteral("ca"), QStringLiteral("\"ca.crt\""));
    // On failure the message holds the whole list as it was built.
    QVERIFY2(d.pairs == expected, show(d.pairs).constData());

    // Without strong encryption none of the four cipher directives appear.
    const Directives plain = directivesOf(Config(Config::OpenVpn1194UdpConfig));
    // connect-retry is missing for another reason than the other four: the preset uses UDP.
    for (const char *name : {"auth", "cipher", "keysize", "tls-cipher", "connect-retry"})
        QVERIFY2(withName(plain.pairs, QString::fromLatin1(name)).isEmpty(), name);
    // Depends on the protocol alone, so it must stay when the cipher directives go.
    QCOMPARE(withName(plain.pairs, QStringLiteral("explicit-exit-notify")).size(), 1);
}

// The limit lies between 6.1 and 6.2: UDP on a version below 6.2 gets the buffers. The 10.0 rows
// guard against comparing the minor number on its own, since 0 is less than 2 although the version
// is newer.
void OpenVpnDirectiveListTest::socketBuffersOnOlderWindows_data()
{
    QTest::addColumn<int>("preset");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<bool>("buffers");

    // The preset travels as an int and is cast back in the test, so the enum needs no meta type
    // registration.
    QTest::newRow("udp, Windows 7") << int(Config::Dns53UdpConfig) << 6 << 1 << true;
    QTest::newRow("udp, Vista") << int(Config::Dns53UdpConfig) << 6 << 0 << true;
    QTest::newRow("udp, XP") << int(Config::Dns53UdpConfig) << 5 << 1 << true;
    QTest::newRow("udp, Windows 8") << int(Config::Dns53UdpConfig) << 6 << 2 << false;
    QTest::newRow("udp, Windows 8.1") << int(Config::Dns53UdpConfig) << 6 << 3 << false;
    QTest::newRow("udp, Windows 10") << int(Config::Dns53UdpConfig) << 10 << 0 << false;
    // An old Windows is not enough by itself: over TCP the buffers stay out even on 6.1.
    QTest::newRow("tcp, Windows 7") << int(Config::Http8080TcpConfig) << 6 << 1 << false;
    QTest::newRow("tcp, Windows 10") << int(Config::Http8080TcpConfig) << 10 << 0 << false;
}

void OpenVpnDirectiveListTest::socketBuffersOnOlderWindows()
{
    QFETCH(int, preset);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(bool, buffers);

    setWindowsVersion(major, minor);
    Config config(static_cast<Config::CommonConfigurationType>(preset));
    // Turning auto reconnect off puts remap-usr1 into the list, which gives the buffer directives
    // a known neighbour to be checked against.
    config.setAutoReconnectEnabled(false);
    const Directives d = directivesOf(config);

    if (buffers) {
        // The expected tail is remap-usr1 at n - 3, sndbuf at n - 2 and rcvbuf at n - 1.
        const int n = d.pairs.size();
        QCOMPARE(d.pairs.at(n - 2), qMakePair(QStringLiteral("sndbuf"), QStringLiteral("393216")));
        QCOMPARE(d.pairs.at(n - 1), qMakePair(QStringLiteral("rcvbuf"), QStringLiteral("393216")));
        QCOMPARE(d.pairs.at(n - 3).first, QStringLiteral("remap-usr1"));
    } else {
        QVERIFY(withName(d.pairs, QStringLiteral("sndbuf")).isEmpty());
        QVERIFY(withName(d.pairs, QStringLiteral("rcvbuf")).isEmpty());
    }
}

// With a transport, OpenVPN connects to the local port, and the real server appears only in the
// routes. The base directives redirect the default gateway into the tunnel, so the servers need
// host routes through net_gateway, the gateway from before the tunnel; otherwise the transport's
// own traffic would be sent into the tunnel it carries.
void OpenVpnDirectiveListTest::sshTunnelRoutesServersOutside()
{
    Config config(Config::SshTransport);
    config.setTransportLocalPort(7555);
    config.setRemoteHost(QStringLiteral("5.6.7.8"));
    // The remote host is already in this list, so two routes are expected and not three.
    config.setNetGateWayHosts({QStringLiteral("5.6.7.8"), QStringLiteral("9.9.9.9")});
    config.setAutoReconnectEnabled(true);

    const Directives d = directivesOf(config);
    QCOMPARE(d.remote, QStringLiteral("127.0.0.1 7555 tcp"));
    QCOMPARE(withName(d.pairs, QStringLiteral("route")),
             (Pairs{{"route", "5.6.7.8 255.255.255.255 net_gateway"}, {"route", "9.9.9.9 255.255.255.255 net_gateway"}}));
    // TCP: the retry directives, no fragment.
    QCOMPARE(withName(d.pairs, QStringLiteral("connect-retry")).size(), 1);
    QVERIFY(withName(d.pairs, QStringLiteral("fragment")).isEmpty());
    // The routes come after ca, at the very end for a TCP transport.
    QCOMPARE(d.pairs.last().first, QStringLiteral("route"));

    // The remote host is added when the list lacks it, and only compared as it is spelled.
    config.setRemoteHost(QStringLiteral("srv.example.test"));
    // The missing remote host is appended, so its route follows the one for 9.9.9.9.
    config.setNetGateWayHosts({QStringLiteral("9.9.9.9")});
    QCOMPARE(withName(directivesOf(config).pairs, QStringLiteral("route")),
             (Pairs{{"route", "9.9.9.9 255.255.255.255 net_gateway"},
                    {"route", "srv.example.test 255.255.255.255 net_gateway"}}));
    config.setNetGateWayHosts({QStringLiteral("SRV.example.test")});
    QCOMPARE(withName(directivesOf(config).pairs, QStringLiteral("route")).size(), 2);
}

void OpenVpnDirectiveListTest::murkTunnel_data()
{
    QTest::addColumn<bool>("viaTcp");
    QTest::addColumn<QString>("remoteHost");
    QTest::addColumn<bool>("fragment");
    QTest::addColumn<int>("routes");

    QTest::newRow("udp with fragmentation") << false << "5.6.7.8" << true << 2;
    QTest::newRow("via tcp") << true << "5.6.7.8" << false << 2;
    QTest::newRow("remote host still loopback") << false << "127.0.0.1" << true << 0;
}

void OpenVpnDirectiveListTest::murkTunnel()
{
    QFETCH(bool, viaTcp);
    QFETCH(QString, remoteHost);
    QFETCH(bool, fragment);
    QFETCH(int, routes);

    // Fixed to Windows 10 so that the socket buffer directives of older versions cannot appear in
    // this UDP list.
    setWindowsVersion(10, 0);
    Config config(Config::MurkTransport);
    config.setTransportLocalPort(40001);
    config.setRemoteHost(remoteHost);
    config.setNetGateWayHosts({QStringLiteral("7.7.7.7")});
    config.setMurkViaTcp(viaTcp);
    config.setAutoReconnectEnabled(true);

    const Directives d = directivesOf(config);
    // Stays udp in the via-TCP row too: setMurkViaTcp() decides about the fragment directive, not
    // about the local remote line.
    QCOMPARE(d.remote, QStringLiteral("127.0.0.1 40001 udp"));
    QCOMPARE(withName(d.pairs, QStringLiteral("route")).size(), routes);
    if (fragment) {
        // Being last also means that fragment comes after the routes.
        QCOMPARE(d.pairs.last(), qMakePair(QStringLiteral("fragment"), QStringLiteral("1400")));
    } else {
        QVERIFY(withName(d.pairs, QStringLiteral("fragment")).isEmpty());
    }
    // first() needs a non-empty list, which the loopback row does not give.
    if (routes) {
        QCOMPARE(withName(d.pairs, QStringLiteral("route")).first().second,
                 QStringLiteral("7.7.7.7 255.255.255.255 net_gateway"));
    }
}

// The route into the tunnel uses vpn_gateway and must come before the net_gateway routes that keep
// servers outside it. No gateway hosts are set for the first config, so its second route comes
// from the remote host alone.
void OpenVpnDirectiveListTest::onlyTunnelRouteComesFirst()
{
    Config config(Config::SshTransport);
    config.setRemoteHost(QStringLiteral("5.6.7.8"));
    config.setOnlyTunnelIp(QStringLiteral("10.0.0.1"));
    config.setAutoReconnectEnabled(false);
    config.setRouteNoexecEnabled(true);

    const Directives d = directivesOf(config);
    const QStringList names = namesOf(d.pairs);
    // Cutting the list at ca leaves just the part that depends on these settings, so the base
    // directives need not be repeated here.
    const int tail = names.indexOf(QStringLiteral("ca"));
    QCOMPARE(names.mid(tail), (QStringList{"ca", "remap-usr1", "route-noexec", "route", "route"}));
    QCOMPARE(withName(d.pairs, QStringLiteral("route")),
             (Pairs{{"route", "10.0.0.1 255.255.255.255 vpn_gateway"}, {"route", "5.6.7.8 255.255.255.255 net_gateway"}}));

    // Without a transport only the tunnel route is there.
    Config direct(Config::Dns53UdpConfig);
    // Both the remote host and the gateway host are set on purpose, to show that neither gets a
    // route when OpenVPN connects directly.
    direct.setRemoteHost(QStringLiteral("5.6.7.8"));
    direct.setNetGateWayHosts({QStringLiteral("9.9.9.9")});
    direct.setOnlyTunnelIp(QStringLiteral("10.0.0.1"));
    QCOMPARE(withName(directivesOf(direct).pairs, QStringLiteral("route")),
             (Pairs{{"route", "10.0.0.1 255.255.255.255 vpn_gateway"}}));
}

// Off unless it is switched on. With TCP, auto reconnect on and no routes, nothing follows it, so
// it is expected last.
void OpenVpnDirectiveListTest::routeNoexec()
{
    Config config(Config::Http8080TcpConfig);
    config.setAutoReconnectEnabled(true);
    QVERIFY(withName(directivesOf(config).pairs, QStringLiteral("route-noexec")).isEmpty());
    config.setRouteNoexecEnabled(true);
    const Directives d = directivesOf(config);
    QCOMPARE(d.pairs.last(), qMakePair(QStringLiteral("route-noexec"), QString()));
}

void OpenVpnDirectiveListTest::invalidConfigurationStillGivesAList()
{
    const Config tapTcp(Config::TapDriver, Config::TcpProtocol, false);
    QVERIFY(!tapTcp.isValid());
    const Directives d = directivesOf(tapTcp);
    QCOMPARE(d.remote, QStringLiteral("127.0.0.1 65535 tcp"));
    QCOMPARE(d.pairs.first(), qMakePair(QStringLiteral("dev"), QStringLiteral("tap")));
}

// A custom base replaces the default one as a whole and takes its place, after dev and before the
// protocol directives.
void OpenVpnDirectiveListTest::customBaseDirectives()
{
    Config config(Config::Dns53UdpConfig);
    config.setBaseConfig({{QStringLiteral("client"), QString()}, {QStringLiteral("verb"), QStringLiteral("5")}});
    config.setAutoReconnectEnabled(true);
    const QStringList names = namesOf(directivesOf(config).pairs);
    QCOMPARE(names.mid(0, 4), (QStringList{"dev", "client", "verb", "explicit-exit-notify"}));
}

void OpenVpnDirectiveListTest::jsonHasTheSameShape()
{
    // Covers a TCP and a UDP preset, both transports and an invalid combination, so the JSON is
    // checked for lists of different make-up.
    const QList<Config> configs = {Config(Config::Https443TcpConfig), Config(Config::Ulmar9001Config),
                                   Config(Config::SshTransport), Config(Config::MurkTransport),
                                   Config(Config::TapDriver, Config::TcpProtocol, false)};
    for (const Config &config : configs) {
        const QJsonDocument json = config.toJson();
        QVERIFY(json.isArray());
        const QJsonArray array = json.array();
        const QList<QVariant> list = config.toVariantList();
        QCOMPARE(array.size(), list.size());
        const QJsonObject first = array.first().toObject();
        QCOMPARE(first.keys(), QStringList{QStringLiteral("remotes")});
        QCOMPARE(first.value(QStringLiteral("remotes")).toArray().size(), 1);
        for (int i = 1; i < array.size(); ++i) {
            const QJsonObject element = array.at(i).toObject();
            QCOMPARE(element.size(), 1);
            QVERIFY(element.begin().value().isString());
        }
        // Converting the JSON back must give the very same list, including the order and the
        // string type of every value.
        QCOMPARE(json.toVariant().toList(), list);
        // Every directive the service translates is kept in the list.
        const Directives d = directivesOf(config);
        QCOMPARE(withName(d.pairs, QStringLiteral("block-outside-dns")).size(), 1);
    }
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(OpenVpnDirectiveListTest)
#include "tst_openvpnconfig_directivelist.moc"
