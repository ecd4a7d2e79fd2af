/*
 * Runs a fake web service on loopback sockets and talks to it with Qt's real network client, over
 * HTTP and HTTPS. The test certificate authority and one server certificate are made once per run,
 * while the service and the access manager are rebuilt around each test, so accounts, scripts and
 * the request log start fresh. Most tests fetch through one blocking helper that copies the reply
 * into a plain struct; those that must look at an unfinished reply drive it themselves. Bodies go
 * through the product's reply parser where possible, so the fake's answers are held to the format
 * the client expects, and the service's own log shows what was really sent.
 */
#include "support/webservice/fakeserverlist.h"
#include "support/webservice/fakewebservice.h"
#include "support/webservice/testcertificateauthority.h"
#include "support/webservice/vmsfilewriter.h"
#include "web/webservicereplyparser.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

using namespace VeltoTest;
using QVelto::WebServiceReplyParser;

namespace {

// Holds copies of what a test needs from a reply, so it stays usable after the reply object is
// deleted. A status of 0 means that no HTTP status line arrived, as with a refused connection or a
// failed handshake.
struct Result {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QList<QNetworkCookie> cookies;
    int readySignals = 0;
};

} // namespace

// Qt Test runs the private slots in declaration order, initTestCase() once at the start and init()
// and cleanup() around each test. No test may therefore rely on what an earlier one left in the
// service.
class TestFakeWebService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void httpsTrustsOnlyItsCa();
    void accountLifecycle();
    void wrongPasswordAndExpiredAccount();
    void shadowSocksSessions();
    void scriptsAndRequestLog();
    void scriptPerPort();
    void relativeRedirectIsFollowed();
    void closedConnection();
    void trickledBodyArrivesWhole();
    void stalledBodyNeverFinishes();
    void delayedAnswer();
    void serverListAndAnchorFile();

private:
    // Blocks until the reply has finished or ten seconds have passed. With trustCa false the
    // request keeps Qt's default TLS settings and does not know the test authority.
    Result get(const QString &url, const QList<QNetworkCookie> &cookies = {},
               const QList<QPair<QByteArray, QByteArray>> &headers = {}, bool trustCa = true);
    // Asks the service for the base URL on each call, and that URL is empty once the port's
    // listener is closed. A test that closes the listener has to build its URL first.
    QString httpUrl(const QString &path) const
    {
        return service_->baseUrl(httpPort_) + path;
    }

    // Lives for the whole run, since certificate_ is issued by it and get() trusts it in each
    // test.
    std::unique_ptr<TestCertificateAuthority> ca_;
    IssuedCertificate certificate_;
    std::unique_ptr<FakeWebService> service_;
    std::unique_ptr<QNetworkAccessManager> nam_;
    // Both ports are set again by init() for each test; 0 means that listening failed.
    quint16 httpPort_ = 0;
    quint16 httpsPort_ = 0;
};

