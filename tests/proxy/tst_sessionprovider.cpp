// The ShadowSocks session provider against the local web API: creation, readiness queries
// and their limit, reuse of a ready session, the close of the old session before a new one,
// stale replies, the session cache, the close at logout, and a log without the password.

#include "proxyenginefixture.h"
#include "proxytestservice.h"

#include "support/common/testsupport.h"

#include "account/authmanager.h"
#include "proxy/veltoshadowsocksprovider.h"

#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace QVelto;

namespace {
const QString UserName = QStringLiteral("sessionuser");
const QString AccountPassword = QStringLiteral("account-pw");
const QString SsPassword = QStringLiteral("provider-Secret-77e1");
const QString DomainA = QStringLiteral("a.servers.localhost");
const QString DomainB = QStringLiteral("b.servers.localhost");
const QString SsNewPath = QStringLiteral("/api/ssapi/ssnew/");
const QString SsPath = QStringLiteral("/api/ssapi/ss/");
const QString SsClosePath = QStringLiteral("/api/ssapi/ssclose/");
} // namespace

class TestSessionProvider : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProxyTestService> web_;
    std::unique_ptr<WebServiceManager> manager_;
    std::unique_ptr<AuthManager> auth_;
    std::unique_ptr<LogCapture> log_;

    VeltoTest::FakeWebService &service() { return web_->service(); }

    // Used at the start and again after the logout test, which gives the account up. The result is
    // false when the profile signal does not come within 15 seconds.
    bool signIn()
    {
        QSignalSpy paid(auth_.get(), &AuthManager::paidProfileDetected);
        auth_->authenticate(UserName, AccountPassword);
        return paid.wait(15000);
    }

    // Asks for a session and waits for the outcome.
    static bool request(VeltoShadowSocksProvider &provider, const QString &domain, int timeoutMs = 15000)
    {
        // True means only that the provider reported an outcome, and a failure is reported through
        // the same signal. Callers therefore check sessionState() afterwards.
        QSignalSpy updated(&provider, &VeltoShadowSocksProvider::sessionUpdated);
        provider.requestNewSession(domain);
        return updated.wait(timeoutMs);
    }

    // The paths the service saw for the ShadowSocks routes, in order.
    QStringList ssPaths()
    {
        // Creation, readiness and close requests share this prefix, so one list shows their order
        // relative to each other, which separate lists per route would lose.
        QStringList paths;
        for (const VeltoTest::FakeWebRequest &r : service().requests(QStringLiteral("/api/ssapi/")))
            paths << r.path;
        return paths;
    }

