/*
 * Feeds hand-written bodies to the reply parser and checks both the parsed values and the success
 * flag, without any network. Most tests come in pairs: a function ending in _data fills a table of
 * named rows, and the test of the same name runs once per row. Flags handed to the parser start at
 * the opposite of the expected result, so that a flag the parser forgot to write is noticed. The
 * server list tests start from one complete record and damage it in a single place, which ties
 * each refusal to its cause.
 */
#include "web/webservicereplyparser.h"

#include "support/common/testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtTest>

using QVelto::WebServiceReplyParser;

namespace {

using Row = QList<QVariant>;

// Holds the nine keys a record needs to be kept, and two more (main_ip and ipsec_hidden) that do
// not belong to that required set. Tests copy the record and change one key, so it must stay valid
// as it stands.
QJsonObject completeRecord(const QString &domain = QStringLiteral("nl1.servers.localhost"))
{
    return QJsonObject{
        {QStringLiteral("domain"), domain},
        {QStringLiteral("country_code"), QStringLiteral("NL")},
        {QStringLiteral("name"), QStringLiteral("Amsterdam")},
        {QStringLiteral("listen_ip_pool"), QJsonArray{QStringLiteral("127.0.1.1"), QStringLiteral("127.0.2.1")}},
        {QStringLiteral("ca"), QStringLiteral("Q0E=")},
        {QStringLiteral("ssh_user_name"), QStringLiteral("kivo")},
        {QStringLiteral("ssh_user_key"), QStringLiteral("S0VZ")},
        {QStringLiteral("openvpn_hidden"), true},
        {QStringLiteral("openvpn_private"), false},
        {QStringLiteral("main_ip"), QStringLiteral("127.0.1.1")},
        {QStringLiteral("ipsec_hidden"), true},
    };
}

// Wraps the records in a top-level array, the one form parseServerList() accepts.
QByteArray arrayOf(const QList<QJsonObject> &records)
{
    QJsonArray array;
    for (const QJsonObject &r : records)
        array.append(r);
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// insert() replaces the pool of the complete record, so the pool is the only thing that differs
// from a record that is kept.
QJsonObject withPool(const QJsonArray &pool)
{
    QJsonObject r = completeRecord();
    r.insert(QStringLiteral("listen_ip_pool"), pool);
    return r;
}

} // namespace

// Qt Test pairs each slot with its _data slot by name, so the two must be renamed together.
class TestWebServiceReplyParser : public QObject
{
    Q_OBJECT

private slots:
    void ipEcho_data();
    void ipEcho();
    void login_data();
    void login();
    void profile_data();
    void profile();
    void serverListRecord_data();
    void serverListRecord();
    void serverListRowValues();
    void serverListKeepsOrderAndSkipsOthers();
    void serverListRefusesNonArray_data();
    void serverListRefusesNonArray();
    void builtInServerListParsesCompletely();
    void ssNew_data();
    void ssNew();
    void ssSession_data();
    void ssSession();
    void ssSessionWithoutReadyFlag();
    void updatePage_data();
    void updatePage();
    void urlPaths_data();
    void urlPaths();
    void nullOkPointersAreAllowed();
};

// The address is passed on as text, IPv6 included. A null value, a missing key and broken JSON all
// give the same result: an empty string and a false flag.
void TestWebServiceReplyParser::ipEcho_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("ok");
    QTest::newRow("address") << QByteArray(R"({"sender_ip":"127.0.0.1"})") << "127.0.0.1" << true;
    QTest::newRow("other keys ignored") << QByteArray(R"({"x":1,"sender_ip":"::1"})") << "::1" << true;
    QTest::newRow("null") << QByteArray(R"({"sender_ip":null})") << "" << false;
    QTest::newRow("missing") << QByteArray(R"({"ip":"127.0.0.1"})") << "" << false;
    QTest::newRow("array top level") << QByteArray(R"(["127.0.0.1"])") << "" << false;
    // The closing brace is missing. The address could still be read by eye, but a document that
    // does not parse as a whole yields nothing.
    QTest::newRow("malformed") << QByteArray(R"({"sender_ip":"127.0.0.1")") << "" << false;
    QTest::newRow("empty body") << QByteArray() << "" << false;
    QTest::newRow("html error page") << QByteArray("<html>502</html>") << "" << false;
}

