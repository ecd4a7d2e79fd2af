// The anchor list: reading VMS files, numbering, the IP-only mode, the cursor, rotation, the
// fallbacks down to the single built-in anchor, the tunnel anchor and base URLs.

#include "support/common/logcapture.h"

using VeltoTest::LogCapture;
#include "support/webservice/testcertificateauthority.h"
#include "support/webservice/vmsfilewriter.h"
#include "web/webanchorlist.h"
#include "web/webserviceconfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace QVelto;
using VeltoTest::VmsAnchor;
using VeltoTest::VmsCertificateAuthority;
using VeltoTest::VmsFileWriter;

namespace {

// Joins the parts into one VMS document without escaping or checking them, so callers can pass
// broken XML on purpose. The version is a complete element, and passing an empty one leaves it out
// of the document.
QByteArray vms(const QByteArray &version, const QByteArray &authorities, const QByteArray &anchors)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VMS>" + version + "<certificate_authority_list>"
           + authorities + "</certificate_authority_list><anchor_list>" + anchors + "</anchor_list></VMS>\n";
}

QByteArray version(const QByteArray &major, const QByteArray &minor)
{
    return "<version><major>" + major + "</major><minor>" + minor + "</minor></version>";
}

// The anchor is always marked as encrypted. The extra XML lands as further children after the
// host, which lets a row add a port, a prefix or an authority name.
QByteArray anchor(const QByteArray &host, const QByteArray &extra = QByteArray())
{
    return "<anchor><host_name>" + host + "</host_name><encrypted>true</encrypted>" + extra + "</anchor>";
}

// Walks the list by position with anchorAt(), so the result covers the whole list and does not
// depend on where the cursor stands.
QList<int> orderNumbers(const WebAnchorList &list)
{
    QList<int> numbers;
    for (int i = 0; i < list.count(); ++i)
        numbers << list.anchorAt(i)->orderNumber();
    return numbers;
}

QStringList hosts(const WebAnchorList &list)
{
    QStringList names;
    for (int i = 0; i < list.count(); ++i)
        names << list.anchorAt(i)->hostName();
    return names;
}

} // namespace

// Most tests write a small VMS file, build a WebAnchorList from its path and compare the result.
// Functions ending in _data supply the rows for the test of the same name, which QtTest then runs
// once per row.
class TestWebAnchorList : public QObject
{
    Q_OBJECT

private:
    // Holds the XML files of the tests and is removed together with the test object.
    QTemporaryDir dir_;
    // Created once in initTestCase() and shared by the tests that need a real certificate in PEM
    // form.
    std::unique_ptr<VeltoTest::TestCertificateAuthority> ca_;

