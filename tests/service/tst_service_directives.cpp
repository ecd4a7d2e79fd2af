// The service's checks of the directive list and the file it writes for OpenVPN, and the
// nftables rule set of the kill switch.

#include "directivevalidator.h"
#include "killswitch.h"

#include "support/common/testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using VeltoService::DirectiveValidator;
using VeltoService::ValidatedConfig;

namespace {

using Pairs = QList<QPair<QString, QString>>;

// Builds the list in the shape the validator takes: first an element whose "remotes" value is
// itself a list, then one single-entry map per pair. Separate maps keep the order and allow
// repeated names, which the several route lines and the "directive twice" row need.
QVariantList makeList(const QString &remote, const Pairs &pairs)
{
    QVariantList list;
    list.append(QVariantMap{{QStringLiteral("remotes"), QVariantList{remote}}});
    for (const auto &p : pairs)
        list.append(QVariantMap{{p.first, p.second}});
    return list;
}

// Directives shared by most rows. block-outside-dns has no counterpart in baseText, because the
// validator is expected to accept it but leave it out of the file.
Pairs basePairs()
{
    return {{"client", ""}, {"resolv-retry", "infinite"}, {"nobind", ""}, {"persist-key", ""},
            {"ns-cert-type", "server"}, {"comp-lzo", ""}, {"verb", "3"}, {"reneg-sec", "0"},
            {"mssfix", "1400"}, {"route-delay", "2"}, {"redirect-gateway", ""}, {"auth-user-pass", ""},
            {"hand-window", "10"}, {"block-outside-dns", ""}};
}

// Must follow basePairs() in order, since the whole file text is compared byte for byte. A pair
// with an empty value becomes the bare name, the others "name value".
const char *baseText = "client\nresolv-retry infinite\nnobind\npersist-key\nns-cert-type server\ncomp-lzo\n"
                       "verb 3\nreneg-sec 0\nmssfix 1400\nroute-delay 2\nredirect-gateway\nauth-user-pass\n"
                       "hand-window 10\n";

Pairs strongPairs()
{
    return {{"auth", "SHA256"}, {"cipher", "AES-256-CBC"}, {"keysize", "256"},
            {"tls-cipher", "TLS-DHE-RSA-WITH-AES-256-CBC-SHA:TLS-DHE-DSS-WITH-AES-256-CBC-SHA:TLS-RSA-WITH-AES-256-CBC-SHA"}};
}

// Matches strongPairs() without keysize, which is expected among the dropped names.
const char *strongText = "auth SHA256\ncipher AES-256-CBC\n"
                         "tls-cipher TLS-DHE-RSA-WITH-AES-256-CBC-SHA:TLS-DHE-DSS-WITH-AES-256-CBC-SHA:TLS-RSA-WITH-AES-256-CBC-SHA\n";

// The quotes belong to the ca value and reappear in managementText(); the "ca not quoted" row
// shows that they are required.
Pairs managementPairs(const QString &ca)
{
    return {{"management", "127.0.0.1 7505"}, {"management-client", ""}, {"management-query-passwords", ""},
            {"management-hold", ""}, {"ca", "\"" + ca + "\""}};
}

QByteArray managementText(const QString &ca)
{
    return "management 127.0.0.1 7505\nmanagement-client\nmanagement-query-passwords\nmanagement-hold\nca \""
        + ca.toUtf8() + "\"\n";
}

} // namespace

// Runs the validator and the rule set builder in process, without a service or OpenVPN. Each data
// function supplies rows to the test of the same name, and the rows embed the CA path, which
// initTestCase() therefore sets before they are built.
class TestServiceDirectives : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void acceptsClientLists_data();
    void acceptsClientLists();
    void refusesHostileLists_data();
    void refusesHostileLists();
    void killSwitchRuleset_data();
    void killSwitchRuleset();

private:
    // Holds the CA file and the link for the whole run and removes them when the test object is
    // destroyed.
    QTemporaryDir dir_;
    QString ca_;
};

void TestServiceDirectives::initTestCase()
{
    QVERIFY(dir_.isValid());
    ca_ = dir_.filePath(QStringLiteral("ca.crt"));
    QFile f(ca_);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // A lone header line is enough for the accepted rows, so they do not depend on a parsable
    // certificate.
    f.write("-----BEGIN CERTIFICATE-----\n");
    f.close();
    // The link points to the accepted CA file, so the row that uses it can fail only because it is
    // a link.
    QVERIFY(QFile::link(ca_, dir_.filePath(QStringLiteral("link.crt"))));
}