void TestWebServiceReplyParser::ipEcho()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, ip);
    QFETCH(bool, ok);
    // Starting from the opposite value makes the comparison fail if the parser leaves the flag
    // alone.
    bool parsed = !ok;
    QCOMPARE(WebServiceReplyParser::parseIpEcho(body, &parsed), ip);
    QCOMPARE(parsed, ok);
}

// A login counts only if status is exactly the text "ok". Capitals, a boolean true, or "ok" under
// another key are refused.
void TestWebServiceReplyParser::login_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("ok") << QByteArray(R"({"status":"ok"})") << true;
    QTest::newRow("error") << QByteArray(R"({"status":"error","message":"x"})") << false;
    QTest::newRow("no status") << QByteArray(R"({"message":"ok"})") << false;
    QTest::newRow("letter case") << QByteArray(R"({"status":"OK"})") << false;
    QTest::newRow("boolean status") << QByteArray(R"({"status":true})") << false;
    QTest::newRow("array") << QByteArray(R"(["ok"])") << false;
    QTest::newRow("malformed") << QByteArray(R"({"status":"ok")") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

// parseLogin() has no separate success flag, so a refused login and an unreadable body look the
// same to the caller.
void TestWebServiceReplyParser::login()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QCOMPARE(WebServiceReplyParser::parseLogin(body), accepted);
}

// Dates are read as day.month.year. The success flag speaks for the reply as a whole: a date that
// cannot be read gives an invalid QDate but leaves the flag true, so callers have to check the
// date itself.
void TestWebServiceReplyParser::profile_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QDate>("endPaid");
    QTest::addColumn<bool>("ok");
    QTest::newRow("paid") << QByteArray(R"({"active":true,"end_paid":"31.12.2020"})") << true << QDate(2020, 12, 31) << true;
    QTest::newRow("inactive") << QByteArray(R"({"active":false,"end_paid":"01.02.2030"})") << false << QDate(2030, 2, 1) << true;
    // Without end_paid the parser falls back to 1 January 2011, a valid date in the past, whereas
    // an unreadable value gives an invalid date.
    QTest::newRow("no end_paid") << QByteArray(R"({"active":true})") << true << QDate(2011, 1, 1) << true;
    // A missing active flag counts as inactive and does not fail the reply.
    QTest::newRow("no active") << QByteArray(R"({"end_paid":"31.12.2020"})") << false << QDate(2020, 12, 31) << true;
    QTest::newRow("ISO date") << QByteArray(R"({"active":true,"end_paid":"2020-12-31"})") << true << QDate() << true;
    // 31 February matches the pattern but is no real day, so it ends as an invalid date and is not
    // moved into March.
    QTest::newRow("impossible date") << QByteArray(R"({"active":true,"end_paid":"31.02.2020"})") << true << QDate() << true;
    QTest::newRow("error key") << QByteArray(R"({"error":"Authentication credentials were not provided."})") << false << QDate() << false;
    // The mere presence of an error key refuses the reply, even if its value is null and good data
    // stands beside it.
    QTest::newRow("error key beside data") << QByteArray(R"({"active":true,"end_paid":"31.12.2020","error":null})") << false << QDate() << false;
    QTest::newRow("array") << QByteArray(R"([{"active":true}])") << false << QDate() << false;
    QTest::newRow("malformed") << QByteArray(R"({"active":tru})") << false << QDate() << false;
}

// On a refusal the result must be inactive with an invalid date, so nothing from the body leaks
// into it.
void TestWebServiceReplyParser::profile()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, active);
    QFETCH(QDate, endPaid);
    QFETCH(bool, ok);
    bool parsed = !ok;
    const QPair<bool, QDate> result = WebServiceReplyParser::parseProfile(body, &parsed);
    QCOMPARE(parsed, ok);
    QCOMPARE(result.first, active);
    QCOMPARE(result.second, endPaid);
}