void TestFakeWebService::initTestCase()
{
    ca_ = std::make_unique<TestCertificateAuthority>();
    QVERIFY2(ca_->isValid(), qPrintable(ca_->errorString()));
    certificate_ = ca_->issue(QStringLiteral("server"), QStringLiteral("localhost"), {QStringLiteral("localhost")},
                              {QStringLiteral("127.0.0.1")});
    QVERIFY2(!certificate_.isNull(), qPrintable(ca_->errorString()));
    // Masks out the read bits for group and others and expects none of them to be set, so the
    // private key on disk must not be readable beyond its owner.
    QCOMPARE(QFile::permissions(certificate_.keyPath) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
}

void TestFakeWebService::init()
{
    service_ = std::make_unique<FakeWebService>();
    httpPort_ = service_->listenHttp();
    httpsPort_ = service_->listenHttps(certificate_);
    QVERIFY(httpPort_ != 0);
    QVERIFY(httpsPort_ != 0);
    nam_ = std::make_unique<QNetworkAccessManager>();
    // Redirects are not followed by default, so a test sees the redirect reply itself.
    // relativeRedirectIsFollowed() changes this on its own access manager, which is gone after
    // that test.
    nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void TestFakeWebService::cleanup()
{
    // The client goes first, so that its open connections are dropped while the service they point
    // to still exists.
    nam_.reset();
    service_.reset();
}

Result TestFakeWebService::get(const QString &url, const QList<QNetworkCookie> &cookies,
                               const QList<QPair<QByteArray, QByteArray>> &headers, bool trustCa)
{
    QNetworkRequest request{QUrl(url)};
    if (trustCa) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the list of authorities instead of adding to it, so a request made this way
        // accepts certificates from the test authority and not those of the system.
        tls.setCaCertificates({ca_->certificate()});
        request.setSslConfiguration(tls);
    }
    if (!cookies.isEmpty())
        request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
    for (const auto &h : headers)
        request.setRawHeader(h.first, h.second);
    QNetworkReply *reply = nam_->get(request);
    Result result;
    // Counts the signals so that a test can tell a body that came in pieces from one that came at
    // once.
    connect(reply, &QNetworkReply::readyRead, this, [&result] { ++result.readySignals; });
    // Set up before the event loop runs, because the reply can only finish while the loop is
    // running and the signal would otherwise be missed.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A reply that hangs is aborted after ten seconds. The caller then sees OperationCanceledError
    // in its own comparison and the run goes on.
    if (!finished.wait(10000))
        reply->abort();
    result.error = reply->error();
    // The attribute is an invalid variant when no response came, and toInt() turns that into 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.cookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
    reply->deleteLater();
    return result;
}

void TestFakeWebService::httpsTrustsOnlyItsCa()
{
    // The URL is built on the numeric address, so this connection depends on the IP entry of the
    // certificate; accountLifecycle() covers the name.
    const QString url = service_->baseUrl(httpsPort_) + QStringLiteral("/api/ip_echo/");
    QVERIFY(url.startsWith(QLatin1String("https://127.0.0.1:")));
    const Result trusted = get(url);
    QCOMPARE(trusted.error, QNetworkReply::NoError);
    bool ok = false;
    QCOMPARE(WebServiceReplyParser::parseIpEcho(trusted.body, &ok), QStringLiteral("127.0.0.1"));
    QVERIFY(ok);
    QVERIFY(service_->requests().first().encrypted);

    // Without the test CA the system's authorities do not know the certificate. A fresh
    // access manager, so that no TLS session of the first request is resumed.
    nam_ = std::make_unique<QNetworkAccessManager>();
    const Result untrusted = get(url, {}, {}, false);
    QCOMPARE(untrusted.error, QNetworkReply::SslHandshakeFailedError);
    // The handshake fails before any HTTP is sent, so the log still holds just the first request.
    QCOMPARE(service_->requestCount(), 1);
}

void TestFakeWebService::accountLifecycle()
{
    // The password mixes characters that have a meaning inside a query (&, =, #, %, +), a space
    // and a letter outside ASCII. A slip in encoding or decoding on either side would make the
    // login fail.
    service_->addAccount({QStringLiteral("demo"), QStringLiteral("a&b=c#d%e+f é"), true, QDate(2031, 5, 6)});
    const QString login = QStringLiteral("/api/login/?password=%1&username=demo")
                              .arg(QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("a&b=c#d%e+f é"))));
    // The login goes to the HTTPS port and the later requests to the HTTP port, so this also
    // checks that both listeners share one set of sessions.
    const Result in = get(service_->baseUrl(httpsPort_, QStringLiteral("localhost")) + login);
    QCOMPARE(in.error, QNetworkReply::NoError);
    QVERIFY(WebServiceReplyParser::parseLogin(in.body));
    QCOMPARE(in.cookies.size(), 1);
    const QNetworkCookie session = in.cookies.first();
    QCOMPARE(session.name(), QByteArray("sessionid"));
    QCOMPARE(service_->sessionCookies(), QStringList{QString::fromLatin1(session.value())});

    bool ok = false;
    const QPair<bool, QDate> profile = WebServiceReplyParser::parseProfile(get(httpUrl("/api/user_profile/"), {session}).body, &ok);
    QVERIFY(ok);
    QVERIFY(profile.first);
    QCOMPARE(profile.second, QDate(2031, 5, 6));

    QVERIFY(get(httpUrl("/api/logout/"), {session}).error == QNetworkReply::NoError);
    QVERIFY(service_->sessionCookies().isEmpty());
    // The cookie that worked before the logout must now be refused. ok is still true from the
    // first parse, so the parser has to write false.
    WebServiceReplyParser::parseProfile(get(httpUrl("/api/user_profile/"), {session}).body, &ok);
    QVERIFY(!ok);
    // Without any cookie the profile is refused the same way.
    WebServiceReplyParser::parseProfile(get(httpUrl("/api/user_profile/")).body, &ok);
    QVERIFY(!ok);
}