void TestServiceDirectives::acceptsClientLists_data()
{
    QTest::addColumn<QVariantList>("list");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QString>("endpoints");

    const QByteArray mgmt = managementText(ca_);
    // Kept in alphabetical order, because the test sorts the actual names before comparing.
    const QStringList bothDropped{"block-outside-dns", "keysize"};

    // HTTPS - 443 TCP: tun, tcp, strong encryption, auto-reconnect on.
    QTest::newRow("https 443 tcp")
        << makeList("1.2.3.4 443 tcp", Pairs{{"dev", "tun"}} + basePairs() + strongPairs()
                                            + Pairs{{"connect-retry", "2"}, {"connect-timeout", "5"}, {"connect-retry-max", "3"}}
                                            + managementPairs(ca_))
        << QByteArray("remote 1.2.3.4 443 tcp\ndev tun\n") + baseText + strongText
               + "connect-retry 2\nconnect-timeout 5\nconnect-retry-max 3\n" + mgmt
        << bothDropped << "1.2.3.4/tcp/443";

    // OpenVPN - 1194 UDP: tap, udp, auto-reconnect off, Windows 7 socket buffers.
    QTest::newRow("tap 1194 udp")
        << makeList("5.6.7.8 1194 udp", Pairs{{"dev", "tap"}} + basePairs() + Pairs{{"explicit-exit-notify", ""}}
                                             + managementPairs(ca_)
                                             + Pairs{{"remap-usr1", "SIGTERM"}, {"sndbuf", "393216"}, {"rcvbuf", "393216"}})
        << QByteArray("remote 5.6.7.8 1194 udp\ndev tap\n") + baseText + "explicit-exit-notify\n" + mgmt
               + "remap-usr1 SIGTERM\nsndbuf 393216\nrcvbuf 393216\n"
        << QStringList{"block-outside-dns"} << "5.6.7.8/udp/1194";

    // Through an SSH tunnel: the remote is local, the servers keep their routes outside.
    QTest::newRow("ssh transport")
        << makeList("127.0.0.1 7555 tcp", Pairs{{"dev", "tun"}} + basePairs()
                                               + Pairs{{"connect-retry", "2"}, {"connect-timeout", "5"}, {"connect-retry-max", "3"}}
                                               + managementPairs(ca_)
                                               + Pairs{{"route", "10.0.0.1 255.255.255.255 vpn_gateway"},
                                                       {"route", "5.6.7.8 255.255.255.255 net_gateway"},
                                                       {"route", "9.9.9.9 255.255.255.255 net_gateway"}})
        << QByteArray("remote 127.0.0.1 7555 tcp\ndev tun\n") + baseText
               + "connect-retry 2\nconnect-timeout 5\nconnect-retry-max 3\n" + mgmt
               + "route 10.0.0.1 255.255.255.255 vpn_gateway\nroute 5.6.7.8 255.255.255.255 net_gateway\n"
                 "route 9.9.9.9 255.255.255.255 net_gateway\n"
        << QStringList{"block-outside-dns"} << "5.6.7.8/any,9.9.9.9/any";

    // Through the Murk tunnel over UDP: fragmentation, route-noexec.
    QTest::newRow("murk fragment")
        << makeList("127.0.0.1 7555 udp", Pairs{{"dev", "tun"}} + basePairs() + Pairs{{"explicit-exit-notify", ""}}
                                               + managementPairs(ca_)
                                               + Pairs{{"route-noexec", ""}, {"route", "5.6.7.8 255.255.255.255 net_gateway"},
                                                       {"fragment", "1400"}})
        << QByteArray("remote 127.0.0.1 7555 udp\ndev tun\n") + baseText + "explicit-exit-notify\n" + mgmt
               + "route-noexec\nroute 5.6.7.8 255.255.255.255 net_gateway\nfragment 1400\n"
        << QStringList{"block-outside-dns"} << "5.6.7.8/any";

    // A host name as remote.
    QTest::newRow("host name remote")
        << makeList("vpn.kivo.localhost 53 udp", Pairs{{"dev", "tun"}, {"auth-user-pass", ""}} + managementPairs(ca_))
        << QByteArray("remote vpn.kivo.localhost 53 udp\ndev tun\nauth-user-pass\n") + mgmt << QStringList()
        << QString();
}

void TestServiceDirectives::acceptsClientLists()
{
    QFETCH(QVariantList, list);
    QFETCH(QByteArray, text);
    QFETCH(QStringList, dropped);
    QFETCH(QString, endpoints);

    DirectiveValidator v;
    ValidatedConfig out;
    QVERIFY2(v.validate(list, &out), qPrintable(v.errorString()));
    QCOMPARE(out.fileText, text);
    // Sorting makes the comparison independent of the order in which names were dropped; endpoints
    // below are compared in the order given.
    QStringList sortedDropped = out.dropped;
    sortedDropped.sort();
    QCOMPARE(sortedDropped, dropped);
    QStringList eps;
    for (const auto &e : out.endpoints)
        eps << (e.port ? QStringLiteral("%1/%2/%3").arg(e.address, e.protocol).arg(e.port) : e.address + "/any");
    QCOMPARE(eps.join(','), endpoints);
}