// Each body is an array with one record. The kept column says whether that record becomes a row,
// and pool is the address list joined with semicolons as it appears in the row.
void TestWebServiceReplyParser::serverListRecord_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("pool");

    QTest::newRow("complete") << arrayOf({completeRecord()}) << true << "127.0.1.1;127.0.2.1";
    // An empty pool is accepted and gives an empty text, unlike a missing pool, which drops the
    // record.
    QTest::newRow("empty pool") << arrayOf({withPool(QJsonArray())}) << true << "";
    QTest::newRow("three addresses")
        << arrayOf({withPool(QJsonArray{QStringLiteral("127.0.0.2"), QStringLiteral("0.0.0.0"), QStringLiteral("255.255.255.255")})})
        << true << "127.0.0.2;0.0.0.0;255.255.255.255";

    // The keys a record cannot do without. Each round of the loop removes one of them from a fresh
    // record, so no removal carries over to the next.
    const char *const keys[] = {"domain", "country_code", "name", "listen_ip_pool", "ca",
                                "ssh_user_name", "ssh_user_key", "openvpn_hidden", "openvpn_private"};
    for (const char *key : keys) {
        QJsonObject r = completeRecord();
        r.remove(QLatin1String(key));
        QTest::addRow("without %s", key) << arrayOf({r}) << false << "";
    }

    QJsonObject poolText = completeRecord();
    poolText.insert(QStringLiteral("listen_ip_pool"), QStringLiteral("127.0.1.1"));
    QTest::newRow("pool is a text") << arrayOf({poolText}) << false << "";
    // One bad element drops the whole record; the parser does not keep the good addresses and skip
    // the rest.
    QTest::newRow("pool holds a number") << arrayOf({withPool(QJsonArray{QStringLiteral("127.0.1.1"), 5})}) << false << "";
    QTest::newRow("pool holds null") << arrayOf({withPool(QJsonArray{QJsonValue()})}) << false << "";

    // Addresses go into the privileged OpenVPN configuration: only plain IPv4 literals.
    const char *const badAddresses[] = {
        "127.0.0", "127.0.0.1.5", "256.0.0.1", "127.0.0.01", "0x7f.0.0.1", " 127.0.0.1",
        "127.0.0.1 ", "127.0.0.1\nremote evil.example", "::1", "vpn.example", "", "127..0.1",
        "127.0.0.1;127.0.0.2", "1234.0.0.1", "-1.0.0.1", "１２７.0.0.1",
    };
    // The bad address always follows a good one, so it cannot be missed by looking at the first
    // entry alone. Among the cases are a leading zero, a line break that would start a new
    // configuration line, full-width digits, and a semicolon that would read as two addresses once
    // the pool is joined. The line break is written as \n in the row name to keep the test output
    // on one line.
    for (const char *bad : badAddresses)
        QTest::addRow("pool address \"%s\"", qPrintable(QString::fromUtf8(bad).replace(QLatin1Char('\n'), QLatin1String("\\n"))))
            << arrayOf({withPool(QJsonArray{QStringLiteral("127.0.1.1"), QString::fromUtf8(bad)})}) << false << "";
}

void TestWebServiceReplyParser::serverListRecord()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, kept);
    QFETCH(QString, pool);
    // A row left over from before must be gone afterwards: the parser replaces the content of the
    // list and does not append to it.
    QList<Row> rows{Row{QStringLiteral("stale")}};
    bool ok = false;
    WebServiceReplyParser::parseServerList(body, rows, &ok);
    // True for dropped records too. Leaving out an unusable record is normal, and the flag only
    // reports whether the body was an array.
    QVERIFY(ok);
    QCOMPARE(rows.size(), kept ? 1 : 0);
    if (kept)
        QCOMPARE(rows.first().at(WebServiceReplyParser::ListenIpPoolColumn).toString(), pool);
}