void TestFakeWebService::wrongPasswordAndExpiredAccount()
{
    service_->addAccount({QStringLiteral("old"), QStringLiteral("pw"), true, QDate(2020, 12, 31)});
    // PW against pw: the password comparison is case-sensitive. A refused login is still a normal
    // HTTP answer without a network error, so only the body and the missing cookie tell it apart.
    const Result wrong = get(httpUrl("/api/login/?password=PW&username=old"));
    QCOMPARE(wrong.error, QNetworkReply::NoError);
    QVERIFY(!WebServiceReplyParser::parseLogin(wrong.body));
    QVERIFY(wrong.cookies.isEmpty());
    QVERIFY(!WebServiceReplyParser::parseLogin(get(httpUrl("/api/login/?password=pw&username=nobody")).body));

    // A paid period that ended in the past does not block the login. The account's date is simply
    // passed on in the profile, and judging it is left to the client.
    const Result right = get(httpUrl("/api/login/?password=pw&username=old"));
    QVERIFY(WebServiceReplyParser::parseLogin(right.body));
    bool ok = false;
    const QPair<bool, QDate> profile =
        WebServiceReplyParser::parseProfile(get(httpUrl("/api/user_profile/"), right.cookies).body, &ok);
    QVERIFY(ok);
    QCOMPARE(profile.second, QDate(2020, 12, 31));
}

void TestFakeWebService::shadowSocksSessions()
{
    service_->addAccount({QStringLiteral("demo"), QStringLiteral("pw"), true, QDate()});
    // The session turns ready on the second poll, so the first one below must say not ready and
    // the next one ready.
    service_->setSsReadyAfter(2);
    service_->setSsCredentials(QStringLiteral("sspw"), 8388);
    QVERIFY(get(httpUrl("/api/ssapi/ssnew/nl1.servers.localhost")).body.contains("error")); // no cookie
    const QList<QNetworkCookie> cookies = get(httpUrl("/api/login/?password=pw&username=demo")).cookies;

    bool ok = false;
    const QString id = WebServiceReplyParser::parseSsApiSsNew(
        get(httpUrl("/api/ssapi/ssnew/nl1.servers.localhost"), cookies).body, &ok);
    QVERIFY(ok);
    QCOMPARE(service_->ssSessionIds(), QStringList{id});

    // Starts as true, so that the first poll has to write false to pass.
    bool ready = true;
    auto session = WebServiceReplyParser::parseSsApiSs(get(httpUrl("/api/ssapi/ss/" + id), cookies).body, &ready, &ok);
    QVERIFY(ok);
    QVERIFY(!ready);
    session = WebServiceReplyParser::parseSsApiSs(get(httpUrl("/api/ssapi/ss/" + id), cookies).body, &ready, &ok);
    QVERIFY(ok);
    QVERIFY(ready);
    QCOMPARE(session, qMakePair(QStringLiteral("sspw"), quint16(8388)));

    QVERIFY(get(httpUrl("/api/ssapi/ssclose/" + id), cookies).body.contains("\"ok\""));
    QVERIFY(service_->ssSessionIds().isEmpty());
    // Polling a closed session is a bad answer, not a session that is merely not ready.
    WebServiceReplyParser::parseSsApiSs(get(httpUrl("/api/ssapi/ss/" + id), cookies).body, &ready, &ok);
    QVERIFY(!ok);
}

