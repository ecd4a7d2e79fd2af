/*
 * Tests two yes-or-no filters, one for the text of an OpenVPN directive and one for a host given
 * in such a directive. Qt Test calls the slot ending in _data to fill a table, then runs the slot
 * of the same name once per row, which compares the filter's answer with the row's safe flag. The
 * text filter has to refuse line breaks and NUL and let other text through, while the host filter
 * takes nothing but a complete address or a well-formed name.
 */
#include "settings/directivesafety.h"

#include <QTest>

using namespace QVelto;

class DirectiveSafetyTest : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void host_data();
    void host();
};

void DirectiveSafetyTest::text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("safe");

    QTest::newRow("empty") << QString() << true;
    QTest::newRow("plain path") << QStringLiteral("/var/lib/velto/ca.crt") << true;
    QTest::newRow("blanks and quotes") << QStringLiteral("\"C:/a b/ca.crt\"") << true;
    QTest::newRow("non-latin") << QStringLiteral("k\u00f6ln") << true;
    QTest::newRow("tab") << QStringLiteral("a\tb") << true;
    // An OpenVPN configuration holds one directive per line, so the text after the LF would be
    // read as a directive of its own.
    QTest::newRow("LF injects a directive") << QStringLiteral("ca.crt\nscript-security 3") << false;
    QTest::newRow("CR") << QStringLiteral("ca.crt\rup /bin/sh") << false;
    QTest::newRow("CRLF at end") << QStringLiteral("ca.crt\r\n") << false;
    // The explicit length of 7 keeps the NUL inside the string; without it fromUtf16 would stop
    // there and the row would test just "ca".
    QTest::newRow("NUL in the middle") << QString::fromUtf16(u"ca\0.crt", 7) << false;
    // One NUL character makes a string of length 1, so it is refused although the empty string of
    // the first row is accepted.
    QTest::newRow("NUL alone") << QString(QChar(0)) << false;
}

void DirectiveSafetyTest::text()
{
    QFETCH(QString, text);
    QFETCH(bool, safe);
    QCOMPARE(isSafeDirectiveText(text), safe);
}

void DirectiveSafetyTest::host_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("safe");

    QTest::newRow("IPv4") << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("IPv4 zeros") << QStringLiteral("0.0.0.0") << true;
    QTest::newRow("IPv4 broadcast") << QStringLiteral("255.255.255.255") << true;
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << true;
    QTest::newRow("IPv6 full") << QStringLiteral("2001:db8:0:0:0:0:0:1") << true;
    QTest::newRow("IPv6 mapped IPv4") << QStringLiteral("::ffff:127.0.0.1") << true;
    // The address has to stand alone: a scope id is refused, and so is a single trailing blank in
    // the next row.
    QTest::newRow("IPv6 with scope") << QStringLiteral("fe80::1%eth0") << false;
    QTest::newRow("IPv6 with blank") << QStringLiteral("::1 ") << false;
    QTest::newRow("IPv4 octet too big") << QStringLiteral("256.1.1.1") << false;
    QTest::newRow("IPv4 short form") << QStringLiteral("127.1") << false;
    QTest::newRow("three numbers") << QStringLiteral("1.2.3") << false;
    QTest::newRow("numeric last label") << QStringLiteral("host.123") << false;
    QTest::newRow("numeric first label") << QStringLiteral("123.host") << true;
    QTest::newRow("single label") << QStringLiteral("localhost") << true;
    QTest::newRow("dotted name") << QStringLiteral("vpn-01.example.localhost") << true;
    QTest::newRow("trailing dot") << QStringLiteral("example.localhost.") << true;
    QTest::newRow("upper case and digits") << QStringLiteral("NL3.Example.COM") << true;
    // DNS limits a label to 63 characters, so this row and the next sit on either side of that
    // limit.
    QTest::newRow("63-character label") << QString(63, QLatin1Char('a')) + QStringLiteral(".test") << true;
    QTest::newRow("64-character label") << QString(64, QLatin1Char('a')) + QStringLiteral(".test") << false;
    // 4 labels of 61 + 3 dots + "a.b" style tail -> exactly 253 characters.
    QTest::newRow("253 characters") << (QString(61, 'a') + '.' + QString(61, 'b') + '.' + QString(61, 'c') + '.'
                                        + QString(61, 'd') + '.' + QString(5, 'e'))
                                    << true;
    // Four labels of 61 give 244, four dots make 248 and the tail of 6 makes 254, one more than
    // the longest accepted name.
    QTest::newRow("254 characters") << (QString(61, 'a') + '.' + QString(61, 'b') + '.' + QString(61, 'c') + '.'
                                        + QString(61, 'd') + '.' + QString(6, 'e'))
                                    << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("dot only") << QStringLiteral(".") << false;
    QTest::newRow("empty label") << QStringLiteral("a..b") << false;
    QTest::newRow("leading dot") << QStringLiteral(".example.test") << false;
    QTest::newRow("label starts with hyphen") << QStringLiteral("-a.test") << false;
    QTest::newRow("label ends with hyphen") << QStringLiteral("a-.test") << false;
    QTest::newRow("underscore") << QStringLiteral("a_b.test") << false;
    QTest::newRow("blank inside") << QStringLiteral("1.2.3.4 255.255.255.255") << false;
    QTest::newRow("directive after LF") << QStringLiteral("1.2.3.4\nup /bin/sh") << false;
    // The length of 10 covers the nine visible characters and the NUL behind them, which would
    // otherwise be lost before the filter sees it.
    QTest::newRow("NUL after name") << QString::fromUtf16(u"host.test\0", 10) << false;
    QTest::newRow("quote") << QStringLiteral("\"host.test\"") << false;
    QTest::newRow("non-ASCII letter") << QStringLiteral("k\u00f6ln.test") << false;
}

void DirectiveSafetyTest::host()
{
    QFETCH(QString, host);
    QFETCH(bool, safe);
    QCOMPARE(isSafeDirectiveHost(host), safe);
}

QTEST_GUILESS_MAIN(DirectiveSafetyTest)
#include "tst_openvpnconfig_directivesafety.moc"