void TestWebServiceReplyParser::serverListRowValues()
{
    QList<Row> rows;
    bool ok = false;
    QJsonObject record = completeRecord();
    // Both flags are turned round from the values in completeRecord(), so a parser that returned
    // fixed values or mixed the two up would show.
    record.insert(QStringLiteral("openvpn_hidden"), false);
    record.insert(QStringLiteral("openvpn_private"), true);
    WebServiceReplyParser::parseServerList(arrayOf({record}), rows, &ok);
    QVERIFY(ok);
    QCOMPARE(rows.size(), 1);
    const Row row = rows.first();
    QCOMPARE(row.size(), int(WebServiceReplyParser::ServerRowColumnCount));
    // Pins the column order that other code relies on through the column constants. Columns 8 and
    // 9 are 0 although no key in the record supplies such a number, so they are starting values
    // set by the parser.
    const Row expected{QStringLiteral("nl1.servers.localhost"), QStringLiteral("NL"), QStringLiteral("Amsterdam"),
                       QStringLiteral("127.0.1.1;127.0.2.1"), QStringLiteral("Q0E="), QStringLiteral("kivo"),
                       QStringLiteral("S0VZ"), false, 0, 0, true};
    QCOMPARE(row, expected);
    // QVariant compares a bool and an int by value, so false equals 0 and the comparison above
    // would accept either. The types are therefore checked one by one.
    QCOMPARE(row.at(7).userType(), int(QMetaType::Bool));
    QCOMPARE(row.at(8).userType(), int(QMetaType::Int));
    QCOMPARE(row.at(9).userType(), int(QMetaType::Int));
    QCOMPARE(row.at(10).userType(), int(QMetaType::Bool));
}

void TestWebServiceReplyParser::serverListKeepsOrderAndSkipsOthers()
{
    // Serves as an object that looks like a server but lacks one required key, to stand among the
    // entries that are no objects at all.
    QJsonObject broken = completeRecord(QStringLiteral("broken"));
    broken.remove(QStringLiteral("ssh_user_key"));
    // Seven entries of which two are usable. The number, the text, the null and the broken record
    // are skipped, and the record inside the nested array is not dug out. The two good ones, at
    // the very start and end, must keep their order.
    QJsonArray array{QJsonValue(completeRecord(QStringLiteral("a"))), 42, QStringLiteral("text"), QJsonValue(),
                     QJsonArray{QJsonValue(completeRecord(QStringLiteral("nested")))}, QJsonValue(broken),
                     QJsonValue(completeRecord(QStringLiteral("b")))};
    QList<Row> rows;
    bool ok = false;
    WebServiceReplyParser::parseServerList(QJsonDocument(array).toJson(), rows, &ok);
    QVERIFY(ok);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).first().toString(), QStringLiteral("a"));
    QCOMPARE(rows.at(1).first().toString(), QStringLiteral("b"));

    // An array with nothing usable is still a good answer, and it empties the rows.
    rows = {Row{1}};
    WebServiceReplyParser::parseServerList("[]", rows, &ok);
    QVERIFY(ok);
    QVERIFY(rows.isEmpty());
}

// Bodies whose top level is not an array, or that are not valid JSON. An object holding an empty
// servers array is refused as well, since the parser does not look for a list inside it.
void TestWebServiceReplyParser::serverListRefusesNonArray_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("object") << QByteArray(R"({"servers":[]})");
    QTest::newRow("malformed") << QByteArray(R"([{"domain":"a"},)");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("number") << QByteArray("3");
}

void TestWebServiceReplyParser::serverListRefusesNonArray()
{
    QFETCH(QByteArray, body);
    // After a refusal the caller's rows must be just as they were, so a bad reply cannot wipe a
    // list that was loaded earlier. This differs from an empty array, which is a good answer and
    // clears them.
    const QList<Row> before{Row{QStringLiteral("kept"), 1}};
    QList<Row> rows = before;
    bool ok = true;
    // Has to come before the call. It keeps the warning out of the output and also makes the test
    // fail if the warning is never printed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error Server List response parsing: ")));
    WebServiceReplyParser::parseServerList(body, rows, &ok);
    QVERIFY(!ok);
    QCOMPARE(rows, before);
}

// The parser drops bad records without reporting failure, so a mistake in the shipped list would
// go unnoticed at run time. Comparing the number of rows with the number of records brings it to
// light.
void TestWebServiceReplyParser::builtInServerListParsesCompletely()
{
    QFile file(VeltoTest::sourceDir() + QStringLiteral("/app/resources/data/default_server_list.json"));
    if (!file.exists())
        QSKIP("the built-in server list is not in the source tree");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    // Counted straight from the JSON and not through the parser, so that there is an independent
    // number to compare with.
    const int records = QJsonDocument::fromJson(data).array().size();
    // An unreadable or empty file gives 0 records, and the comparisons below would then pass
    // without having checked anything.
    QVERIFY(records > 0);

    QList<Row> rows;
    bool ok = false;
    WebServiceReplyParser::parseServerList(data, rows, &ok);
    QVERIFY(ok);
    QCOMPARE(rows.size(), records);
    // A set drops duplicates, so its size equals the number of records only if no domain occurs
    // twice.
    QSet<QString> domains;
    for (const Row &row : rows) {
        QCOMPARE(row.size(), int(WebServiceReplyParser::ServerRowColumnCount));
        domains.insert(row.at(WebServiceReplyParser::DomainColumn).toString());
        // The parser itself accepts an empty pool, so the requirement that each built-in server
        // has an address is checked here.
        QVERIFY(!row.at(WebServiceReplyParser::ListenIpPoolColumn).toString().isEmpty());
        QVERIFY(!QByteArray::fromBase64(row.at(WebServiceReplyParser::CaColumn).toString().toLatin1()).isEmpty());
    }
    QCOMPARE(domains.size(), records);
}

