// The request queue: one request on the wire at a time over the anchor the scan found, the
// URL format, cookies and sign-in, plain-HTTP anchors, and the paused, tunnel and direct
// network statuses with their signal order.

#include "webtestfixture.h"
#include "settings/veltosettings.h"
#include "web/webanchorlist.h"
#include "web/webserviceconfig.h"
#include "web/webservicemanager.h"
#include "web/webservicereplyparser.h"

#include <QNetworkCookie>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace QVelto;
using VeltoTest::FakeWebResponse;
using VeltoTest::VmsAnchor;
using Type = WebServiceReplyParser::ReplyType;

namespace {

const QString kUser = QStringLiteral("alice");
// Holds characters that change a query when sent raw: & and = split items, # starts a fragment, %
// starts an escape and + may be read as a space. The accented letter shows that UTF-8 bytes are
// what gets encoded.
const QString kTrickyPassword = QStringLiteral("a&b=c#d%e+f \u00e9");

} // namespace

// Every manager takes its anchor file, time-outs and tunnel anchor from process-wide settings, so
// a test sets these before it builds one. The listeners stay up for the whole run, and the port a
// request arrived on tells whether it took a scanned anchor or the tunnel anchor.
class TestWebServiceManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WebTestFixture> fixture_;
    std::unique_ptr<VeltoTest::FakeWebService> service_;
    std::unique_ptr<ResolverStandIn> resolver_;
    quint16 httpsPort_ = 0;
    // Has a listener and a certificate of its own, so localPort in the service's log separates
    // tunnel requests from direct ones.
    quint16 tunnelPort_ = 0;
    quint16 plainPort_ = 0;

    // Anchors: "https" and "plain" on the local service, "dead" on a refusing port.
    void useAnchors(const QStringList &kinds)
    {
        QList<VmsAnchor> anchors;
        // The order of the words is the order in the file, and so decides the anchors' numbers,
        // which count from 1. With {"dead", "https"} the working anchor is number 2.
        for (const QString &kind : kinds) {
            if (kind == QLatin1String("https"))
                anchors << VmsAnchor{QStringLiteral("127.0.0.1"), httpsPort_, true, {}, {}, {}};
            else if (kind == QLatin1String("plain"))
                anchors << VmsAnchor{QStringLiteral("127.0.0.1"), plainPort_, false, {}, {}, {}};
            else
                anchors << VmsAnchor{QStringLiteral("127.0.0.1"), WebTestFixture::refusingPort(), true, {}, {}, {}};
        }
        // Must run before the manager is constructed, because the constructor already starts a
        // scan over this file.
        VeltoSettings::vmsFilePath_ = fixture_->writeVms(QStringLiteral("queue.xml"), anchors);
    }

    // A manager whose first scan has ended.
    std::unique_ptr<WebServiceManager> readyManager(const QStringList &kinds)
    {
        // A returned manager has ended its scan but need not have found an anchor: {"dead"} gives
        // one too. It still scans again at its first direct request, which tests that count
        // requests have to allow for.
        useAnchors(kinds);
        auto manager = std::make_unique<WebServiceManager>();
        QSignalSpy scanned(manager.get(), &WebServiceManager::scanningFinihsed);
        // The empty pointer means the scan did not end in time. Callers check it before use.
        if (!scanned.wait(15000))
            return {};
        return manager;
    }

    // Sees only a finished() that comes during the wait. Call it before the event loop has had a
    // chance to finish the reply, or it runs into the time-out and returns false.
    static bool waitFinished(WebServiceReply *reply, int timeoutMs = 15000)
    {
        QSignalSpy finished(reply, &WebServiceReply::finished);
        return finished.wait(timeoutMs);
    }