void TestFakeWebService::scriptsAndRequestLog()
{
    // A script matches by the start of the path, so this one also answers /api/ssapi/ss/abc. The
    // one-time script added after it wins for the first request and is then used up, which
    // uncovers this one again.
    service_->script(QStringLiteral("/api/ssapi/ss/"), FakeWebResponse::json("{\"standing\":1}", 503));
    service_->scriptOnce(QStringLiteral("/api/ssapi/ss/abc"), FakeWebResponse::json("{\"once\":1}"));
    FakeWebResponse withCookie = FakeWebResponse::json("{}");
    withCookie.setCookies << "sessionid=scripted; Path=/";
    service_->script(QStringLiteral("/api/login/"), withCookie);

    const Result once = get(httpUrl("/api/ssapi/ss/abc"), {}, {{"x-api-key", "k3y"}});
    QCOMPARE(once.body, QByteArray("{\"once\":1}"));
    const Result standing = get(httpUrl("/api/ssapi/ss/abc"));
    QCOMPARE(standing.status, 503);
    QCOMPARE(standing.body, QByteArray("{\"standing\":1}"));
    // The standing script of /api/ssapi/ss/ does not reach the sibling path /api/ssapi/ssnew/.
    QVERIFY(get(httpUrl("/api/ssapi/ssnew/x")).body.contains("error"));

    // Has an encoded space (%20) beside a bare plus. The plus must stay a plus when decoded:
    // d%20e+f becomes "d e+f", not "d e f".
    const QByteArray rawQuery = "password=a%26b%3Dc%23d%25e%2Bf%20%C3%A9&username=d%20e+f";
    const Result login = get(httpUrl("/api/login/?") + QString::fromLatin1(rawQuery));
    // value(0) yields an empty cookie if none came, so the comparison fails cleanly where first()
    // would assert on an empty list.
    QCOMPARE(login.cookies.value(0).value(), QByteArray("scripted"));

    const QList<FakeWebRequest> log = service_->requests();
    // Two requests to ss/abc, one to ssnew/x and one login make four, in the order sent; the login
    // is therefore at index 3.
    QCOMPARE(log.size(), 4);
    QCOMPARE(log.at(0).method, QByteArray("GET"));
    QCOMPARE(log.at(0).path, QStringLiteral("/api/ssapi/ss/abc"));
    // Sent as x-api-key and looked up in capitals, since header names do not depend on letter
    // case.
    QCOMPARE(log.at(0).header("X-API-KEY"), QByteArray("k3y"));
    QVERIFY(!log.at(1).hasHeader("x-api-key"));
    QVERIFY(log.at(0).time.isValid());
    QVERIFY(log.at(0).receivedMs <= log.at(0).answeredMs);
    // The requests ran one after the other, so the first must have been answered before the second
    // was received.
    QVERIFY(log.at(0).answeredMs <= log.at(1).receivedMs);
    const FakeWebRequest &l = log.at(3);
    QCOMPARE(l.rawQuery, rawQuery);
    QCOMPARE(l.queryValue(QStringLiteral("password")), QStringLiteral("a&b=c#d%e+f é"));
    QCOMPARE(l.queryValue(QStringLiteral("username")), QStringLiteral("d e+f"));
    QCOMPARE(l.query.first().first, QStringLiteral("password"));
    // The log filter also works by path prefix: it finds both ss/abc requests and leaves out
    // ssnew/x.
    QCOMPARE(service_->requests(QStringLiteral("/api/ssapi/ss/")).size(), 2);
    QCOMPARE(service_->requests(QStringLiteral("/api/login/")).size(), 1);
}