// A session id is handed on only together with the status "ok". The refused row carries an id as
// well, which must not reach the caller.
void TestWebServiceReplyParser::ssNew_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("ok");
    QTest::newRow("created") << QByteArray(R"({"status":"ok","session_id":"ab12"})") << "ab12" << true;
    // An id sent as a number is turned into text, 77 into "77", because callers append it to a URL
    // path.
    QTest::newRow("numeric id") << QByteArray(R"({"status":"ok","session_id":77})") << "77" << true;
    QTest::newRow("refused") << QByteArray(R"({"status":"error","session_id":"ab12"})") << "" << false;
    QTest::newRow("no id") << QByteArray(R"({"status":"ok"})") << "" << false;
    QTest::newRow("no status") << QByteArray(R"({"session_id":"ab12"})") << "" << false;
    QTest::newRow("array") << QByteArray(R"(["ok","ab12"])") << "" << false;
    QTest::newRow("malformed") << QByteArray(R"({"status":"ok",)") << "" << false;
}

void TestWebServiceReplyParser::ssNew()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, id);
    QFETCH(bool, ok);
    bool parsed = !ok;
    QCOMPARE(WebServiceReplyParser::parseSsApiSsNew(body, &parsed), id);
    QCOMPARE(parsed, ok);
}

namespace {
// Joins raw JSON fragments without quoting them, so both arguments must already be valid JSON
// values. That is why the default status carries its own quotes: the session {"port":1} gives
// {"status":"ok","session":{"port":1}}.
QByteArray sessionBody(const QByteArray &session, const QByteArray &status = "\"ok\"")
{
    return "{\"status\":" + status + ",\"session\":" + session + "}";
}
} // namespace

// A session is accepted if the status is "ok", is_active is true and the port is usable. is_ready
// does not decide that; it is only reported through its own flag, so a session that is not ready
// yet is still a good answer.
void TestWebServiceReplyParser::ssSession_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("ready"); // -1: the flag is left alone

    QTest::newRow("ready")
        << sessionBody(R"({"is_active":true,"is_ready":true,"password":"pw","port":8388})") << true << "pw" << 8388 << 1;
    QTest::newRow("not ready yet")
        << sessionBody(R"({"is_active":true,"is_ready":false,"password":"pw","port":8388})") << true << "pw" << 8388 << 0;
    QTest::newRow("highest port")
        << sessionBody(R"({"is_active":true,"is_ready":true,"password":"pw","port":65535})") << true << "pw" << 65535 << 1;
    // A port written as a text is accepted as long as it holds a valid number.
    QTest::newRow("port as text")
        << sessionBody(R"({"is_active":true,"is_ready":true,"password":"pw","port":"8388"})") << true << "pw" << 8388 << 1;
    // An inactive session is a failure even though it says ready, and the ready flag is not
    // written.
    QTest::newRow("inactive")
        << sessionBody(R"({"is_active":false,"is_ready":true,"password":"pw","port":8388})") << false << "" << 0 << -1;
    QTest::newRow("no is_active")
        << sessionBody(R"({"is_ready":true,"password":"pw","port":8388})") << false << "" << 0 << -1;
    QTest::newRow("status error")
        << sessionBody(R"({"is_active":true,"is_ready":true,"password":"pw","port":8388})", "\"error\"") << false << "" << 0 << -1;
    QTest::newRow("session not an object") << sessionBody(R"("pw:8388")") << false << "" << 0 << -1;
    QTest::newRow("no session") << QByteArray(R"({"status":"ok"})") << false << "" << 0 << -1;
    QTest::newRow("no status") << QByteArray(R"({"session":{"is_active":true,"port":8388}})") << false << "" << 0 << -1;
    QTest::newRow("malformed") << QByteArray(R"({"status":"ok","session":{)") << false << "" << 0 << -1;
    // A port the server cannot listen on is a bad answer, never a port cut to 16 bits.
    const char *const badPorts[] = {"0", "65536", "73924", "-1", "8388.5", "null", "\"x\"", "true", "[8388]"};
    // 73924 is 65536 + 8388, so cutting it to 16 bits would give the believable port 8388, and
    // 65536 would become 0. The other values check that a fraction is not rounded and that null, a
    // boolean or an array is not converted into a number.
    for (const char *bad : badPorts) {
        // The value is pasted into the body as it stands, which is why the text case brings its
        // own quotes.
        QTest::addRow("port %s", bad)
            << sessionBody(QByteArray(R"({"is_active":true,"is_ready":true,"password":"pw","port":)") + bad + "}")
            << false << "" << 0 << -1;
    }
    QTest::newRow("no port")
        << sessionBody(R"({"is_active":true,"is_ready":true,"password":"pw"})") << false << "" << 0 << -1;
}