private slots:
    void initTestCase()
    {
        fixture_ = std::make_unique<WebTestFixture>();
        QVERIFY2(fixture_->isValid(), qPrintable(fixture_->errorString()));
        fixture_->trustTestCaByDefault();
        service_ = std::make_unique<VeltoTest::FakeWebService>();
        httpsPort_ = service_->listenHttps(fixture_->localCertificate());
        tunnelPort_ = service_->listenHttps(fixture_->wildcardCertificate());
        plainPort_ = service_->listenHttp();
        QVERIFY(httpsPort_ && tunnelPort_ && plainPort_);
        // The account must exist before any sign-in test runs. Its true flag comes back as the
        // first half of the parsed profile.
        service_->addAccount({kUser, kTrickyPassword, true, QDate(2030, 1, 1)});
        resolver_ = std::make_unique<ResolverStandIn>();
        QVERIFY(resolver_->isListening());
    }

    void init()
    {
        service_->clearScripts();
        service_->clearLog();
        WebServiceConfig::Overrides overrides;
        overrides.tunnelAnchorAddress = QStringLiteral("127.0.0.1");
        overrides.tunnelAnchorPort = tunnelPort_;
        overrides.tunnelAnchorCommonName = QStringLiteral("*.kivo.localhost");
        overrides.dnsResolvers = {qMakePair(QHostAddress(QHostAddress::LocalHost), resolver_->port())};
        // Short limits keep scans over dead anchors within the tests' waits: the three add up to
        // 3000 + 2000 + 3000 ms, which is 8 s against 15 s.
        overrides.firstAnchorTimeout = 3000;
        overrides.dnsCheckTimeout = 2000;
        overrides.otherAnchorTimeout = 3000;
        WebServiceConfig::setOverrides(overrides);
        // A successful scan stores the number of its anchor here, and the next manager starts its
        // list from it. Without the reset, the order of the tests would decide which anchor comes
        // first.
        VeltoSettings::anchorNum_ = -1;
        VeltoSettings::bVPNKillSwitch_ = false;
    }

    // Runs after a failed test as well, so overrides do not outlive the test they were set for.
    void cleanup() { WebServiceConfig::resetOverrides(); }

    void urlFormat_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<QVariantMap>("query");
        QTest::addColumn<QString>("expected");

        QTest::newRow("plain path") << int(Type::DetailServerListReply) << QStringList() << QVariantMap()
                                    << "/api/detail_server_list/";
        // The trailing slash of a plain path is missing here: parts follow the base path, and the
        // last one ends the URL.
        QTest::newRow("one part") << int(Type::SsApiSsNewReply) << QStringList({"nas.kivo.localhost"})
                                  << QVariantMap() << "/api/ssapi/ssnew/nas.kivo.localhost";
        // A slash inside a part becomes %2F. Left raw, "c/d" would turn into two path segments.
        QTest::newRow("parts encoded") << int(Type::SsApiSsReply) << QStringList({"a b", "c/d"}) << QVariantMap()
                                       << "/api/ssapi/ss/a%20b/c%2Fd";
        // The items go in as username, password and come out sorted by key. A space becomes %20,
        // not +, and the tilde stays as it is.
        QTest::newRow("query sorted and encoded")
            << int(Type::LoginReply) << QStringList()
            << QVariantMap({{"username", "u~x"}, {"password", kTrickyPassword}})
            << "/api/login/?password=a%26b%3Dc%23d%25e%2Bf%20%C3%A9&username=u~x";
        // Sorting goes by character code, not by alphabet: Z is 90 and a is 97, so Z comes before
        // appname.
        QTest::newRow("upper case keys first") << int(Type::GetUpdateDownloadPageReply) << QStringList()
                                               << QVariantMap({{"appname", "kivo"}, {"Z", "1"}})
                                               << "/api/get_update_download_page/?Z=1&appname=kivo";
    }

    void urlFormat()
    {
        QFETCH(int, type);
        QFETCH(QStringList, parts);
        QFETCH(QVariantMap, query);
        QFETCH(QString, expected);
        QMap<QString, QString> items;
        for (auto it = query.cbegin(); it != query.cend(); ++it)
            items.insert(it.key(), it.value().toString());
        // The column holds an int, so the value is cast back to the enum. The builder is static,
        // which lets the format be checked without a manager or a scan.
        QCOMPARE(WebServiceManager::buildRequestPath(Type(type), items, parts), expected);
    }

    // Requests made during the first scan wait for it, then go out one after the other.
    void requestsWaitForScanThenGoOneByOne()
    {
        // The dead anchor comes first, so the scan has to get past a failure before it finds the
        // working one.
        useAnchors({"dead", "https"});
        WebServiceManager manager;
        // The 300 ms delay holds the first answer back long enough for a second request sent in
        // parallel to show up in the log.
        service_->script(QStringLiteral("/api/detail_server_list/"), [] {
            FakeWebResponse r = FakeWebResponse::json("[]");
            r.delayMs = 300;
            return r;
        }());
        QStringList events;
        // The event loop has not run since the constructor, so the scan cannot have ended and both
        // requests have to queue.
        WebServiceReply *first = manager.get(Type::DetailServerListReply);
        WebServiceReply *second = manager.get(Type::GetUpdateDownloadPageReply, {{"appname", "kivo"}});
        connect(first, &WebServiceReply::finished, this, [&] { events << "first"; });
        connect(second, &WebServiceReply::finished, this, [&] { events << "second"; });
        connect(&manager, &WebServiceManager::scanningFinihsed, this, [&] { events << "scanned"; });
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 3, 15000);
        QCOMPARE(events, QStringList({"scanned", "first", "second"}));
        QCOMPARE(first->error(), QNetworkReply::NoError);
        QCOMPARE(second->error(), QNetworkReply::NoError);
        QCOMPARE(first->url().port(), int(httpsPort_));
        QVERIFY(manager.apiResponded());
        QCOMPARE(VeltoSettings::anchorNum_, 2);

        const QList<VeltoTest::FakeWebRequest> log = service_->requests();
        // One probe by the scan plus the two requests. The dead anchor's port is not on this
        // service, so its attempt leaves no entry.
        QCOMPARE(log.size(), 3);
        QCOMPARE(log.at(0).path, QStringLiteral("/api/ip_echo/"));
        QCOMPARE(log.at(1).path, QStringLiteral("/api/detail_server_list/"));
        QCOMPARE(log.at(2).path, QStringLiteral("/api/get_update_download_page/"));
        // The order of arrival alone would not rule out overlap. This compares times: the second
        // request may only arrive once the first has been answered.
        QVERIFY(log.at(2).receivedMs >= log.at(1).answeredMs);

        // The next run starts its list from the anchor found.
        WebServiceManager next;
        // The new manager puts the stored anchor at the head of its list, although the file has it
        // second.
        QCOMPARE(next.anchorList()->anchorAt(0)->orderNumber(), 2);
    }

    void loginPasswordArrivesExactly()
    {
        auto manager = readyManager({"https"});
        QVERIFY(manager);
        WebServiceReply *login = manager->get(Type::LoginReply, {{"username", kUser}, {"password", kTrickyPassword}});
        QVERIFY(waitFinished(login));
        QCOMPARE(login->error(), QNetworkReply::NoError);
        QVERIFY(WebServiceReplyParser::parseLogin(login->replyData()));
        const VeltoTest::FakeWebRequest sent = service_->requests(QStringLiteral("/api/login/")).value(0);
        // The decoded value shows that the service reads the password unchanged; the raw query
        // shows the exact encoding on the wire.
        QCOMPARE(sent.queryValue("password"), kTrickyPassword);
        QCOMPARE(sent.rawQuery, QByteArray("password=a%26b%3Dc%23d%25e%2Bf%20%C3%A9&username=alice"));
        // The start-up scan ended with nothing queued, so the first request scanned again.
        const QList<VeltoTest::FakeWebRequest> log = service_->requests();
        // The probe of the start-up scan, the probe of the repeated scan, then the sign-in.
        QCOMPARE(log.size(), 3);
        QCOMPARE(log.at(1).path, QStringLiteral("/api/ip_echo/"));
    }

    // A sign-in started from another reply's finished() handler keeps its session cookie,
    // and the cookie then opens the profile.
    void loginFromFinishedHandlerKeepsCookie()
    {
        auto manager = readyManager({"https"});
        QVERIFY(manager);
        // Set only inside the handler below. It starts out null, which is what the wait on it
        // relies on.
        QPointer<WebServiceReply> login;
        WebServiceReply *list = manager->get(Type::DetailServerListReply);
        connect(list, &WebServiceReply::finished, this, [&] {
            login = manager->get(Type::LoginReply, {{"username", kUser}, {"password", kTrickyPassword}});
            // The reply is still emitting its signal at this point, so deleting it has to wait
            // until control is back in the event loop.
            list->deleteLater();
        });
        QTRY_VERIFY_WITH_TIMEOUT(login, 15000);
        QVERIFY(waitFinished(login));
        const QList<QNetworkCookie> cookies = login->cookies();
        QCOMPARE(cookies.size(), 1);
        QCOMPARE(cookies.first().name(), QByteArray("sessionid"));
        // Checks the value against the sessions the service really opened, not just that some
        // cookie of that name came back.
        QVERIFY(service_->sessionCookies().contains(QString::fromLatin1(cookies.first().value())));

        WebServiceReply *profile = manager->getWithCookies(Type::UserProfileReply, cookies);
        QVERIFY(waitFinished(profile));
        bool ok = false;
        const QPair<bool, QDate> status = WebServiceReplyParser::parseProfile(profile->replyData(), &ok);
        QVERIFY(ok);
        QVERIFY(status.first);
        QCOMPARE(service_->requests(QStringLiteral("/api/user_profile/")).value(0).cookies.value("sessionid"),
                 QString::fromLatin1(cookies.first().value()));
        // A request without cookies carries none of the session's.
        WebServiceReply *plainGet = manager->get(Type::UserProfileReply);
        QVERIFY(waitFinished(plainGet));
        // Tests for the whole header, so a cookie added by a jar behind the requests would be
        // caught too. Index 1 is the second profile request; the first one carried the cookie.
        QVERIFY(!service_->requests(QStringLiteral("/api/user_profile/")).value(1).hasHeader("Cookie"));
    }

    void plainHttpAnchorRefusesSecrets()
    {
        auto manager = readyManager({"plain"});
        QVERIFY(manager);
        WebServiceReply *login = manager->get(Type::LoginReply, {{"username", kUser}, {"password", kTrickyPassword}});
        WebServiceReply *profile =
            manager->getWithCookies(Type::UserProfileReply, {QNetworkCookie("sessionid", "abc")});
        // Queued behind two requests that will be refused. Its success shows that a refusal
        // neither blocks the queue nor discards the anchor.
        WebServiceReply *list = manager->get(Type::DetailServerListReply);
        // Connected before the event loop runs again. The refusals may come while the list reply
        // is being waited for, and a later spy would miss them.
        QSignalSpy loginDone(login, &WebServiceReply::finished);
        QSignalSpy profileDone(profile, &WebServiceReply::finished);
        QVERIFY(waitFinished(list));
        QTRY_COMPARE_WITH_TIMEOUT(loginDone.count(), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(profileDone.count(), 1, 15000);
        QCOMPARE(login->error(), QNetworkReply::ContentOperationNotPermittedError);
        QCOMPARE(profile->error(), QNetworkReply::ContentOperationNotPermittedError);
        QCOMPARE(list->error(), QNetworkReply::NoError);
        // The refusal happens on this side: the error is set without the password or the cookie
        // ever reaching the service.
        QVERIFY(service_->requests(QStringLiteral("/api/login/")).isEmpty());
        QVERIFY(service_->requests(QStringLiteral("/api/user_profile/")).isEmpty());
    }

    // No anchor answers: every waiting request is cancelled before scanningFinihsed(), and
    // the next request scans again.
    void noAnchorCancelsWaitingRequests()
    {
        useAnchors({"dead", "dead"});
        WebServiceManager manager;
        QStringList events;
        WebServiceReply *a = manager.get(Type::DetailServerListReply);
        WebServiceReply *b = manager.get(Type::UserProfileReply);
        connect(a, &WebServiceReply::finished, this, [&] { events << "a"; });
        connect(b, &WebServiceReply::finished, this, [&] { events << "b"; });
        connect(&manager, &WebServiceManager::scanningFinihsed, this, [&] { events << "scanned"; });
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 3, 15000);
        // The replies end in the order they were made, and the scan signal comes last, so its
        // receivers find no request still waiting.
        QCOMPARE(events, QStringList({"a", "b", "scanned"}));
        QCOMPARE(a->error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(b->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(!manager.apiResponded());

        WebServiceReply *c = manager.get(Type::DetailServerListReply);
        connect(c, &WebServiceReply::finished, this, [&] { events << "c"; });
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 5, 15000);
        // The first three events belong to the first scan. The new request starts a second one and
        // is cancelled before that one's signal, like the others.
        QCOMPARE(events.mid(3), QStringList({"c", "scanned"}));
        // Nothing may reach the service over the whole test, because both anchors point at a
        // refusing port.
        QCOMPARE(service_->requestCount(), 0);
    }

    // After a scan without anchor, a tunnel session and the return to direct, a request must
    // not wait for ever.
    void requestAfterTunnelAndDirectDoesNotHang()
    {
        auto manager = readyManager({"dead"});
        QVERIFY(manager);
        // Created after the start-up scan, so its count covers only scans made from here on.
        QSignalSpy scanned(manager.get(), &WebServiceManager::scanningFinihsed);
        manager->switchNetworkStatus(WebServiceManager::TunnelNetworkStatus);
        WebServiceReply *viaTunnel = manager->get(Type::DetailServerListReply);
        QVERIFY(waitFinished(viaTunnel));
        QCOMPARE(viaTunnel->error(), QNetworkReply::NoError);
        QCOMPARE(service_->requests().value(0).localPort, tunnelPort_);
        // The tunnel anchor is configured, not found, so sending to it needs no scan.
        QCOMPARE(scanned.count(), 0);
        QCOMPARE(manager->tunnelAnchorIp(), QStringLiteral("127.0.0.1"));

        manager->switchNetworkStatus(WebServiceManager::DirectNetworkStatus);
        WebServiceReply *direct = manager->get(Type::DetailServerListReply);
        QVERIFY(waitFinished(direct));
        // No direct anchor is known yet. The request sets off one more scan, which finds nothing,
        // and is cancelled instead of staying in the queue.
        QCOMPARE(direct->error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(scanned.count(), 1);
    }

    void pauseWhileIdleSignalsAtOnce()
    {
        auto manager = readyManager({"https"});
        QVERIFY(manager);
        QSignalSpy paused(manager.get(), &WebServiceManager::networkPaused);
        manager->switchNetworkStatus(WebServiceManager::PausedNetworkStatus);
        // No event loop runs in between, so the signal must be emitted inside
        // switchNetworkStatus() when nothing is in flight.
        QCOMPARE(paused.count(), 1);
        QCOMPARE(manager->networkStatus(), WebServiceManager::PausedNetworkStatus);
    }

    void pauseDuringRequestCancelsItFirst()
    {
        auto manager = readyManager({"https"});
        QVERIFY(manager);
        // An answer that never completes keeps the request on the wire until the pause cancels it.
        service_->script(QStringLiteral("/api/detail_server_list/"), FakeWebResponse::stalled("[", 0));
        QStringList events;
        WebServiceReply *reply = manager->get(Type::DetailServerListReply);
        connect(reply, &WebServiceReply::finished, this, [&] { events << "finished"; });
        connect(manager.get(), &WebServiceManager::networkPaused, this, [&] { events << "paused"; });
        // The first request scans again before it goes out. Waiting for it at the service makes
        // sure that the pause meets the request and not that scan.
        QVERIFY(service_->waitForRequests(QStringLiteral("/api/detail_server_list/"), 1));
        manager->switchNetworkStatus(WebServiceManager::PausedNetworkStatus);
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, 15000);
        // A receiver of networkPaused() can rely on the cancelled reply having ended already.
        QCOMPARE(events, QStringList({"finished", "paused"}));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    }

    void pauseDuringScanSignalsPausedThenScanned()
    {
        useAnchors({"https"});
        // Keeps the probe of the scan unanswered, so the scan cannot finish by itself before the
        // pause.
        service_->script(QStringLiteral("/api/ip_echo/"), FakeWebResponse::stalled("{", 0));
        WebServiceManager manager;
        QStringList events;
        connect(&manager, &WebServiceManager::networkPaused, this, [&] { events << "paused"; });
        connect(&manager, &WebServiceManager::scanningFinihsed, this, [&] { events << "scanned"; });
        manager.switchNetworkStatus(WebServiceManager::PausedNetworkStatus);
        // Compared without any wait: both signals must come from inside the call. The scan's end
        // is reported even though it was cut short, so those waiting for it are not left hanging.
        QCOMPARE(events, QStringList({"paused", "scanned"}));

        // A request made while paused waits; the tunnel sends it to the tunnel anchor unscanned.
        service_->clearScripts();
        WebServiceReply *waiting = manager.get(Type::DetailServerListReply);
        // Watches the service and not the reply, so a request that was sent but not yet answered
        // would be noticed as well.
        QSignalSpy received(service_.get(), &VeltoTest::FakeWebService::requestReceived);
        QVERIFY(!received.wait(300));
        manager.switchNetworkStatus(WebServiceManager::TunnelNetworkStatus);
        QVERIFY(waitFinished(waiting));
        QCOMPARE(waiting->error(), QNetworkReply::NoError);
        QCOMPARE(service_->requests(QStringLiteral("/api/detail_server_list/")).value(0).localPort, tunnelPort_);
        // Still the one from the pause: the tunnel sent the waiting request without another scan.
        QCOMPARE(events.count("scanned"), 1);
    }

    // Back to direct, a waiting request goes out only with the next request.
    void directDoesNotRestartTheQueue()
    {
        auto manager = readyManager({"https"});
        QVERIFY(manager);
        manager->switchNetworkStatus(WebServiceManager::PausedNetworkStatus);
        // Queued during the pause and released by the switch to the tunnel, which restarts the
        // queue by itself. The second half shows that the switch to direct does not.
        WebServiceReply *waiting = manager->get(Type::DetailServerListReply);
        manager->switchNetworkStatus(WebServiceManager::TunnelNetworkStatus);
        QVERIFY(waitFinished(waiting));
        manager->switchNetworkStatus(WebServiceManager::PausedNetworkStatus);
        WebServiceReply *held = manager->get(Type::GetUpdateDownloadPageReply, {{"appname", "kivo"}});
        manager->switchNetworkStatus(WebServiceManager::DirectNetworkStatus);
        QSignalSpy heldDone(held, &WebServiceReply::finished);
        QVERIFY(!heldDone.wait(300));
        // Drops the tunnel request from the log, so that the counts below cover the direct part
        // only.
        service_->clearLog();
        WebServiceReply *next = manager->get(Type::DetailServerListReply);
        QVERIFY(waitFinished(next));
        // Nobody waits for the held reply here. It was queued earlier, so it must have ended by
        // the time the newer one does.
        QCOMPARE(heldDone.count(), 1);
        QCOMPARE(held->error(), QNetworkReply::NoError);
        // The tunnel request used up the scan the manager still owed: straight to the anchor.
        const QList<VeltoTest::FakeWebRequest> log = service_->requests();
        // Two entries and no probe. A manager whose first request is a direct one would show an
        // extra /api/ip_echo/ ahead of them.
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(0).path, QStringLiteral("/api/get_update_download_page/"));
        QCOMPARE(log.at(0).localPort, httpsPort_);
        QCOMPARE(log.at(1).path, QStringLiteral("/api/detail_server_list/"));
    }

    // A caller may drop its reply early, and the manager may go in the middle of a scan or a
    // request: neither may leave anything dangling.
    void earlyDeletionIsSafe()
    {
        auto manager = readyManager({"https"});
        QVERIFY(manager);
        // The 200 ms delay leaves time to delete the reply while its request is still unanswered.
        service_->script(QStringLiteral("/api/detail_server_list/"), [] {
            FakeWebResponse r = FakeWebResponse::json("[]");
            r.delayMs = 200;
            return r;
        }());
        // The first request after the start-up scan scans again; let that pass.
        QVERIFY(waitFinished(manager->get(Type::LogoutReply)));
        WebServiceReply *dropped = manager->get(Type::DetailServerListReply);
        QVERIFY(service_->waitForRequests(QStringLiteral("/api/detail_server_list/"), 1));
        delete dropped; // on the wire
        // The event loop has not run since get(), so this one is deleted before it could be sent.
        // The service must not see it.
        delete manager->get(Type::UserProfileReply); // still queued
        WebServiceReply *kept = manager->get(Type::GetUpdateDownloadPageReply, {{"appname", "kivo"}});
        // Succeeds only if the queue moves on after losing its current reply and steps over the
        // deleted entry.
        QVERIFY(waitFinished(kept));
        QCOMPARE(kept->error(), QNetworkReply::NoError);
        QVERIFY(service_->requests(QStringLiteral("/api/user_profile/")).isEmpty());

        QPointer<WebServiceReply> inFlight = manager->get(Type::DetailServerListReply);
        // The log is not cleared within this test, so the dropped request still counts as the
        // first of the two.
        QVERIFY(service_->waitForRequests(QStringLiteral("/api/detail_server_list/"), 2));
        manager.reset();
        // The replies belong to the manager and go with it, in flight or queued. The QPointer
        // turns null, which shows that the reply was really destroyed.
        QVERIFY(inFlight.isNull());

        useAnchors({"dead", "https"});
        auto scanning = std::make_unique<WebServiceManager>();
        QPointer<WebServiceReply> queued = scanning->get(Type::DetailServerListReply);
        // Destroyed before the event loop runs, so both the scan and the queued request are still
        // open at this point.
        scanning.reset();
        QVERIFY(queued.isNull());
    }
};

// The test needs sockets and timers only, so it runs without a display.
QTEST_GUILESS_MAIN(TestWebServiceManager)

#include "tst_webservicemanager.moc"
