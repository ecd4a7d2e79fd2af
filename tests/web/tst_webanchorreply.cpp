// One request to one anchor: the anchor's certificate rules against a local HTTPS service,
// redirections, the inactivity time-out, and URLs with passwords kept out of the log.

#include "support/common/logcapture.h"

using VeltoTest::LogCapture;
#include "webtestfixture.h"
#include "web/webanchorlist.h"
#include "web/webanchorreply.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace QVelto;
using VeltoTest::FakeWebResponse;
using VeltoTest::VmsAnchor;


// The service, its listeners and the access manager live for the whole run, while anchors and
// replies are built inside the tests. What one test leaves behind in the shared objects would
// reach the next, so init() resets them before every test function and every data row.
class TestWebAnchorReply : public QObject
{
    Q_OBJECT

private:
    // Declared before service_, so it is destroyed after it: members go in reverse order, and the
    // service listens with certificates taken from this fixture.
    std::unique_ptr<WebTestFixture> fixture_;
    std::unique_ptr<VeltoTest::FakeWebService> service_;
    // Owned through its QObject parent. All replies share it, so an open connection can outlast
    // the reply that made it.
    QNetworkAccessManager *access_ = nullptr;
    // Listener name to port. The data tables use the names because the ports are only known once
    // the listeners are up; value() gives 0 for a name that is not in the map.
    QMap<QString, quint16> ports_;

    // A list holding one anchor, kept alive beside the anchor it gives.
    QSharedPointer<WebAnchor> makeAnchor(const VmsAnchor &anchor, std::unique_ptr<WebAnchorList> &holder)
    {
        // Both authorities go into every file, but an anchor is tied to one only when its chain
        // field names it. With an empty field the default authorities decide.
        QList<VeltoTest::VmsCertificateAuthority> chains{
            {QStringLiteral("test"), fixture_->ca().certificatePem()},
            {QStringLiteral("other"), fixture_->otherCa().certificatePem()}};
        const QString path = fixture_->writeVms(QStringLiteral("one.xml"), {anchor}, chains);
        // Assigning to a holder that is already filled destroys the list in it, so a test with two
        // anchors passes two holders.
        holder = std::make_unique<WebAnchorList>(path);
        return holder->currentAnchor();
    }

    // Runs one request to its end; false when finished() did not come (once).
    bool run(WebAnchorReply &reply, int timeoutMs = 10000)
    {
        // wait() counts only signals that arrive while it runs. A finished() emitted inside
        // start() would be in the spy but still make run() time out and return false, so this also
        // checks that the signal comes later.
        QSignalSpy finished(&reply, &WebAnchorReply::finished);
        reply.start();
        if (!finished.wait(timeoutMs))
            return false;
        // The count catches a second finished() emitted before wait() returned, and the object
        // must already be idle by then so that a test can reuse it.
        return finished.count() == 1 && !reply.isRunning();
    }

private slots:
    void initTestCase()
    {
        fixture_ = std::make_unique<WebTestFixture>();
        QVERIFY2(fixture_->isValid(), qPrintable(fixture_->errorString()));
        // Lets certificates of the test authority pass for anchors without a chain of their own.
        // The first certificate row depends on it.
        fixture_->trustTestCaByDefault();
        service_ = std::make_unique<VeltoTest::FakeWebService>();
        ports_[QStringLiteral("local")] = service_->listenHttps(fixture_->localCertificate());
        ports_[QStringLiteral("wildcard")] = service_->listenHttps(fixture_->wildcardCertificate());
        ports_[QStringLiteral("othercert")] = service_->listenHttps(fixture_->otherCaCertificate());
        ports_[QStringLiteral("httpA")] = service_->listenHttp();
        ports_[QStringLiteral("httpB")] = service_->listenHttp();
        // A listener that could not open reports port 0. Checking here stops the run early instead
        // of failing each row with a connection error.
        for (quint16 port : qAsConst(ports_))
            QVERIFY2(port != 0, qPrintable(service_->errorString()));
        access_ = new QNetworkAccessManager(this);
    }

    void init()
    {
        service_->clearScripts();
        service_->clearLog();
        // A kept-alive connection has its handshake behind it. Two rows use the "local" port with
        // opposite outcomes, and reusing the first row's connection could let the second succeed
        // without any certificate check.
        access_->clearConnectionCache();
    }