    // Truncating lets the rows of a data-driven test reuse one file name. The QFile is closed on
    // return, so the contents are flushed before a list reads them. If the file can't be opened
    // the path comes back empty.
    QString writeFile(const QString &name, const QByteArray &contents)
    {
        const QString path = dir_.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        file.write(contents);
        return path;
    }

private slots:
    // A failed check here makes QtTest skip the test functions, so they can rely on the directory
    // and the authority being usable.
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        ca_ = std::make_unique<VeltoTest::TestCertificateAuthority>();
        QVERIFY2(ca_->isValid(), qPrintable(ca_->errorString()));
    }

    // QtTest calls this after each test function and data row, also when a check failed and
    // returned early, so overrides set by one test don't reach the next.
    void cleanup() { WebServiceConfig::resetOverrides(); }

    // The built-in list of the program's bundle (a small one of this test's own here).
    void resourceListInBothModes()
    {
        // Without a path the list comes straight from the bundle.
        WebAnchorList all;
        QCOMPARE(orderNumbers(all), QList<int>({1, 2, 3, 4, 5}));
        QCOMPARE(all.currentAnchor()->orderNumber(), 1);
        QCOMPARE(all.anchorAt(0)->baseUrl(), QStringLiteral("https://gateway.kivo.localhost:443/prod"));
        // Of the first two bundled anchors, the first carries the configured gateway key and the
        // second has none, so the key belongs to single anchors and not to the list as a whole.
        QCOMPARE(all.anchorAt(0)->cloudGatewayKey(), WebServiceConfig::cloudGatewayKey());
        QCOMPARE(all.anchorAt(0)->cloudGatewayKey().size(), 40);
        QCOMPARE(all.anchorAt(1)->cloudGatewayKey(), QString());
        for (int i = 0; i < all.count(); ++i)
            QVERIFY(all.anchorAt(i)->baseUrl().startsWith(QLatin1String("https://")));

        // Anchors 1 to 3 have names for hosts and are dropped; the two with IP addresses keep the
        // numbers 4 and 5 they have in the full list.
        WebAnchorList ipOnly(QString(), true);
        QCOMPARE(orderNumbers(ipOnly), QList<int>({4, 5}));
        QCOMPARE(hosts(ipOnly), QStringList({"127.0.0.10", "127.0.0.11"}));
    }

    // The rows accept majors 1 and 2, with 2.7 showing that a higher minor does no harm, and
    // refuse 3. An empty warning column means that no specific text is looked for.
    void versions_data()
    {
        QTest::addColumn<QByteArray>("versionXml");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("warning");
        QTest::newRow("2.0") << version("2", "0") << true << QString();
        QTest::newRow("2.7") << version("2", "7") << true << QString();
        QTest::newRow("1.0") << version("1", "0") << true << QString();
        QTest::newRow("3.1") << version("3", "1") << false << QStringLiteral("VMS File version is not supported.");
        // Both parts must be present and numeric: a missing minor, an empty minor and a word as
        // major end in the same warning.
        QTest::newRow("major only") << QByteArray("<version><major>2</major></version>") << false
                                    << QStringLiteral("Failed to detect VMS file version.");
        QTest::newRow("empty minor") << QByteArray("<version><major>2</major><minor></minor></version>") << false
                                     << QStringLiteral("Failed to detect VMS file version.");
        QTest::newRow("not a number") << version("two", "0") << false
                                      << QStringLiteral("Failed to detect VMS file version.");
        // Without a version element the file is refused too, but the row names no warning, so just
        // the general load failure is checked.
        QTest::newRow("no version") << QByteArray() << false << QString();
    }

    void versions()
    {
        QFETCH(QByteArray, versionXml);
        QFETCH(bool, accepted);
        QFETCH(QString, warning);
        const QString path = writeFile(QStringLiteral("version.xml"), vms(versionXml, {}, anchor("file.kivo.localhost")));
        // The capture has to exist before the list, because the file is read and the warnings are
        // logged inside the list's constructor.
        LogCapture log;
        WebAnchorList list(path);
        // A refused file falls back to the bundle's list.
        QCOMPARE(list.currentAnchor()->hostName(),
                 accepted ? QStringLiteral("file.kivo.localhost") : QStringLiteral("gateway.kivo.localhost"));
        if (!warning.isEmpty())
            QVERIFY(log.contains(warning));
        if (!accepted)
            QVERIFY(log.contains(QStringLiteral("Failed to load anchor list from file: ") + path));
    }

    // Numbering: left-out anchors use up no number; in IP-only mode dropped anchors do.
    void numbering_data()
    {
        QTest::addColumn<QByteArray>("anchors");
        QTest::addColumn<bool>("ipOnly");
        QTest::addColumn<QStringList>("expectedHosts");
        QTest::addColumn<QList<int>>("expectedNumbers");

        // Three kinds of host in one file: names, a plain IPv4 address, and IPv6 with and without
        // brackets. The brackets are stripped on reading, so [::2] is expected as ::2.
        const QByteArray mixed = anchor("a.localhost") + anchor("127.0.0.2") + anchor("b.localhost")
                                 + anchor("::1") + anchor("[::2]");
        QTest::newRow("all kept") << mixed << false
                                  << QStringList({"a.localhost", "127.0.0.2", "b.localhost", "::1", "::2"})
                                  << QList<int>({1, 2, 3, 4, 5});
        // The names at places 1 and 3 go, and the addresses keep 2, 4 and 5 instead of being
        // renumbered 1 to 3.
        QTest::newRow("ip only keeps numbers") << mixed << true << QStringList({"127.0.0.2", "::1", "::2"})
                                               << QList<int>({2, 4, 5});
        // The second and third entries have no usable host and are left out before numbering, so
        // b.localhost, fourth in the file, gets number 2.
        QTest::newRow("missing and empty host")
            << QByteArray(anchor("a.localhost") + "<anchor><port>80</port></anchor>"
                          + "<anchor><host_name></host_name></anchor>" + anchor("b.localhost"))
            << false << QStringList({"a.localhost", "b.localhost"}) << QList<int>({1, 2});
        // An anchor naming an authority that the file doesn't define is left out instead of being
        // used without its chain; c.localhost therefore moves up to number 2.
        QTest::newRow("unknown ca") << QByteArray(anchor("a.localhost")
                                                  + anchor("b.localhost", "<certificate_authority_name>nope</certificate_authority_name>")
                                                  + anchor("c.localhost"))
                                    << false << QStringList({"a.localhost", "c.localhost"}) << QList<int>({1, 2});
        // The host becomes part of the base URL, where a slash, a port or a user part would change
        // the meaning of the address. Such anchors are left out whole, so c.localhost is number 1.
        QTest::newRow("host with path or port refused")
            << QByteArray(anchor("evil.localhost/x?y=") + anchor("a.localhost:8443") + anchor("user@b.localhost")
                          + anchor("c.localhost"))
            << false << QStringList({"c.localhost"}) << QList<int>({1});
        // A prefix without a leading slash or with a query drops its anchor; a path of several
        // segments such as /prod/v1 is accepted.
        QTest::newRow("gateway prefix that is no path")
            << QByteArray(anchor("a.localhost", "<cloud_gateway_prefix>prod</cloud_gateway_prefix>")
                          + anchor("b.localhost", "<cloud_gateway_prefix>/p?x=1</cloud_gateway_prefix>")
                          + anchor("c.localhost", "<cloud_gateway_prefix>/prod/v1</cloud_gateway_prefix>"))
            << false << QStringList({"c.localhost"}) << QList<int>({1});
        // Unknown children are ignored, and when a child is repeated the last value wins, here
        // y.localhost.
        QTest::newRow("unknown child and later duplicate")
            << QByteArray("<anchor><colour>red</colour><host_name>x.localhost</host_name>"
                          "<host_name>y.localhost</host_name></anchor>")
            << false << QStringList({"y.localhost"}) << QList<int>({1});
        // The mismatched closing tag breaks the third anchor. The two read before it are kept, and
        // the list does not fall back to the bundle.
        QTest::newRow("parse error keeps earlier anchors")
            << QByteArray(anchor("a.localhost") + anchor("b.localhost") + "<anchor><host_name>c.localhost</oops>")
            << false << QStringList({"a.localhost", "b.localhost"}) << QList<int>({1, 2});
    }

    void numbering()
    {
        QFETCH(QByteArray, anchors);
        QFETCH(bool, ipOnly);
        QFETCH(QStringList, expectedHosts);
        QFETCH(QList<int>, expectedNumbers);
        const QString path = writeFile(QStringLiteral("numbering.xml"), vms(version("2", "0"), {}, anchors));
        WebAnchorList list(path, ipOnly);
        QCOMPARE(hosts(list), expectedHosts);
        QCOMPARE(orderNumbers(list), expectedNumbers);
    }

    void anchorValues_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("baseUrl");

        // With neither element given, the connection is unencrypted and the port is still 443, so
        // the URL is http with an explicit 443.
        QTest::newRow("defaults") << QByteArray() << "h.localhost" << 443 << false << "http://h.localhost:443";
        QTest::newRow("https, port") << QByteArray("<encrypted>true</encrypted><port>8443</port>") << "h.localhost"
                                     << 8443 << true << "https://h.localhost:8443";
        // The comparison is case-sensitive: "True" does not count as true and leaves the anchor on
        // http.
        QTest::newRow("True is http") << QByteArray("<encrypted>True</encrypted>") << "h.localhost" << 443 << false
                                      << "http://h.localhost:443";
        // An empty port element leaves the default of 443 in place, unlike a port that has text
        // but can't be converted, as in the next two rows.
        QTest::newRow("empty port keeps 443") << QByteArray("<encrypted>true</encrypted><port></port>") << "h.localhost"
                                              << 443 << true << "https://h.localhost:443";
        QTest::newRow("port not a number") << QByteArray("<port>https</port>") << "h.localhost" << 0 << false
                                           << "http://h.localhost:0";
        // 70000 is above 65535, the largest port number, and ends as 0 just like text that is no
        // number. The anchor itself stays in the list.
        QTest::newRow("port out of range") << QByteArray("<port>70000</port>") << "h.localhost" << 0 << false
                                           << "http://h.localhost:0";
        // The host name is stored without brackets; they are added when the base URL is built,
        // because the colons of the address would otherwise run into the port.
        QTest::newRow("ipv6 bracketed") << QByteArray("<encrypted>true</encrypted><port>8443</port>") << "::1" << 8443
                                        << true << "https://[::1]:8443";
        QTest::newRow("ipv4") << QByteArray("<encrypted>true</encrypted>") << "127.0.0.1" << 443 << true
                              << "https://127.0.0.1:443";
        QTest::newRow("gateway prefix") << QByteArray("<encrypted>true</encrypted><cloud_gateway_prefix>/v1</cloud_gateway_prefix>")
                                        << "gw.localhost" << 443 << true << "https://gw.localhost:443/v1";
    }

    void anchorValues()
    {
        QFETCH(QByteArray, extra);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, encrypted);
        QFETCH(QString, baseUrl);
        // Written out by hand because anchor() always adds an encrypted element, which would hide
        // the default that some rows check.
        const QByteArray one = "<anchor><host_name>" + host.toUtf8() + "</host_name>" + extra + "</anchor>";
        const QString path = writeFile(QStringLiteral("values.xml"), vms(version("2", "0"), {}, one));
        WebAnchorList list(path);
        QCOMPARE(list.count(), 1);
        // A freshly loaded list has its cursor on the first anchor, so no readFirstAnchor() is
        // needed.
        const QSharedPointer<WebAnchor> a = list.currentAnchor();
        QCOMPARE(a->hostName(), host);
        QCOMPARE(a->port(), port);
        QCOMPARE(a->encryptedConnection(), encrypted);
        QCOMPARE(a->baseUrl(), baseUrl);
        // The base URL ends without a slash, so a path can be appended directly. The result must
        // parse for each row, including those with port 0, IPv6 brackets or a prefix.
        QVERIFY(QUrl(a->baseUrl() + "/api/ip_echo/").isValid());
    }

    void certificateAuthorities()
    {
        const QByteArray good = ca_->certificatePem();
        // Three authorities: one with the same certificate twice, one whose block holds no valid
        // certificate, and one with an empty name around a good chain.
        const QByteArray chains =
            "<certificate_authority><name>good</name><chain>" + good + good + "</chain></certificate_authority>"
            "<certificate_authority><name>bad</name><chain>-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
            "-----END CERTIFICATE-----\n</chain></certificate_authority>"
            "<certificate_authority><name></name><chain>" + good + "</chain></certificate_authority>";
        // The first anchor uses the good chain and the second the bad one. The third names no
        // authority, so it must not pick up the chain with the empty name.
        const QByteArray anchors = anchor("a.localhost", "<certificate_authority_name>good</certificate_authority_name>")
                                   + anchor("b.localhost", "<certificate_authority_name>bad</certificate_authority_name>")
                                   + anchor("c.localhost");
        const QString path = writeFile(QStringLiteral("ca.xml"), vms(version("2", "0"), chains, anchors));
        LogCapture log;
        WebAnchorList list(path);
        // The bad chain is skipped while reading, which turns its name into an unknown one, so
        // b.localhost is left out and c.localhost becomes number 2.
        QCOMPARE(hosts(list), QStringList({"a.localhost", "c.localhost"}));
        QCOMPARE(orderNumbers(list), QList<int>({1, 2}));
        // Both certificates are kept although they are equal, so a chain is not reduced to
        // distinct entries.
        QCOMPARE(list.anchorAt(0)->certificateAuthority().size(), 2);
        QCOMPARE(list.anchorAt(0)->certificateAuthority().first(), ca_->certificate());
        QVERIFY(list.anchorAt(1)->certificateAuthority().isEmpty());
        QVERIFY(log.contains(QStringLiteral(
            "Read certificate authority chain bad- But this chain does not contain valid certificates. Skiped.")));
    }

    // A copy shares anchors and CA chains and stays whole after its original is gone.
    void copyOutlivesOriginal()
    {
        const QString path = writeFile(
            QStringLiteral("copy.xml"),
            VmsFileWriter::document({{QStringLiteral("own"), ca_->certificatePem()}},
                                    {{QStringLiteral("a.localhost"), 0, true, {}, QStringLiteral("own"), {}},
                                     {QStringLiteral("b.localhost"), 0, true, {}, {}, {}}}));
        auto original = std::make_unique<WebAnchorList>(path);
        // Moves the cursor to b.localhost before copying, so the check below shows that the copy
        // takes over the position and does not start again at the first anchor.
        original->readNextAnchor();
        WebAnchorList copy(*original);
        // Holds one anchor on its own, to check that its chain stays readable after the list it
        // came from is destroyed.
        QSharedPointer<WebAnchor> kept = original->anchorAt(0);
        original.reset();
        QCOMPARE(copy.currentAnchor()->hostName(), QStringLiteral("b.localhost"));
        QCOMPARE(copy.anchorAt(0)->certificateAuthority().size(), 1);
        QCOMPARE(kept->certificateAuthority().first(), ca_->certificate());
        QCOMPARE(copy.tunnelAnchor()->hostName(), WebServiceConfig::tunnelAnchorAddress());
    }

    // File, then bundle, then the single built-in anchor.
    void fallbackChain()
    {
        // The file is well formed and has a supported version, but its one anchor lacks a host. A
        // file that yields no anchors counts as failed, just like an unreadable one.
        const QString allLeftOut = writeFile(QStringLiteral("leftout.xml"),
                                             vms(version("2", "0"), {}, "<anchor><port>1</port></anchor>"));
        {
            LogCapture log;
            WebAnchorList list(allLeftOut);
            QVERIFY(log.contains(QStringLiteral("Failed to load anchor list from file: ") + allLeftOut));
            QVERIFY(log.contains(QStringLiteral("Anchor list was loaded from internal resources.")));
            QCOMPARE(list.count(), 5);
        }
        // Gives the last fallback a host that appears nowhere else, so the check can't be met by a
        // bundled anchor. cleanup() removes the override.
        WebServiceConfig::Overrides overrides;
        overrides.fallbackAnchorHost = QStringLiteral("fallback.kivo.localhost");
        WebServiceConfig::setOverrides(overrides);
        // Unregisters the bundle so that the second source fails as well. It is registered again
        // at the end of this function for tests that run later.
        Q_CLEANUP_RESOURCE(webtestres);
        {
            LogCapture log;
            // The path does not exist and IP-only mode is on, so the result must come from the
            // built-in anchor, whose host is a name and would be dropped by the filter.
            WebAnchorList list(dir_.filePath(QStringLiteral("missing.xml")), true);
            QVERIFY(log.contains(
                QStringLiteral("Failed to load anchor from internal resources. Added singel default anchor.")));
            // The built-in anchor is there whatever the IP-only mode.
            QCOMPARE(list.count(), 1);
            const QSharedPointer<WebAnchor> a = list.currentAnchor();
            QCOMPARE(a->hostName(), QStringLiteral("fallback.kivo.localhost"));
            QCOMPARE(a->orderNumber(), 1);
            QCOMPARE(a->baseUrl(), QStringLiteral("https://fallback.kivo.localhost:443"));
            QVERIFY(a->certificateCommonName().isEmpty());
        }
        Q_INIT_RESOURCE(webtestres);
    }

    // Rotation keeps the cyclic order: choosing 3 out of 1 to 5 gives 3, 4, 5, 1, 2. The numbers
    // travel with their anchors and are not assigned anew.
    void setFirstAnchorRotates()
    {
        QByteArray five;
        for (int i = 1; i <= 5; ++i)
            five += anchor("h" + QByteArray::number(i) + ".localhost");
        const QString path = writeFile(QStringLiteral("five.xml"), vms(version("2", "0"), {}, five));
        WebAnchorList list(path);
        // There is no anchor 9, so the call returns false and must leave the order untouched.
        QVERIFY(!list.setFirstAnchor(9));
        QCOMPARE(orderNumbers(list), QList<int>({1, 2, 3, 4, 5}));
        // Puts the cursor on anchor 2 first. After the rotation it must be on 3, the new front; an
        // unchanged index would give 4, and following the anchor would give 2.
        list.readNextAnchor();
        QVERIFY(list.setFirstAnchor(3));
        QCOMPARE(orderNumbers(list), QList<int>({3, 4, 5, 1, 2}));
        QCOMPARE(list.currentAnchor()->orderNumber(), 3);
    }

    void cursorAndIpOnlyAfterLoading()
    {
        const QString path = writeFile(QStringLiteral("cursor.xml"),
                                       vms(version("2", "0"), {},
                                           anchor("a.localhost") + anchor("b.localhost") + anchor("127.0.0.5")
                                               + anchor("c.localhost") + anchor("127.0.0.6")));
        WebAnchorList list(path);
        // Switching the mode on after loading removes nothing, so the count stays at 5. It changes
        // which anchors readNextAnchor() stops at.
        list.setProvidingIpAnchors(true);
        QCOMPARE(list.count(), 5);
        list.readFirstAnchor();
        QCOMPARE(list.currentAnchor()->hostName(), QStringLiteral("a.localhost")); // first, whatever the mode
        // From a.localhost the cursor skips b.localhost and stops at the address in third place;
        // the next step skips c.localhost in the same way.
        list.readNextAnchor();
        QCOMPARE(list.currentAnchor()->hostName(), QStringLiteral("127.0.0.5"));
        list.readNextAnchor();
        QCOMPARE(list.currentAnchor()->hostName(), QStringLiteral("127.0.0.6"));
        // No address is left, so the cursor moves past the last anchor, where currentAnchor()
        // returns a null pointer that callers have to check for.
        list.readNextAnchor();
        QVERIFY(list.atEnd());
        QVERIFY(list.currentAnchor().isNull());
        list.readNextAnchor(); // stays at the end
        QVERIFY(list.atEnd());

        // Tunnel mode makes currentAnchor() return the tunnel anchor without moving the cursor,
        // which is why atEnd() stays true while an anchor is available.
        list.setTunnelMode(true);
        QVERIFY(list.atEnd());
        const QSharedPointer<WebAnchor> tunnel = list.currentAnchor();
        QVERIFY(tunnel);
        // Number 0 keeps the tunnel anchor apart from the list, whose numbering starts at 1.
        QCOMPARE(tunnel->orderNumber(), 0);
        QCOMPARE(tunnel->hostName(), WebServiceConfig::tunnelAnchorAddress());
        QCOMPARE(tunnel->certificateCommonName(), WebServiceConfig::tunnelAnchorCommonName());
        QVERIFY(tunnel->encryptedConnection());
        QVERIFY(tunnel->cloudGatewayKey().isEmpty());
        // Leaving tunnel mode brings the old cursor position back into view: still at the end,
        // hence null again.
        list.setTunnelMode(false);
        QVERIFY(list.currentAnchor().isNull());
    }
};

int main(int argc, char **argv)
{
    // Registers the test's own bundle before the first list is built, since lists without a usable
    // file read their anchors from it.
    Q_INIT_RESOURCE(webtestres);
    QCoreApplication app(argc, argv);
    TestWebAnchorList test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webanchorlist.moc"