void TestFakeWebService::scriptPerPort()
{
    // The port argument limits the script to one listener, so the HTTPS port still gives its
    // normal answer with status 200.
    service_->script(QStringLiteral("/api/ip_echo/"), FakeWebResponse::json("{}", 500), httpPort_);
    QCOMPARE(get(httpUrl("/api/ip_echo/")).status, 500);
    QCOMPARE(get(service_->baseUrl(httpsPort_) + QStringLiteral("/api/ip_echo/")).status, 200);

    // Has to be built before the listener is closed, because baseUrl() returns an empty string for
    // the port afterwards.
    const QString url = httpUrl("/api/ip_echo/");
    service_->closeListener(httpPort_);
    QVERIFY(service_->baseUrl(httpPort_).isEmpty());
    QCOMPARE(get(url).error, QNetworkReply::ConnectionRefusedError);
}

void TestFakeWebService::relativeRedirectIsFollowed()
{
    nam_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    // The redirect target is a bare path, so the client has to resolve it against the address of
    // the request. The log then shows two requests, the second one for the target.
    service_->scriptOnce(QStringLiteral("/api/user_profile/"), FakeWebResponse::redirect("/api/ip_echo/"));
    const Result r = get(httpUrl("/api/user_profile/"));
    QCOMPARE(r.error, QNetworkReply::NoError);
    QVERIFY(r.body.contains("sender_ip"));
    QCOMPARE(service_->requests().size(), 2);
    QCOMPARE(service_->requests().at(1).path, QStringLiteral("/api/ip_echo/"));
}

void TestFakeWebService::closedConnection()
{
    // Standing, not once: the client may retry a request whose connection closed early.
    service_->script(QStringLiteral("/api/detail_server_list/"), FakeWebResponse::closed());
    QCOMPARE(get(httpUrl("/api/detail_server_list/")).error, QNetworkReply::RemoteHostClosedError);
    QVERIFY(service_->requestCount() >= 1);
    service_->clearScripts();
    // With the scripts gone the service falls back to its own answer, an empty list when no
    // servers were set.
    QCOMPARE(get(httpUrl("/api/detail_server_list/")).body, QByteArray("[]"));
}

void TestFakeWebService::trickledBodyArrivesWhole()
{
    // The body has 32 + 200 + 2 = 234 bytes. In pieces of 40 bytes that makes six pieces with five
    // pauses of 20 ms between them, which gives the 100 ms lower bound checked at the end.
    const QByteArray body = QByteArray(R"({"sender_ip":"127.0.0.1","pad":")") + QByteArray(200, 'x') + "\"}";
    service_->scriptOnce(QStringLiteral("/api/ip_echo/"), FakeWebResponse::trickled(body, 40, 20));
    const Result r = get(httpUrl("/api/ip_echo/"));
    QCOMPARE(r.error, QNetworkReply::NoError);
    QCOMPARE(r.body, body);
    // Asks for three signals and not six, since the network stack may merge neighbouring pieces
    // into one.
    QVERIFY2(r.readySignals >= 3, qPrintable(QString::number(r.readySignals)));
    const FakeWebRequest logged = service_->requests().first();
    QVERIFY(logged.answeredMs - logged.receivedMs >= 100);
}

void TestFakeWebService::stalledBodyNeverFinishes()
{
    service_->scriptOnce(QStringLiteral("/api/ip_echo/"), FakeWebResponse::stalled(R"({"sender_ip":"127.0.0.1"})", 5));
    // Does not use get(), which would wait for a finish that never comes.
    QNetworkReply *reply = nam_->get(QNetworkRequest(QUrl(httpUrl("/api/ip_echo/"))));
    QSignalSpy readyRead(reply, &QNetworkReply::readyRead);
    QVERIFY(readyRead.wait(5000));
    QCOMPARE(reply->readAll(), QByteArray("{\"sen"));
    QVERIFY(!reply->isFinished());
    // The log marks a request whose answer has not been sent in full with -1.
    QCOMPARE(service_->requests().first().answeredMs, qint64(-1));
    // Created before abort(), which may emit finished() before it returns.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    reply->abort();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    delete reply;
}