    void certificateRules_data()
    {
        QTest::addColumn<QString>("listener");
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<QString>("chain");
        QTest::addColumn<bool>("succeeds");

        QTest::newRow("trusted, name matches") << "local" << "" << "" << true;
        // Differs from the name in the certificate only in letter case, so an exact comparison
        // would fail here.
        QTest::newRow("common name, any letter case") << "wildcard" << "*.KIVO.Localhost" << "" << true;
        QTest::newRow("common name mismatch") << "wildcard" << "*.other.localhost" << "" << false;
        QTest::newRow("other host, no rule") << "wildcard" << "" << "" << false;
        // The certificate does not match the address either, but its issuer is the anchor's own
        // chain. A mismatch that is the only error is then tolerated.
        QTest::newRow("own chain ignores lone mismatch") << "othercert" << "" << "other" << true;
        // Same listener as the first row. Naming a chain replaces the default authorities rather
        // than adding to them, so the certificate that passed there fails here.
        QTest::newRow("own chain only is trusted") << "local" << "" << "other" << false;
        QTest::newRow("own chain with common name") << "othercert" << "OTHER.localhost" << "other" << true;
        QTest::newRow("own chain, wrong common name") << "othercert" << "x.localhost" << "other" << false;
        // The common name is right and would excuse the mismatch, but it must not excuse the
        // unknown issuer as well.
        QTest::newRow("mismatch plus untrusted issuer") << "othercert" << "other.localhost" << "" << false;
    }

    void certificateRules()
    {
        QFETCH(QString, listener);
        QFETCH(QString, commonName);
        QFETCH(QString, chain);
        QFETCH(bool, succeeds);
        std::unique_ptr<WebAnchorList> holder;
        const auto anchor = makeAnchor({QStringLiteral("127.0.0.1"), ports_.value(listener), true, commonName, chain, {}},
                                       holder);
        QVERIFY(anchor);
        WebAnchorReply reply(access_, nullptr);
        QVERIFY(reply.setRequest(anchor, QStringLiteral("/api/ip_echo/"), {}));
        // Holds for failing rows too: a refused handshake must still end in exactly one
        // finished().
        QVERIFY(run(reply));
        if (succeeds) {
            QCOMPARE(reply.error(), QNetworkReply::NoError);
            QVERIFY(reply.replyData().contains("sender_ip"));
        } else {
            QCOMPARE(reply.error(), QNetworkReply::SslHandshakeFailedError);
            // The error code alone does not show when the connection was dropped. An empty log
            // proves that no HTTP request was sent before the certificate was refused.
            QCOMPARE(service_->requests(QStringLiteral("/api/ip_echo/")).size(), 0);
        }
    }

    // The lenient rule of an anchor with its own chain must not carry over to the next one.
    void nameCheckComesBackForTheNextAnchor()
    {
        std::unique_ptr<WebAnchorList> first;
        std::unique_ptr<WebAnchorList> second;
        const auto pinned = makeAnchor({QStringLiteral("127.0.0.1"), ports_.value("othercert"), true, {}, "other", {}}, first);
        // One reply object serves both anchors, so state kept in the object is covered as well as
        // state kept in the access manager.
        WebAnchorReply reply(access_, nullptr);
        QVERIFY(reply.setRequest(pinned, QStringLiteral("/api/ip_echo/"), {}));
        QVERIFY(run(reply));
        QCOMPARE(reply.error(), QNetworkReply::NoError);

        // This listener has an accepted issuer and a wrong name, which is just the lone error the
        // pinned anchor was allowed to ignore. If that allowance stayed on, this request would
        // succeed.
        const auto plain = makeAnchor({QStringLiteral("127.0.0.1"), ports_.value("wildcard"), true, {}, {}, {}}, second);
        QVERIFY(reply.setRequest(plain, QStringLiteral("/api/ip_echo/"), {}));
        QVERIFY(run(reply));
        QCOMPARE(reply.error(), QNetworkReply::SslHandshakeFailedError);
    }

    void redirections_data()
    {
        QTest::addColumn<QString>("startListener");
        QTest::addColumn<QString>("location");   // %A, %B: the two plain ports
        QTest::addColumn<int>("expectedError");
        QTest::addColumn<QString>("landingListener"); // empty: the redirect is not followed
        QTest::addColumn<bool>("secretsKept");

        // Resolved against the full request URL: /gw/api/ip_echo/ plus landing/ gives
        // /gw/api/ip_echo/landing/, which has its own script in the test.
        QTest::newRow("relative") << "httpA" << "landing/" << int(QNetworkReply::NoError) << "httpA" << true;
        QTest::newRow("absolute, same origin") << "httpA" << "http://127.0.0.1:%A/gw/landing/"
                                               << int(QNetworkReply::NoError) << "httpA" << true;
        QTest::newRow("other port") << "httpA" << "http://127.0.0.1:%B/gw/landing/" << int(QNetworkReply::NoError)
                                    << "httpB" << false;
        // Reaches the same listener and port under another host name. The origin is compared by
        // name, so the key and the cookie are dropped all the same.
        QTest::newRow("other host") << "httpA" << "http://localhost:%A/gw/landing/" << int(QNetworkReply::NoError)
                                    << "httpA" << false;
        // For rows with an empty landing listener the last column is not read, since the test
        // returns before it.
        QTest::newRow("https to http refused") << "local" << "http://127.0.0.1:%A/gw/landing/"
                                               << int(QNetworkReply::InsecureRedirectError) << "" << false;
        QTest::newRow("not a web scheme") << "httpA" << "file:///etc/passwd"
                                          << int(QNetworkReply::ProtocolUnknownError) << "" << false;
    }