// Each row changes or extends an otherwise acceptable list, or breaks its structure, so that one
// rule at a time has to refuse it.
void TestServiceDirectives::refusesHostileLists_data()
{
    QTest::addColumn<QVariantList>("list");

    const Pairs good = Pairs{{"dev", "tun"}} + basePairs() + managementPairs(ca_);
    // Appends pairs after the management block. With an empty argument it returns the plain good
    // list, to which later rows add a malformed element by hand.
    const auto with = [&](const Pairs &extra) { return makeList("1.2.3.4 443 tcp", good + extra); };
    // Changes the value in place, so the name still occurs once and the duplicate rule is not what
    // refuses the list. A name missing from the good list would change nothing, which is why the
    // cipher, route and remap-usr1 rows use with().
    const auto replacing = [&](const QString &name, const QString &value) {
        Pairs p = good;
        for (auto &pair : p) {
            if (pair.first == name)
                pair.second = value;
        }
        return makeList("1.2.3.4 443 tcp", p);
    };

    QTest::newRow("up script") << with({{"up", "/tmp/x.sh"}});
    QTest::newRow("plugin") << with({{"plugin", "/tmp/x.so"}});
    QTest::newRow("script-security") << with({{"script-security", "2"}});
    // daemon is a genuine OpenVPN option, so being known to OpenVPN is not enough for a directive
    // to be accepted.
    QTest::newRow("unknown directive") << with({{"daemon", ""}});
    QTest::newRow("config include") << with({{"config", "/etc/shadow"}});
    // Written out as "name value", this argument would become two lines, "verb 3" and "up
    // /tmp/x.sh", and so bring in a directive that is refused by name.
    QTest::newRow("newline in argument") << replacing("verb", "3\nup /tmp/x.sh");
    QTest::newRow("carriage return in argument") << replacing("verb", "3\rup");
    // The NUL is appended as a QChar because one inside a C string literal would end the text
    // early and leave a valid "3".
    QTest::newRow("NUL in argument") << replacing("verb", QString("3") + QChar(0));
    QTest::newRow("newline in name") << with({{"verb\nup", "3"}});
    QTest::newRow("management on all addresses") << replacing("management", "0.0.0.0 7505");
    QTest::newRow("management with password file") << replacing("management", "127.0.0.1 7505 /etc/pw");
    // Together with the next row this covers both ends of the port range: 0 is too small, and
    // 70000 exceeds 65535.
    QTest::newRow("management on port 0") << replacing("management", "127.0.0.1 0");
    QTest::newRow("management port too large") << replacing("management", "127.0.0.1 70000");
    QTest::newRow("auth-user-pass with file") << replacing("auth-user-pass", "/etc/shadow");
    QTest::newRow("ca not quoted") << replacing("ca", ca_);
    QTest::newRow("ca relative") << replacing("ca", "\"ca.crt\"");
    QTest::newRow("ca missing") << replacing("ca", "\"/nonexistent/ca.crt\"");
    QTest::newRow("ca a folder") << replacing("ca", "\"/etc\"");
    QTest::newRow("ca a symbolic link") << replacing("ca", "\"" + dir_.filePath("link.crt") + "\"");
    // The value starts and ends with a quote, so looking only at its two ends would let it
    // through; the inside has to be checked too.
    QTest::newRow("ca with inner quote") << replacing("ca", "\"/tmp/a\" \"b\"");
    QTest::newRow("verb not a number") << replacing("verb", "3 --up");
    QTest::newRow("dev other") << replacing("dev", "null");
    QTest::newRow("cipher with blank") << with({{"cipher", "AES-256-CBC --up"}});
    QTest::newRow("remap to other signal") << with({{"remap-usr1", "SIGHUP"}});
    QTest::newRow("route with other mask") << with({{"route", "10.0.0.0 255.0.0.0 net_gateway"}});
    QTest::newRow("route with gateway address") << with({{"route", "10.0.0.1 255.255.255.255 192.168.1.1"}});
    QTest::newRow("route to host name") << with({{"route", "vpn.example 255.255.255.255 net_gateway"}});
    QTest::newRow("argument to empty directive") << with({{"nobind", "x"}});
    // The good list already holds verb 3. Repetition is not refused for every name: "ssh
    // transport" carries three route directives.
    QTest::newRow("directive twice") << with({{"verb", "4"}});
    // The number 3 would print the same as the text "3", yet the value has to be a string already.
    QTest::newRow("non-text argument") << with({}) + QVariantList{QVariantMap{{"verb", 3}}};
    QTest::newRow("two names in one element") << with({}) + QVariantList{QVariantMap{{"verb", "3"}, {"nobind", ""}}};
    // "remotes" is valid only as the first element, even when it repeats the same server.
    QTest::newRow("remotes later again") << with({}) + QVariantList{QVariantMap{{"remotes", QVariantList{"1.2.3.4 443 tcp"}}}};

    // mid(1) cuts off the element with the placeholder remote "x 1 tcp", leaving just the
    // directives behind the two-server element. The next row uses the same cut to get a list that
    // starts with dev.
    QTest::newRow("two remotes") << QVariantList{QVariantMap{{"remotes", QVariantList{"1.2.3.4 443 tcp", "5.6.7.8 443 tcp"}}}}
                                        + makeList("x 1 tcp", good).mid(1);
    QTest::newRow("no remote") << makeList("x 1 tcp", good).mid(1);
    QTest::newRow("remote with extra field") << makeList("1.2.3.4 443 tcp extra", good);
    QTest::newRow("remote bad protocol") << makeList("1.2.3.4 443 sctp", good);
    QTest::newRow("remote bad port") << makeList("1.2.3.4 99999 tcp", good);
    QTest::newRow("remote port 0") << makeList("1.2.3.4 0 tcp", good);
    // As a remote host, "--up" has the form of a command line option and must not count as a host
    // name.
    QTest::newRow("remote host option") << makeList("--up 443 tcp", good);
    QTest::newRow("remote newline") << makeList("1.2.3.4 443 tcp\nup /x", good);
    // "host name remote" shows that most base directives may be absent; here the management block
    // is gone as well.
    QTest::newRow("no management") << makeList("1.2.3.4 443 tcp", Pairs{{"dev", "tun"}, {"client", ""}});
    QTest::newRow("empty list") << QVariantList();
}