void TestFakeWebService::delayedAnswer()
{
    FakeWebResponse late = FakeWebResponse::json(R"({"sender_ip":"127.0.0.9"})");
    late.delayMs = 150;
    service_->scriptOnce(QStringLiteral("/api/ip_echo/"), late);
    QNetworkReply *reply = nam_->get(QNetworkRequest(QUrl(httpUrl("/api/ip_echo/"))));
    // A request is logged when it arrives and not when it is answered, so this returns during the
    // 150 ms delay and the reply must still be open.
    QVERIFY(service_->waitForRequests(QStringLiteral("/api/ip_echo/"), 1));
    QVERIFY(!reply->isFinished());
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(reply->readAll(), QByteArray(R"({"sender_ip":"127.0.0.9"})"));
    const FakeWebRequest logged = service_->requests().first();
    QVERIFY(logged.answeredMs - logged.receivedMs >= 150);
    delete reply;
}

void TestFakeWebService::serverListAndAnchorFile()
{
    service_->setServerList(serverListJson(loopbackServers(3, ca_->certificatePem(), "KEY")));
    QList<QList<QVariant>> rows;
    bool ok = false;
    WebServiceReplyParser::parseServerList(get(httpUrl("/api/detail_server_list/")).body, rows, &ok);
    QVERIFY(ok);
    QCOMPARE(rows.size(), 3);
    // The fake servers get consecutive loopback addresses, and the third one ends up at 127.0.0.4.
    QCOMPARE(rows.at(2).at(WebServiceReplyParser::ListenIpPoolColumn).toString(), QStringLiteral("127.0.0.4"));
    // The CA column holds the PEM text in base64, so decoding it must give back the exact bytes.
    QCOMPARE(QByteArray::fromBase64(rows.at(0).at(WebServiceReplyParser::CaColumn).toString().toLatin1()),
             ca_->certificatePem());

    VmsAnchor anchor;
    anchor.hostName = QStringLiteral("127.0.0.1");
    anchor.port = httpsPort_;
    anchor.certificateAuthorityName = QStringLiteral("test-ca");
    const QByteArray xml = VmsFileWriter::document({{QStringLiteral("test-ca"), ca_->certificatePem()}}, {anchor});
    QXmlStreamReader reader(xml);
    QStringList texts;
    while (!reader.atEnd()) {
        // Collects the leaf elements as name=text. The containers are left out by name because
        // readElementText() raises an error when it meets a child element.
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() != QLatin1String("VMS")
            && reader.name() != QLatin1String("version") && !reader.name().endsWith(QLatin1String("_list"))
            && reader.name() != QLatin1String("anchor") && reader.name() != QLatin1String("certificate_authority"))
            texts << reader.name().toString() + QLatin1Char('=') + reader.readElementText().left(27);
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    // Compares the order as well as the values, so moving an element in the written document fails
    // here.
    QCOMPARE(texts, (QStringList{QStringLiteral("major=2"), QStringLiteral("minor=0"), QStringLiteral("name=test-ca"),
                                 QStringLiteral("chain=-----BEGIN CERTIFICATE-----"), QStringLiteral("host_name=127.0.0.1"),
                                 QStringLiteral("port=%1").arg(httpsPort_), QStringLiteral("encrypted=true"),
                                 QStringLiteral("certificate_authority_name=test-ca")}));
}

// Runs on a QCoreApplication, which supplies the event loop the sockets need without a display.
QTEST_GUILESS_MAIN(TestFakeWebService)
#include "tst_fakewebservice.moc"