    void redirections()
    {
        QFETCH(QString, startListener);
        QFETCH(QString, location);
        QFETCH(int, expectedError);
        QFETCH(QString, landingListener);
        QFETCH(bool, secretsKept);
        location.replace("%A", QString::number(ports_.value("httpA")));
        location.replace("%B", QString::number(ports_.value("httpB")));

        std::unique_ptr<WebAnchorList> holder;
        const bool https = startListener == QLatin1String("local");
        // The last field is a path prefix: the request for /api/ip_echo/ arrives as
        // /gw/api/ip_echo/, the path scripted below.
        const auto anchor = makeAnchor(
            {QStringLiteral("127.0.0.1"), ports_.value(startListener), https, {}, {}, QStringLiteral("/gw")}, holder);
        service_->scriptOnce(QStringLiteral("/gw/api/ip_echo/"), FakeWebResponse::redirect(location.toUtf8()));
        service_->script(QStringLiteral("/gw/landing/"), FakeWebResponse::json("{\"landed\":true}"));
        service_->script(QStringLiteral("/gw/api/ip_echo/landing/"), FakeWebResponse::json("{\"landed\":true}"));

        const QNetworkCookie session("sessionid", "s3ss10n");
        WebAnchorReply reply(access_, nullptr);
        QVERIFY(reply.setRequest(anchor, QStringLiteral("/api/ip_echo/"), {session}));
        QVERIFY(run(reply));
        QCOMPARE(int(reply.error()), expectedError);

        const QList<VeltoTest::FakeWebRequest> all = service_->requests();
        // Both secrets must be on the first request, otherwise their absence after the redirect
        // would prove nothing.
        QCOMPARE(all.first().header("x-api-key"), anchor->cloudGatewayKey().toUtf8());
        QCOMPARE(all.first().cookies.value("sessionid"), QStringLiteral("s3ss10n"));
        // A refused redirect must leave the first request as the only one, so nothing was sent to
        // the target.
        if (landingListener.isEmpty()) {
            QCOMPARE(all.size(), 1);
            return;
        }
        QCOMPARE(all.size(), 2);
        const VeltoTest::FakeWebRequest landing = all.last();
        QCOMPARE(landing.localPort, ports_.value(landingListener));
        QVERIFY(landing.path.endsWith(QLatin1String("landing/")));
        QCOMPARE(reply.replyData(), QByteArray("{\"landed\":true}"));
        QCOMPARE(landing.hasHeader("x-api-key"), secretsKept);
        QCOMPARE(landing.cookies.contains("sessionid"), secretsKept);
    }

    void redirectionsAreCapped()
    {
        std::unique_ptr<WebAnchorList> holder;
        const auto anchor = makeAnchor({QStringLiteral("127.0.0.1"), ports_.value("httpA"), false, {}, {}, {}}, holder);
        // The target is the path itself and the script stays in place, so only the reply's own
        // limit can end the loop.
        service_->script(QStringLiteral("/loop/"), FakeWebResponse::redirect("/loop/"));
        WebAnchorReply reply(access_, nullptr);
        QVERIFY(reply.setRequest(anchor, QStringLiteral("/loop/"), {}));
        QVERIFY(run(reply));
        QCOMPARE(reply.error(), QNetworkReply::TooManyRedirectsError);
        // The first request is not a redirect. With a limit of 3, the service would see 4
        // requests, and the redirect in the fourth answer would be refused.
        QCOMPARE(service_->requests(QStringLiteral("/loop/")).size(), WebAnchorReply::kMaxRedirects + 1);
    }

    // The time-out measures silence, not the length of the whole download.
    void inactivityTimeout_data()
    {
        QTest::addColumn<bool>("stall");
        QTest::addColumn<int>("expectedError");
        QTest::newRow("slow but steady") << false << int(QNetworkReply::NoError);
        QTest::newRow("stalls") << true << int(QNetworkReply::OperationCanceledError);
    }