void TestServiceDirectives::refusesHostileLists()
{
    QFETCH(QVariantList, list);
    DirectiveValidator v;
    ValidatedConfig out;
    // A marker value: a refused list must leave the caller's file text as it was, so no half-built
    // configuration can be picked up after a failure.
    out.fileText = "untouched";
    QVERIFY(!v.validate(list, &out));
    QVERIFY(!v.errorString().isEmpty());
    QCOMPARE(out.fileText, QByteArray("untouched"));
}

// Rows list fragments that must and must not occur, rather than the full text, so the rule set may
// change elsewhere without breaking them.
void TestServiceDirectives::killSwitchRuleset_data()
{
    QTest::addColumn<bool>("kill");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    // With both switches off, only the table's removal is left: no chain, and the word "drop"
    // nowhere.
    QTest::newRow("both off") << false << false << QStringList{"delete table inet veltovpnserv"}
                              << QStringList{"chain output", "drop"};
    // The two tabs before "drop" pick out the catch-all rule on a line of its own. "meta nfproto
    // ipv6 drop" does not match that fragment, which lets the IPv6 row below require one and
    // forbid the other.
    QTest::newRow("kill switch") << true << false
                                 << QStringList{"oifname \"lo\" accept", "oifname \"tun*\" accept",
                                                "ip daddr 1.2.3.4 udp dport 1194 accept", "ip daddr 9.9.9.9 accept",
                                                "\t\tdrop\n"}
                                 << QStringList{"nfproto ipv6"};
    // The tunnel and its endpoints are set in this case too, but must not show up in the rules
    // while the kill switch is off.
    QTest::newRow("ipv6 only") << false << true << QStringList{"oifname \"lo\" accept", "meta nfproto ipv6 drop"}
                               << QStringList{"tun*", "daddr", "\t\tdrop\n"};
}

void TestServiceDirectives::killSwitchRuleset()
{
    QFETCH(bool, kill);
    QFETCH(bool, ipv6);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    VeltoService::KillSwitch ks(QStringLiteral("/nonexistent/nft"), false);
    ks.setKillSwitch(kill);
    ks.setIpv6LeakProtection(ipv6);
    ks.setTunnel(QStringLiteral("tun"), {{"1.2.3.4", "udp", 1194}, {"9.9.9.9", QString(), 0}});
    const QByteArray rules = ks.ruleset();
    // nft fails when asked to delete a table that does not exist. Declaring it first makes the
    // delete work on the first run as well as later ones, and clears old rules before new ones
    // follow.
    QVERIFY2(rules.startsWith("table inet veltovpnserv\ndelete table inet veltovpnserv\n"), rules.constData());
    for (const QString &p : present)
        QVERIFY2(rules.contains(p.toUtf8()), qPrintable(p + " missing in:\n" + rules));
    for (const QString &a : absent)
        QVERIFY2(!rules.contains(a.toUtf8()), qPrintable(a + " present in:\n" + rules));
    // Without the firewall option nothing is run, and the state counts as in place.
    QVERIFY(ks.apply());
}

QTEST_GUILESS_MAIN(TestServiceDirectives)
#include "tst_service_directives.moc"