// A failed parse must give an empty password and port 0, so no half-read credentials come back.
void TestWebServiceReplyParser::ssSession()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, password);
    QFETCH(int, port);
    QFETCH(int, ready);
    // Start the flag at the opposite of what a success would write, to see every write.
    bool isReady = ready != 1;
    const bool before = isReady;
    bool parsed = !ok;
    const QPair<QString, quint16> result = WebServiceReplyParser::parseSsApiSs(body, &isReady, &parsed);
    QCOMPARE(parsed, ok);
    QCOMPARE(result.first, password);
    // Widened to int to match the type of the table column, since QCOMPARE wants both sides to
    // have the same type.
    QCOMPARE(int(result.second), port);
    if (ready < 0)
        QCOMPARE(isReady, before);
    else
        QCOMPARE(isReady, ready == 1);
}

// The ready pointer may be null for a caller that only wants the credentials; the result and the
// success flag are the same without it.
void TestWebServiceReplyParser::ssSessionWithoutReadyFlag()
{
    bool ok = false;
    const QPair<QString, quint16> result = WebServiceReplyParser::parseSsApiSs(
        sessionBody(R"({"is_active":true,"is_ready":true,"password":"pw","port":8388})"), nullptr, &ok);
    QVERIFY(ok);
    QCOMPARE(result.second, quint16(8388));
}