private slots:
    void initTestCase()
    {
        // The application name differs from that of the engine test, so the two programs keep
        // separate settings and one cannot clear the account or cached session of the other.
        QCoreApplication::setOrganizationName(QStringLiteral("VeltoProxyTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_proxy_session_provider"));
        QSettings().clear();
        QSettings().sync();
        log_ = std::make_unique<LogCapture>();
        web_ = std::make_unique<ProxyTestService>();
        QVERIFY2(web_->isValid(), qPrintable(web_->errorString()));
        service().addAccount({UserName, AccountPassword, true, QDate()});
        web_->useService();
        // No ss-server runs in this program. The provider talks to the web API alone, and the port
        // is only compared with what it hands out.
        service().setSsCredentials(SsPassword, 18388);
        manager_ = web_->readyManager();
        QVERIFY(manager_);
        auth_ = std::make_unique<AuthManager>(manager_.get(), nullptr);
        QVERIFY(signIn());
    }

    // The session cache is not emptied here, so a test that must begin without a session flushes
    // it through its own provider.
    void init()
    {
        service().setSsReadyAfter(1);
        service().clearLog();
        log_->clear();
    }

    // A ready session for the same server is handed out again without a request, never
    // from inside the call; a new provider finds it in the cache.
    void readySessionIsReused()
    {
        VeltoShadowSocksProvider provider(manager_.get(), auth_.get());
        provider.flushSession(); // whatever an earlier test cached
        QVERIFY(request(provider, DomainA));
        QCOMPARE(provider.sessionState(), int(VeltoShadowSocksProvider::SessionReady));
        QCOMPARE(provider.session()->password, SsPassword);
        QCOMPARE(provider.session()->port, quint16(18388));
        const QString id = provider.session()->sessionId;
        // With readiness at the first query, a full creation takes two requests: one that names
        // the server and one that asks for the returned id.
        QCOMPARE(ssPaths(), QStringList({SsNewPath + DomainA, SsPath + id}));

        for (int i = 0; i < 2; ++i) {
            QSignalSpy updated(&provider, &VeltoShadowSocksProvider::sessionUpdated);
            provider.requestNewSession(DomainA);
            // A signal sent from inside the call would reach a caller that has not finished its
            // own step yet. The count is still zero here, and the signal arrives once the event
            // loop runs.
            QCOMPARE(updated.count(), 0);
            QVERIFY(updated.wait(2000));
            QCOMPARE(provider.session()->sessionId, id);
        }
        // Still the two requests of the first creation, so neither repeated call reached the
        // service.
        QCOMPARE(ssPaths().size(), 2);

        VeltoShadowSocksProvider later(manager_.get(), auth_.get());
        // Checked without any wait, so the session must already be loaded when the constructor
        // returns.
        QCOMPARE(later.sessionState(), int(VeltoShadowSocksProvider::SessionReady));
        QCOMPARE(later.nasDomain(), DomainA);
        QCOMPARE(later.session()->sessionId, id);
        QVERIFY(!log_->contains(SsPassword));
    }

    // Another server: the old session is closed first, then the new one created; a closed
    // session is never taken from the cache again.
    void otherServerClosesOldSessionFirst()
    {
        VeltoShadowSocksProvider provider(manager_.get(), auth_.get());
        provider.flushSession();
        QVERIFY(request(provider, DomainA));
        // Taken before the switch, because afterwards the provider knows only the new session.
        const QString idA = provider.session()->sessionId;
        // From here on the log holds only the requests of the switch, which is why the positions 0
        // and 1 below can be fixed.
        service().clearLog();
        QVERIFY(request(provider, DomainB));
        QCOMPARE(provider.nasDomain(), DomainB);
        const QStringList paths = ssPaths();
        // Checked first because the positions are read next. The list can be longer than two, as
        // the readiness query for the new session follows the creation.
        QVERIFY2(paths.size() >= 2, qPrintable(paths.join(QLatin1Char(' '))));
        QCOMPARE(paths.at(0), SsClosePath + idA);
        QCOMPARE(paths.at(1), SsNewPath + DomainB);
    }

    // The two rows lie on either side of the limit: an answer of ready at the eighth query still
    // counts, one that would come at the ninth is not waited for.
    void readinessLimit_data()
    {
        QTest::addColumn<int>("readyAfter");
        QTest::addColumn<int>("state");
        QTest::newRow("ready at the eighth query") << 8 << int(VeltoShadowSocksProvider::SessionReady);
        QTest::newRow("not ready after eight queries") << 9 << int(VeltoShadowSocksProvider::NoSession);
    }

    void readinessLimit()
    {
        QFETCH(int, readyAfter);
        QFETCH(int, state);
        service().setSsReadyAfter(readyAfter);
        VeltoShadowSocksProvider provider(manager_.get(), auth_.get());
        provider.flushSession();
        service().clearLog();
        QVERIFY(request(provider, DomainB, 20000));
        QCOMPARE(provider.sessionState(), state);
        // Eight in both rows, for different reasons: in the first the eighth answer is ready and
        // the queries stop, in the second the provider gives up after it.
        QCOMPARE(service().requests(SsPath).size(), 8);
        // Session and domain go together: after giving up, neither may remain, or a later request
        // could take the unready session for a usable one.
        QCOMPARE(provider.session().isNull(), state == int(VeltoShadowSocksProvider::NoSession));
        QCOMPARE(provider.nasDomain().isEmpty(), state == int(VeltoShadowSocksProvider::NoSession));
    }

    // A creation answer that arrives after a flush is dropped: no query follows, no signal.
    void replyAfterFlushIsIgnored()
    {
        VeltoShadowSocksProvider provider(manager_.get(), auth_.get());
        provider.flushSession();
        QSignalSpy updated(&provider, &VeltoShadowSocksProvider::sessionUpdated);
        QSignalSpy answered(&service(), &VeltoTest::FakeWebService::responseSent);
        provider.requestNewSession(DomainA);
        // Called before the event loop has run again, so the creation request is under way and its
        // answer cannot have been handled yet.
        provider.flushSession();
        QCOMPARE(provider.sessionState(), int(VeltoShadowSocksProvider::NoSession));
        // Waits until the service has received the creation and has sent an answer; without that,
        // the silence checked next could simply mean that nothing had come back yet.
        QTRY_VERIFY(!service().requests(SsNewPath).isEmpty() && !answered.isEmpty());
        // The wait is longer than the delay before the first readiness query, so a query wrongly
        // scheduled by the late answer would have been sent by the time the request log is
        // checked.
        QVERIFY(!updated.wait(VeltoShadowSocksProvider::kFirstQueryDelayMs + 500));
        QVERIFY(service().requests(SsPath).isEmpty());
        QCOMPARE(provider.sessionState(), int(VeltoShadowSocksProvider::NoSession));
    }

    // A failure can lie in the HTTP status or in the body, so a 200 alone is not enough. The id
    // becomes part of a request path: "../ssclose/x" after the readiness route would point to the
    // close route instead, and an empty one would name no session at all.
    void creationFailures_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("server error") << 500 << QByteArray("{}");
        QTest::newRow("refused") << 200 << QByteArray("{\"status\":\"error\"}");
        QTest::newRow("session id with a slash") << 200 << QByteArray("{\"status\":\"ok\",\"session_id\":\"../ssclose/x\"}");
        QTest::newRow("empty session id") << 200 << QByteArray("{\"status\":\"ok\",\"session_id\":\"\"}");
    }

    // Every failed creation ends in no session with one signal, and nothing more is asked.
    void creationFailures()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        VeltoShadowSocksProvider provider(manager_.get(), auth_.get());
        provider.flushSession();
        service().clearLog();
        VeltoTest::FakeWebResponse response = VeltoTest::FakeWebResponse::json(body);
        response.status = httpStatus;
        // The scripted answer replaces the normal one for the creation route until clearScripts(),
        // which is called right after the outcome so that later tests get real sessions again.
        service().script(SsNewPath, response);
        QVERIFY(request(provider, DomainA));
        service().clearScripts();
        QCOMPARE(provider.sessionState(), int(VeltoShadowSocksProvider::NoSession));
        QVERIFY(provider.nasDomain().isEmpty());
        QVERIFY(service().requests(SsPath).isEmpty());
    }

    // Logout closes the session while the account's cookie still works.
    void logoutClosesSession()
    {
        VeltoShadowSocksProvider provider(manager_.get(), auth_.get());
        provider.flushSession();
        QVERIFY(request(provider, DomainA));
        const QString id = provider.session()->sessionId;
        // Read before the logout, which drops the account data; it is compared below with the
        // cookie that the close request carried.
        const QString cookie = auth_->getCookie().value();
        QVERIFY(!cookie.isEmpty());
        service().clearLog();
        QSignalSpy dropped(auth_.get(), &AuthManager::authDataDropped);
        auth_->logout();
        QTRY_VERIFY(!service().requests(SsClosePath + id).isEmpty());
        QCOMPARE(provider.sessionState(), int(VeltoShadowSocksProvider::NoSession));
        const VeltoTest::FakeWebRequest close = service().requests(SsClosePath + id).first();
        // The service ties the request to the account by this cookie, so the close has to be sent
        // with it before the logout makes it useless.
        QCOMPARE(close.cookies.value(VeltoTest::FakeWebService::sessionCookieName()), cookie);
        // The signal may already have come while the close request was awaited. Waiting alone
        // would then look for a second one and time out, so the count is checked first.
        QVERIFY(dropped.count() > 0 || dropped.wait(15000));
        // Puts the shared account back into the signed-in state that the other tests rely on.
        QVERIFY(signIn());
    }
};

QTEST_GUILESS_MAIN(TestSessionProvider)
#include "tst_sessionprovider.moc"