    void inactivityTimeout()
    {
        QFETCH(bool, stall);
        QFETCH(int, expectedError);
        std::unique_ptr<WebAnchorList> holder;
        const auto anchor = makeAnchor({QStringLiteral("127.0.0.1"), ports_.value("httpA"), false, {}, {}, {}}, holder);
        const QByteArray body(200, 'x');
        // Twenty pieces 60 ms apart: 1.2 s in all, far past the 400 ms time-out.
        service_->script(QStringLiteral("/slow/"), stall ? FakeWebResponse::stalled(body, 20)
                                                         : FakeWebResponse::trickled(body, 10, 60));
        WebAnchorReply reply(access_, nullptr);
        QVERIFY(reply.setRequest(anchor, QStringLiteral("/slow/"), {}));
        // Each 60 ms gap is far below 400 ms, so a timer restarted by arriving data never fires
        // for the steady body.
        reply.setTimeout(400);
        QVERIFY(run(reply));
        // A time-out ends with the same error code as abort(), so callers cannot tell the two
        // apart by error() alone.
        QCOMPARE(int(reply.error()), expectedError);
        if (!stall)
            QCOMPARE(reply.replyData(), body);
    }

    void busyObjectRefusesChangesAndAborts()
    {
        std::unique_ptr<WebAnchorList> holder;
        const auto anchor = makeAnchor({QStringLiteral("127.0.0.1"), ports_.value("httpA"), false, {}, {}, {}}, holder);
        service_->script(QStringLiteral("/stuck/"), FakeWebResponse::stalled("{}", 0));
        WebAnchorReply reply(access_, nullptr);
        QVERIFY(reply.setRequest(anchor, QStringLiteral("/stuck/"), {}));
        QSignalSpy finished(&reply, &WebAnchorReply::finished);
        reply.start();
        QVERIFY(reply.isRunning());
        // A refused setRequest() must also leave the running request's data alone, which the URL
        // check after it confirms.
        QVERIFY(!reply.setRequest(anchor, QStringLiteral("/other/"), {}));
        QCOMPARE(reply.url().path(), QStringLiteral("/stuck/"));
        // Waits until the service holds the request, so that abort() meets one in flight and not
        // one still connecting.
        QVERIFY(service_->waitForRequests(QStringLiteral("/stuck/"), 1));
        reply.abort();
        // Accepts finished() from inside abort() as well as from a later event loop pass.
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(reply.error(), QNetworkReply::OperationCanceledError);
        QVERIFY(!reply.isRunning());
    }

    void passwordUrlsStayOutOfTheLog()
    {
        std::unique_ptr<WebAnchorList> holder;
        // No common name is set for the wildcard certificate, so the handshake fails and the line
        // with the error and the URL gets logged.
        const auto anchor = makeAnchor({QStringLiteral("127.0.0.1"), ports_.value("wildcard"), true, {}, {}, {}}, holder);
        std::unique_ptr<WebAnchorList> plainHolder;
        const auto plain = makeAnchor({QStringLiteral("127.0.0.1"), ports_.value("httpA"), false, {}, {}, {}}, plainHolder);
        const QString path = QStringLiteral("/api/login/?password=s3cr3tPW&username=user");
        // The target carries the password too, so both URLs in the redirect line need masking. The
        // script answers once, and the second request gets the service's normal reply.
        service_->scriptOnce(QStringLiteral("/api/login/"), FakeWebResponse::redirect("/api/login/?password=s3cr3tPW&x=1"));

        LogCapture log;
        WebAnchorReply reply(access_, nullptr);
        QVERIFY(reply.setRequest(anchor, path, {})); // TLS failure line
        QVERIFY(run(reply));
        QVERIFY(reply.setRequest(plain, path, {}));  // redirect and completion lines
        reply.setTimeout(5000);
        QVERIFY(run(reply));
        for (const QString &message : log.messages())
            QVERIFY2(!message.contains(QLatin1String("s3cr3tPW")), qPrintable(message));
        // The loop above would also pass on an empty log. These checks prove that the three kinds
        // of line were written, with the placeholder in place of the URL.
        QVERIFY(log.contains(QStringLiteral("SSL error with url ****AUTH URL****")));
        QVERIFY(log.contains(QStringLiteral("Redirection from url ****AUTH URL**** to url ****AUTH URL****")));
        QVERIFY(log.contains(QStringLiteral("Completed request to url ****AUTH URL****")));
    }
};

// A QCoreApplication is enough here: sockets and timers need an event loop but no display.
QTEST_GUILESS_MAIN(TestWebAnchorReply)

#include "tst_webanchorreply.moc"