// The URL is accepted if its scheme is http or https and it names a host. The version and the URL
// are returned together or not at all.
void TestWebServiceReplyParser::updatePage_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QUrl>("url");
    QTest::newRow("https") << QByteArray(R"({"version":"2.6.0","download_page_url":"https://kivo.localhost/download/"})")
                           << true << "2.6.0" << QUrl(QStringLiteral("https://kivo.localhost/download/"));
    QTest::newRow("http with port") << QByteArray(R"({"version":"2.6.0","download_page_url":"http://127.0.0.1:8080/d"})")
                                    << true << "2.6.0" << QUrl(QStringLiteral("http://127.0.0.1:8080/d"));
    // QUrl turns the scheme into lower case while parsing, so capitals pass the check and the
    // result compares equal to the usual spelling.
    QTest::newRow("scheme in capitals") << QByteArray(R"({"version":"3","download_page_url":"HTTPS://kivo.localhost/"})")
                                        << true << "3" << QUrl(QStringLiteral("https://kivo.localhost/"));
    // A space in the path does not refuse the URL; it is read in tolerant mode and becomes %20.
    QTest::newRow("tolerant parsing") << QByteArray(R"({"version":"3","download_page_url":"https://kivo.localhost/a b"})")
                                      << true << "3" << QUrl(QStringLiteral("https://kivo.localhost/a%20b"));
    const char *const refused[] = {"file:///etc/passwd", "javascript:alert(1)", "ftp://kivo.localhost/",
                                   "https://", "http:///path", "/download/", "kivo.localhost/download",
                                   "", "smb://127.0.0.1/share"};
    for (const char *url : refused) {
        QTest::addRow("refused %s", url)
            << (QByteArray(R"({"version":"3","download_page_url":")") + url + "\"}") << false << "" << QUrl();
    }
    QTest::newRow("no url") << QByteArray(R"({"version":"3"})") << false << "" << QUrl();
    QTest::newRow("no version") << QByteArray(R"({"download_page_url":"https://kivo.localhost/"})") << false << "" << QUrl();
    // The value is an object that contains a good URL, but only a text directly under the key
    // counts.
    QTest::newRow("url not a text") << QByteArray(R"({"version":"3","download_page_url":{"href":"https://kivo.localhost/"}})")
                                    << false << "" << QUrl();
    QTest::newRow("array") << QByteArray(R"(["3","https://kivo.localhost/"])") << false << "" << QUrl();
}

// A refusal must leave both halves empty, the version too, so the caller cannot announce an update
// without a page to open.
void TestWebServiceReplyParser::updatePage()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, version);
    QFETCH(QUrl, url);
    bool parsed = !ok;
    const QPair<QString, QUrl> result = WebServiceReplyParser::parseGetUpdateDownloadPage(body, &parsed);
    QCOMPARE(parsed, ok);
    QCOMPARE(result.first, version);
    QCOMPARE(result.second, url);
}

// Uses plain numbers instead of the enumerator names, so that renumbering the enum fails here. The
// unused value 2 and the values just outside the range, -1 and 10, give an empty path.
void TestWebServiceReplyParser::urlPaths_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("path");
    QTest::newRow("0") << 0 << "/api/ip_echo/";
    QTest::newRow("1") << 1 << "/api/detail_server_list/";
    QTest::newRow("2 unused") << 2 << "";
    QTest::newRow("3") << 3 << "/api/user_profile/";
    QTest::newRow("4") << 4 << "/api/get_update_download_page/";
    QTest::newRow("5") << 5 << "/api/logout/";
    QTest::newRow("6") << 6 << "/api/login/";
    QTest::newRow("7") << 7 << "/api/ssapi/ssnew/";
    QTest::newRow("8") << 8 << "/api/ssapi/ss/";
    QTest::newRow("9") << 9 << "/api/ssapi/ssclose/";
    QTest::newRow("10") << 10 << "";
    QTest::newRow("-1") << -1 << "";
}

void TestWebServiceReplyParser::urlPaths()
{
    QFETCH(int, type);
    QFETCH(QString, path);
    // The cast lets the table pass numbers that no enumerator has.
    QCOMPARE(WebServiceReplyParser::replyTypeToUrlPath(static_cast<WebServiceReplyParser::ReplyType>(type)), path);
}

// Runs the parsers with null in place of the flags. The first calls take the path of a good
// answer, and the last one that of a refused session with both of its pointers null.
void TestWebServiceReplyParser::nullOkPointersAreAllowed()
{
    // One object that satisfies four parsers at once, which works because each ignores the keys it
    // does not know. The two literals are joined by the compiler into a single JSON text.
    const QByteArray good = R"({"sender_ip":"127.0.0.1","active":true,"status":"ok","session_id":"s",)"
                            R"("version":"1","download_page_url":"https://kivo.localhost/"})";
    QCOMPARE(WebServiceReplyParser::parseIpEcho(good, nullptr), QStringLiteral("127.0.0.1"));
    QVERIFY(WebServiceReplyParser::parseProfile(good, nullptr).first);
    QCOMPARE(WebServiceReplyParser::parseSsApiSsNew(good, nullptr), QStringLiteral("s"));
    QCOMPARE(WebServiceReplyParser::parseGetUpdateDownloadPage(good, nullptr).first, QStringLiteral("1"));
    QList<Row> rows;
    // Needs a body of its own, since the server list must be an array and the object above would
    // be refused.
    WebServiceReplyParser::parseServerList("[]", rows, nullptr);
    // An empty object has no status, so the parse fails and the port stays 0.
    QCOMPARE(WebServiceReplyParser::parseSsApiSs("{}", nullptr, nullptr).second, quint16(0));
}

// The parser works on byte arrays alone, so an application object without a display is enough.
QTEST_GUILESS_MAIN(TestWebServiceReplyParser)
#include "tst_webservicereplyparser.moc"
