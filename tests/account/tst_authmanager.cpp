// The account manager against the local web API: sign-in, its failures, the paid-until
// date, the profile refresh, logout, the sign-in through the VPN with a stand-in engine,
// and what the log never shows.

#include "accounttestservice.h"
#include "support/common/logcapture.h"
#include "standinvpnengine.h"

#include "account/accountvault.h"
#include "account/authmanager.h"
#include "web/webservicereply.h"

#include <QNetworkCookie>
#include <QSettings>
#include <QSignalSpy>
#include <QUrl>
#include <QtTest>

#include <memory>

using namespace QVelto;
using VeltoTest::FakeAccount;
using VeltoTest::FakeWebResponse;

namespace {

// The service answers and the checks both use these values, so each one is written once here. The
// paths double as keys for scripted replies and for looking up logged requests.
const QString UserName = QStringLiteral("alice");
// The umlauts, the euro sign and the ampersand make the password depend on correct encoding: an
// unescaped & would split the login's query data in two, and the euro sign does not exist in
// Latin-1.
const QString Password = QStringLiteral("pässwörd€&");
const QDate PaidUntil(2031, 3, 15);
const QString LoginPath = QStringLiteral("/api/login/");
const QString ProfilePath = QStringLiteral("/api/user_profile/");
const QString LogoutPath = QStringLiteral("/api/logout/");

// The account manager's signals in the order they came.
class SignalOrder
{
public:
    // Recording starts here. A signal emitted before construction is missing from the list, and
    // some tests use that by creating the recorder only after a first call has already emitted its
    // own signals.
    explicit SignalOrder(AuthManager *auth)
    {
        add(auth, &AuthManager::authDataUpdated, "updated");
        add(auth, &AuthManager::authDataDropped, "dropped");
        add(auth, &AuthManager::paidProfileDetected, "paid");
        add(auth, &AuthManager::expirationDetected, "expired");
        add(auth, &AuthManager::vpnAuthDataReceived, "vpnAuthData");
        add(auth, &AuthManager::authDataPreDrop, "preDrop");
    }
    QStringList names() const { return names_; }
    int count(const QString &name) const { return names_.count(name); }
    void clear() { names_.clear(); }

private:
    template <typename Signal>
    void add(AuthManager *auth, Signal signal, const char *name)
    {
        // The connection is bound to the account manager, not to this recorder, while the lambda
        // writes through the captured this. The recorder must therefore stay in place, uncopied
        // and unmoved, for as long as the manager can still emit.
        QObject::connect(auth, signal, auth, [this, name] { names_ << QString::fromLatin1(name); });
    }
    QStringList names_;
};

// Waits for a signal that is still to come: the spy is created here, so one emitted before the
// call does not count and the wait runs to its timeout. That suits results delivered by the event
// loop after authenticate() has returned. Takes the SIGNAL() string form.
bool waitForSignal(QObject *sender, const char *signal, int timeoutMs = 15000)
{
    QSignalSpy spy(sender, signal);
    return spy.wait(timeoutMs);
}

} // namespace

class TestAuthManager : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests and built once in initTestCase(), so what a test leaves in the service
    // must be undone by init(). The manager is declared second and so is destroyed before the
    // service, the same order as in cleanupTestCase().
    std::unique_ptr<AccountTestService> web_;
    std::unique_ptr<WebServiceManager> manager_;

    VeltoTest::FakeWebService &service() { return web_->service(); }

    // The caller owns the result, which has no QObject parent. With an account in the settings,
    // the constructor alone already starts a profile refresh, before the engine is set, so a
    // returned manager may be busy. The engine is only borrowed; the caller keeps it alive.
    std::unique_ptr<AuthManager> newAuth(AbstractVpnEngine *engine = nullptr)
    {
        auto auth = std::make_unique<AuthManager>(manager_.get(), nullptr);
        auth->setVeltoVpn(engine);
        return auth;
    }

    // Signs in as the standard account; false when no paid profile came.
    bool signIn(AuthManager &auth)
    {
        // The spy has to exist before authenticate() so that the signal cannot slip past it. An
        // expired account emits another signal, so for such an account this waits the full 15
        // seconds and then returns false.
        QSignalSpy paid(&auth, &AuthManager::paidProfileDetected);
        auth.authenticate(UserName, Password);
        return paid.wait(15000);
    }

    // Until the current request (sign-in or refresh) has ended.
    static bool waitIdle(AuthManager &auth)
    {
        // Returns true at once when nothing is running, so it says that a request ended, not that
        // it succeeded. It works straight after authenticate() because that call sets
        // authInProgress() before it returns.
        return QTest::qWaitFor([&auth] { return !auth.authInProgress(); }, 15000);
    }

    // Logins the service saw, by user name, in order.
    QStringList loginUsers()
    {
        // Counts from the last clearLog(). A login the network layer sends twice appears twice,
        // which is why tests with a failed login compare users and not exact numbers.
        QStringList users;
        for (const VeltoTest::FakeWebRequest &request : service().requests(LoginPath))
            users << request.queryValue(QStringLiteral("username"));
        return users;
    }

    // Every login the service saw (at least one) was for `user`.
    bool onlyLoginsOf(const QString &user)
    {
        // The check for an empty list matters: with no logins both counts are 0 and would be
        // equal, so the test would pass without a single login having arrived.
        const QStringList users = loginUsers();
        return !users.isEmpty() && users.count(user) == users.size();
    }

    // The service drops every login connection unanswered (the network layer's one retry
    // of the request included).
    void failLogins() { service().script(LoginPath, FakeWebResponse::closed()); }

    // A sign-in whose login fails with a network error while the engine is idle: the
    // account manager has started the engine and waits for it.
    bool startSignInThroughVpn(AuthManager &auth, StandInVpnEngine &engine)
    {
        // The order counts: the failure is scripted before the login goes out, and the spy is in
        // place before anything can start the engine. The caller's engine must be idle, since a
        // busy one ends the sign-in instead of being started.
        failLogins();
        QSignalSpy started(&engine, &StandInVpnEngine::startRequested);
        auth.authenticate(UserName, Password);
        const bool ok = started.wait(15000);
        // Only after the engine was asked to start is the failed login, with its retry, surely
        // over. Clearing the script earlier could let the retry succeed and the VPN would never be
        // needed. This removes the scripts of every path, not just the login's.
        service().clearScripts(); // the login through the tunnel will work
        return ok;
    }

private slots:
    void initTestCase()
    {
        // A default-constructed QSettings finds its store by these two names, so they must be set
        // before the first one is created. They also keep the clear() in init() to a store of this
        // test's own.
        QCoreApplication::setOrganizationName(QStringLiteral("VeltoAccountTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_account_authmanager"));
        web_ = std::make_unique<AccountTestService>();
        QVERIFY2(web_->isValid(), qPrintable(web_->errorString()));
        service().addAccount({UserName, Password, true, PaidUntil});
        // Differs from the standard account in its third value, false, with the same paid-until
        // date. inactiveAccountLendsNoCookie() relies on this to show that the date and the
        // activity flag act separately.
        service().addAccount({QStringLiteral("dormant"), QStringLiteral("pw"), false, PaidUntil});
        web_->useService();
        manager_ = web_->readyManager();
        QVERIFY(manager_);
    }

    void init()
    {
        // Qt Test calls init() before each test function and each data row. Without the empty
        // store, the record of an earlier sign-in would be picked up by the next newAuth(), which
        // would then start signed in and refreshing.
        QSettings settings;
        settings.clear();
        settings.sync();
        service().clearScripts();
        service().clearLog();
        // paidUntilDecidesStatus() and profileRefresh() register the same user with other dates,
        // so the standard account is put back before each test.
        service().addAccount({UserName, Password, true, PaidUntil});
    }

    void cleanupTestCase()
    {
        // The manager goes first because it works against the service; the reverse order would
        // leave it without its peer while it shuts down.
        manager_.reset();
        web_.reset();
    }

    void signInSetsCookieAndProfile()
    {
        auto auth = newAuth();
        SignalOrder order(auth.get());
        auth->authenticate(UserName, Password);
        QVERIFY(auth->authInProgress());
        QVERIFY(!auth->containsAuthData());
        // The first "updated" comes from inside authenticate(), before any reply, and tells
        // listeners that a sign-in has begun. The second comes when it ends, and "paid" follows
        // it.
        QCOMPARE(order.names(), QStringList({"updated"}));
        QVERIFY(waitForSignal(auth.get(), SIGNAL(paidProfileDetected())));

        QCOMPARE(order.names(), QStringList({"updated", "updated", "paid"}));
        QVERIFY(auth->containsAuthData());
        QVERIFY(!auth->authInProgress());
        QCOMPARE(auth->authStatus(), AuthManager::PaidAuthStatus);
        QVERIFY(auth->authDataUpdatedRecently());
        QCOMPARE(auth->authErrorStr(), QString());
        QCOMPARE(auth->username(), UserName);
        QCOMPARE(auth->password(), Password);
        QCOMPARE(auth->endPaidDate(), PaidUntil);
        QCOMPARE(auth->endPaidDateInfo(), QStringLiteral("15.03.2031"));

        const QStringList sessions = service().sessionCookies();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(auth->getCookie().name(), QByteArray("sessionid"));
        QCOMPARE(QString::fromLatin1(auth->getCookie().value()), sessions.first());

        const QList<VeltoTest::FakeWebRequest> logins = service().requests(LoginPath);
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins.first().queryValue(QStringLiteral("username")), UserName);
        QCOMPARE(logins.first().queryValue(QStringLiteral("password")), Password);
        // The login goes out without a cookie; its reply brings the session, and the profile
        // request then carries exactly that session. Together these checks follow the cookie from
        // the service through the account manager and back.
        QVERIFY(logins.first().cookies.isEmpty());
        const QList<VeltoTest::FakeWebRequest> profiles = service().requests(ProfilePath);
        QCOMPARE(profiles.size(), 1);
        QCOMPARE(profiles.first().cookies.value(QStringLiteral("sessionid")), sessions.first());
        QVERIFY(QSettings().contains(QStringLiteral("authtoken")));
    }

    // A row with no script path leaves the service to its normal answers, so only the password
    // causes the failure. The error text depends on the stage: a bad login reply, an accepted
    // login with no cookie, or a profile that is refused, unreadable or never answered.
    void signInFailures_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("scriptPath");
        QTest::addColumn<QByteArray>("scriptBody"); // empty: the connection closes unanswered
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("profileSent");

        QTest::newRow("wrong password") << "wrong" << QString() << QByteArray() << "Auth Failed" << false;
        QTest::newRow("login without status") << Password << LoginPath << QByteArray(R"({"result": "ok"})")
                                              << "Auth Failed" << false;
        QTest::newRow("login not JSON") << Password << LoginPath << QByteArray("<html>ok</html>") << "Auth Failed" << false;
        QTest::newRow("ok without session cookie") << Password << LoginPath << QByteArray(R"({"status": "ok"})")
                                                   << "Auth Failed - Server Error" << false;
        QTest::newRow("profile refused") << Password << ProfilePath
                                         << QByteArray(R"({"error": "Authentication credentials were not provided."})")
                                         << "Auth Failed - Profile Error" << true;
        QTest::newRow("profile not JSON") << Password << ProfilePath << QByteArray("[]") << "Auth Failed - Profile Error"
                                          << true;
        QTest::newRow("profile connection closed") << Password << ProfilePath << QByteArray()
                                                   << "Auth Failed - Network Error" << true;
    }

    // For example, "ok without session cookie" scripts the login with a JSON body that reports
    // success but sets no session. The sign-in must stop there with the server error, and
    // profileSent false demands that no profile request was made.
    void signInFailures()
    {
        QFETCH(QString, password);
        QFETCH(QString, scriptPath);
        QFETCH(QByteArray, scriptBody);
        QFETCH(QString, error);
        QFETCH(bool, profileSent);

        if (!scriptPath.isEmpty())
            service().script(scriptPath, scriptBody.isEmpty() ? FakeWebResponse::closed()
                                                                   : FakeWebResponse::json(scriptBody));
        StandInVpnEngine engine;
        // Marked as connected because a network error with an idle engine would start a sign-in
        // through the VPN. That would change the outcome of the "profile connection closed" row,
        // which has to end as a plain failure.
        engine.setStateQuietly(VeltoTypes::ConnectedConnectionState);
        auto auth = newAuth(&engine);
        SignalOrder order(auth.get());
        auth->authenticate(UserName, password);
        QVERIFY(waitIdle(*auth));

        // One "updated" for the start and one for the end, with neither "paid" nor "expired". The
        // checks below require that a failed sign-in leaves no user name, cookie or stored record
        // behind.
        QCOMPARE(order.names(), QStringList({"updated", "updated"}));
        QCOMPARE(auth->authErrorStr(), error);
        QVERIFY(!auth->containsAuthData());
        QCOMPARE(auth->authStatus(), AuthManager::NoAuthDataStatus);
        QCOMPARE(auth->username(), QString());
        QVERIFY(auth->getCookie().name().isEmpty());
        QCOMPARE(!service().requests(ProfilePath).isEmpty(), profileSent);
        QVERIFY(!QSettings().contains(QStringLiteral("authtoken")));
        QCOMPARE(engine.startCalls(), 0);
    }

    void paidUntilDecidesStatus_data()
    {
        // The paid-until day itself still counts as paid: offset 0 gives "paid" and offset -1
        // gives "expired". These two rows pin the boundary.
        QTest::addColumn<int>("daysFromToday");
        QTest::addColumn<bool>("paid");
        QTest::newRow("yesterday") << -1 << false;
        QTest::newRow("a year ago") << -365 << false;
        QTest::newRow("today") << 0 << true;
        QTest::newRow("tomorrow") << 1 << true;
    }

    void paidUntilDecidesStatus()
    {
        QFETCH(int, daysFromToday);
        QFETCH(bool, paid);
        // Worked out from today's date at run time, so the rows keep their meaning whenever the
        // test runs. The local date is used, and a run across midnight would shift the boundary by
        // a day.
        const QDate endPaid = QDate::currentDate().addDays(daysFromToday);
        service().addAccount({UserName, Password, true, endPaid});

        auto auth = newAuth();
        SignalOrder order(auth.get());
        auth->authenticate(UserName, Password);
        QVERIFY(waitIdle(*auth));
        QCOMPARE(order.names(), QStringList({"updated", "updated", paid ? "paid" : "expired"}));
        QVERIFY(auth->containsAuthData());
        QCOMPARE(auth->endPaidDate(), endPaid);
        QCOMPARE(auth->accountExpired(), !paid);
        QCOMPARE(auth->authStatus(), paid ? AuthManager::PaidAuthStatus : AuthManager::ExpiredAuthStatus);
    }

    // The sign-in succeeds and the status follows the paid-until date alone, so it reads as paid.
    // Only getCookie() holds back, returning a cookie with neither name nor value.
    void inactiveAccountLendsNoCookie()
    {
        auto auth = newAuth();
        auth->authenticate(QStringLiteral("dormant"), QStringLiteral("pw"));
        QVERIFY(waitIdle(*auth));
        QVERIFY(auth->containsAuthData());
        QCOMPARE(auth->authStatus(), AuthManager::PaidAuthStatus);
        const QNetworkCookie cookie = auth->getCookie();
        QVERIFY(cookie.name().isEmpty() && cookie.value().isEmpty());
    }

    void callsWhileARequestRunsAreDropped()
    {
        auto auth = newAuth();
        auth->authenticate(UserName, Password);
        // Created after the first authenticate(), so that call's own "updated" is not in the list.
        // Any entry that shows up right after the three calls would come from one of them.
        SignalOrder order(auth.get());
        auth->authenticate(UserName, QStringLiteral("other"));
        auth->logout();
        auth->updateAuthData();
        QVERIFY(order.names().isEmpty());
        QVERIFY(auth->authInProgress());
        QVERIFY(waitForSignal(auth.get(), SIGNAL(paidProfileDetected())));
        // The single login and the unchanged password show that the second authenticate() neither
        // sent a request nor replaced the credentials of the running one.
        QCOMPARE(loginUsers(), QStringList({UserName}));
        QCOMPARE(auth->password(), Password);
    }

    // With an account present, authenticate() emits one "updated" and ignores the new credentials.
    // Changing users therefore takes a logout() first.
    void authenticateWhileSignedInOnlyTells()
    {
        auto auth = newAuth();
        QVERIFY(signIn(*auth));
        service().clearLog();
        SignalOrder order(auth.get());
        auth->authenticate(QStringLiteral("bob"), QStringLiteral("x"));
        QCOMPARE(order.names(), QStringList({"updated"}));
        QVERIFY(!auth->authInProgress());
        QCOMPARE(auth->username(), UserName);
    }

    void restartRefreshesTheStoredAccount()
    {
        auto first = newAuth();
        QVERIFY(signIn(*first));
        const QByteArray cookie = first->getCookie().value();
        service().clearLog();

        // Stands for a restarted program: the second manager reads the record the first one
        // stored. It has the account at once but counts as not recently updated until the profile
        // arrives, and it reuses the stored session, so no login is sent.
        auto second = newAuth();
        QVERIFY(second->containsAuthData());
        QVERIFY(second->authInProgress());
        QVERIFY(!second->authDataUpdatedRecently());
        QVERIFY(waitForSignal(second.get(), SIGNAL(paidProfileDetected())));
        QVERIFY(second->authDataUpdatedRecently());
        const QList<VeltoTest::FakeWebRequest> profiles = service().requests(ProfilePath);
        QCOMPARE(profiles.size(), 1);
        QCOMPARE(profiles.first().cookies.value(QStringLiteral("sessionid")).toLatin1(), cookie);
        QVERIFY(service().requests(LoginPath).isEmpty());
    }

    // A refresh, unlike a sign-in, does not lose the account when it fails. A refused one is
    // checked again and still ends in "paid"; a network error ends with the second "updated" and
    // the old date.
    void profileRefresh_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QDate>("endPaid");
        QTest::addColumn<QStringList>("expectedSignals");
        QTest::newRow("accepted") << "accepted" << QDate(2032, 6, 1) << QStringList({"updated", "updated", "paid"});
        QTest::newRow("refused: data kept") << "refused" << PaidUntil << QStringList({"updated", "updated", "paid"});
        QTest::newRow("network error: data kept") << "closed" << PaidUntil << QStringList({"updated", "updated"});
    }

    void profileRefresh()
    {
        QFETCH(QString, outcome);
        QFETCH(QDate, endPaid);
        QFETCH(QStringList, expectedSignals);

        auto auth = newAuth();
        QVERIFY(signIn(*auth));
        const QString storedBefore = QSettings().value(QStringLiteral("authtoken")).toString();
        // Changing the account only after the sign-in means the new date can reach the manager
        // only through the refresh. "refused" is scripted once, so the repeated check gets the
        // service's usual answer, while "closed" stays in force and defeats the network layer's
        // retry too.
        if (outcome == QLatin1String("accepted"))
            service().addAccount({UserName, Password, true, QDate(2032, 6, 1)});
        else if (outcome == QLatin1String("refused"))
            service().scriptOnce(ProfilePath, FakeWebResponse::json(R"({"error": "Invalid session."})"));
        else
            service().script(ProfilePath, FakeWebResponse::closed());

        VeltoTest::LogCapture log;
        SignalOrder order(auth.get());
        auth->updateAuthData();
        QVERIFY(auth->authInProgress());
        QVERIFY(waitIdle(*auth));
        QCOMPARE(order.names(), expectedSignals);
        QVERIFY(auth->containsAuthData());
        QCOMPARE(auth->endPaidDate(), endPaid);
        QCOMPARE(log.contains(QStringLiteral("Bad auth, check it again.")), outcome == QLatin1String("refused"));
        // A refresh leaves the stored record alone.
        QCOMPARE(QSettings().value(QStringLiteral("authtoken")).toString(), storedBefore);
    }

    // With no account there is nothing to refresh: "dropped" is emitted inside the call and no
    // request is started.
    void refreshWithoutAccountDrops()
    {
        auto auth = newAuth();
        SignalOrder order(auth.get());
        auth->updateAuthData();
        QCOMPARE(order.names(), QStringList({"dropped"}));
        QVERIFY(!auth->authInProgress());
    }

    void logoutClearsRecordAndKeepsPassPhrase()
    {
        auto auth = newAuth();
        QVERIFY(signIn(*auth));
        // Gives logout() a second stored record to remove besides the account, and
        // readShadowSocksSession() something that must be gone afterwards.
        auto ss = QSharedPointer<VeltoShadowSocksSession>::create();
        ss->sessionId = QStringLiteral("s1");
        ss->password = QStringLiteral("ssPass");
        ss->port = 8388;
        auth->writeShadowSocksSession(QStringLiteral("nas1.kivo.localhost"), ss);
        const QString uuid = QSettings().value(QStringLiteral("appuuid")).toString();
        const QByteArray formerCookie = auth->getCookie().value();
        QVERIFY(QSettings().contains(QStringLiteral("authtoken")));
        QVERIFY(QSettings().contains(QStringLiteral("shadowsockstoken")));
        service().clearLog();

        // The session provider closes its session on authDataPreDrop(), while the account
        // and its cookie are still there.
        bool accountAtPreDrop = false;
        connect(auth.get(), &AuthManager::authDataPreDrop, this, [&] {
            accountAtPreDrop = auth->containsAuthData() && auth->getCookie().value() == formerCookie
                               && QSettings().contains(QStringLiteral("authtoken"));
        });
        SignalOrder order(auth.get());
        VeltoTest::LogCapture log;
        auth->logout();
        // Both signals come from within logout(), before the service has answered. Local data is
        // gone by the time the call returns, whatever becomes of the logout request.
        QCOMPARE(order.names(), QStringList({"preDrop", "dropped"}));
        QVERIFY(accountAtPreDrop);
        QVERIFY(!auth->containsAuthData());
        QCOMPARE(auth->username(), QString());
        QCOMPARE(auth->password(), QString());
        QVERIFY(!auth->endPaidDate().isValid());
        QVERIFY(auth->getCookie().name().isEmpty());
        QVERIFY(!QSettings().contains(QStringLiteral("authtoken")));
        QVERIFY(!QSettings().contains(QStringLiteral("shadowsockstoken")));
        // The one entry that must survive: logout removes the account and session records but
        // keeps this value, which is compared with the one read before.
        QCOMPARE(QSettings().value(QStringLiteral("appuuid")).toString(), uuid);
        QString domain;
        QVERIFY(!auth->readShadowSocksSession(domain));

        // The request goes out in the background and must still carry the former session, although
        // the manager no longer holds it. The last check in this block then shows that the service
        // has ended that session.
        QVERIFY(service().waitForRequests(LogoutPath, 1));
        QCOMPARE(service().requests(LogoutPath).first().cookies.value(QStringLiteral("sessionid")).toLatin1(),
                 formerCookie);
        QTRY_VERIFY(log.contains(QStringLiteral("Logout reply completed 0")));
        QVERIFY(!service().sessionCookies().contains(QString::fromLatin1(formerCookie)));

        auto restarted = newAuth();
        QVERIFY(!restarted->containsAuthData());
    }

    void logoutWithNobodySignedIn()
    {
        auto auth = newAuth();
        SignalOrder order(auth.get());
        auth->logout();
        // Without an account there is no "preDrop", since no session is left to close, but
        // listeners are still told "dropped".
        QCOMPARE(order.names(), QStringList({"dropped"}));
        // Nothing went out: the next request the service sees is this sign-in's login.
        QVERIFY(signIn(*auth));
        QVERIFY(service().requests(LogoutPath).isEmpty());
    }

    void vpnCredentialsAnnouncedLater()
    {
        auto auth = newAuth();
        SignalOrder order(auth.get());
        // The signal must come through the event loop and not from inside the call, so a caller
        // can still connect or finish its own work after asking.
        auth->receiveVpnAuthData(QStringLiteral("nl1.kivo.localhost"));
        QVERIFY(order.names().isEmpty());
        QVERIFY(waitForSignal(auth.get(), SIGNAL(vpnAuthDataReceived())));
        QCOMPARE(order.names(), QStringList({"vpnAuthData"}));
    }

    // A network error while the engine is busy, or while there is no engine, ends the
    // sign-in at once; nothing is started.
    void networkErrorWithoutIdleEngine_data()
    {
        QTest::addColumn<int>("engineState"); // -1: no engine
        QTest::newRow("no engine") << -1;
        QTest::newRow("scanning") << int(VeltoTypes::NetScanningConnectionState);
        QTest::newRow("connecting") << int(VeltoTypes::ConnectingConnectionState);
        QTest::newRow("connected") << int(VeltoTypes::ConnectedConnectionState);
        QTest::newRow("aborting") << int(VeltoTypes::AbortingConnectionState);
    }

    void networkErrorWithoutIdleEngine()
    {
        QFETCH(int, engineState);
        StandInVpnEngine engine;
        // The state travels as an int so that -1 can mean no engine. This works only while every
        // listed connection state has a value of 0 or more.
        if (engineState >= 0)
            engine.setStateQuietly(VeltoTypes::VeltoConnectionState(engineState));
        auto auth = newAuth(engineState >= 0 ? &engine : nullptr);
        failLogins();
        SignalOrder order(auth.get());
        QSignalSpy started(&engine, &StandInVpnEngine::startRequested);
        auth->authenticate(UserName, Password);
        QVERIFY(waitIdle(*auth));
        QCOMPARE(order.names(), QStringList({"updated", "updated"}));
        QCOMPARE(auth->authErrorStr(), QStringLiteral("Auth Failed - Network Error"));
        QVERIFY(!auth->containsAuthData());
        // An engine start is not made within the login's error handling but shortly after it, so
        // an idle account manager alone proves nothing. The extra 200 ms give a pending start time
        // to show itself.
        QVERIFY(!started.wait(200));
    }

    void signInThroughVpn()
    {
        StandInVpnEngine engine;
        auto auth = newAuth(&engine);
        SignalOrder order(auth.get());
        VeltoTest::LogCapture log;
        QVERIFY(startSignInThroughVpn(*auth, engine));

        // No word to the window yet: the typed credentials stand until OpenVPN has tried them.
        QCOMPARE(order.names(), QStringList({"updated"}));
        QCOMPARE(engine.startCalls(), 1);
        QVERIFY(log.contains(QStringLiteral("AuthManager - Auth via OpenVPN")));
        // In this phase the manager holds typed credentials that no server has confirmed, and
        // containsAuthData() is already true although no request is running. The VPN engine needs
        // them to connect; the earlier network error stays readable meanwhile.
        QVERIFY(auth->containsAuthData());
        QVERIFY(!auth->authInProgress());
        QCOMPARE(auth->username(), UserName);
        QCOMPARE(auth->password(), Password);
        QCOMPARE(auth->authErrorStr(), QStringLiteral("Auth Failed - Network Error"));

        // Back to idle before it ever connected: not a failure yet.
        engine.report(VeltoTypes::DisconnectedConnectionState);
        QVERIFY(auth->containsAuthData());
        engine.report(VeltoTypes::ConnectingConnectionState, VeltoOpenVpnMi::AuthState);
        QVERIFY(log.contains(QStringLiteral("AuthManager - Auth via OpenVPN in progress")));
        QCOMPARE(auth->authErrorStr(), QStringLiteral("Auth Failed - Network Error"));

        // Connecting turns the provisional sign-in into a normal one: the error is cleared, the
        // unconfirmed account is dropped and a new login starts, all inside report(). The spy is
        // created first so that the profile's arrival cannot be missed.
        QSignalSpy paid(auth.get(), &AuthManager::paidProfileDetected);
        engine.report(VeltoTypes::ConnectedConnectionState, VeltoOpenVpnMi::ConnectedState);
        QVERIFY(log.contains(QStringLiteral("AuthManager - Auth via OpenVPN success")));
        QCOMPARE(auth->authErrorStr(), QString());
        QVERIFY(!auth->containsAuthData());
        QVERIFY(auth->authInProgress());
        QVERIFY(paid.wait(15000));

        // The failed login (which the network layer may have sent twice), then the login
        // through the tunnel with the same credentials.
        QVERIFY(loginUsers().size() >= 2);
        QVERIFY(onlyLoginsOf(UserName));
        QCOMPARE(service().requests(LoginPath).last().queryValue(QStringLiteral("password")), Password);
        QVERIFY(auth->containsAuthData());
        QCOMPARE(auth->endPaidDate(), PaidUntil);
        QVERIFY(QSettings().contains(QStringLiteral("authtoken")));

        // The sign-in is over: the engine's later states no longer reach the account manager.
        order.clear();
        engine.report(VeltoTypes::DisconnectedConnectionState);
        engine.report(VeltoTypes::ConnectedConnectionState);
        QVERIFY(order.names().isEmpty());
        QVERIFY(auth->containsAuthData());
        QVERIFY(!auth->authInProgress());
    }

    // How far OpenVPN got decides the error. Reaching GET_CONFIG, which comes after its
    // authentication step, changes the text to "Auth Failed"; stopping at the TCP connect keeps
    // the network error from the first login.
    void signInThroughVpnFails_data()
    {
        QTest::addColumn<int>("openVpnState");
        QTest::addColumn<QString>("error");
        QTest::newRow("OpenVPN reached GET_CONFIG") << int(VeltoOpenVpnMi::GetConfigState) << "Auth Failed";
        QTest::newRow("OpenVPN failed before") << int(VeltoOpenVpnMi::TcpConnectState) << "Auth Failed - Network Error";
    }

    void signInThroughVpnFails()
    {
        QFETCH(int, openVpnState);
        QFETCH(QString, error);
        StandInVpnEngine engine;
        auto auth = newAuth(&engine);
        QVERIFY(startSignInThroughVpn(*auth, engine));
        engine.report(VeltoTypes::ConnectingConnectionState, VeltoOpenVpnMi::OpenVpnState(openVpnState));
        QCOMPARE(auth->authErrorStr(), error);

        SignalOrder order(auth.get());
        // After a connection attempt has been seen, going back to disconnected is final: the
        // provisional credentials are dropped and one "updated" is sent. In signInThroughVpn() the
        // same state before any attempt changes nothing.
        engine.report(VeltoTypes::DisconnectedConnectionState);
        QCOMPARE(order.names(), QStringList({"updated"}));
        QCOMPARE(auth->authErrorStr(), error);
        QVERIFY(!auth->containsAuthData());
        QCOMPARE(auth->username(), QString());
        QCOMPARE(auth->authStatus(), AuthManager::NoAuthDataStatus);

        // A later connection of the engine sends no login.
        engine.report(VeltoTypes::ConnectedConnectionState);
        QVERIFY(!auth->authInProgress());
    }

    void logoutEndsSignInThroughVpn_data()
    {
        QTest::addColumn<bool>("engineStarted");
        QTest::newRow("engine connecting") << true;
        QTest::newRow("before the engine starts") << false;
    }

    // Covers both moments at which a logout can meet a sign-in through the VPN: with the engine
    // already connecting, and in the short gap between the login's failure and the engine's start.
    void logoutEndsSignInThroughVpn()
    {
        QFETCH(bool, engineStarted);
        StandInVpnEngine engine;
        auto auth = newAuth(&engine);
        SignalOrder order(auth.get());
        QSignalSpy started(&engine, &StandInVpnEngine::startRequested);
        failLogins();
        auth->authenticate(UserName, Password);
        if (engineStarted) {
            QVERIFY(started.wait(15000));
            engine.report(VeltoTypes::ConnectingConnectionState, VeltoOpenVpnMi::AuthState);
            order.clear();
            auth->logout();
        } else {
            // Log out right after the login's network error has begun the sign-in through
            // the VPN, while the engine's start is still pending.
            WebServiceReply *login = nullptr;
            // The running login is found among the web manager's child objects, since
            // authenticate() does not hand out its reply. It exists as soon as authenticate() has
            // returned.
            for (WebServiceReply *reply : manager_->findChildren<WebServiceReply *>())
                if (reply->type() == WebServiceReplyParser::LoginReply)
                    login = reply;
            QVERIFY(login);
            bool signingInThroughVpn = false;
            // Qt calls slots in the order they were connected, so this one runs after those
            // connected during authenticate(). By then the account manager has handled the error
            // and holds provisional credentials, which the flag records before logout() removes
            // them.
            connect(login, &WebServiceReply::finished, this, [&] {
                signingInThroughVpn = auth->containsAuthData() && !auth->authInProgress();
                order.clear();
                auth->logout();
            });
            // False while the login runs and false during the sign-in through the VPN, so it turns
            // true only after the logout or after an ordinary failure. The flag checked next rules
            // out the ordinary failure.
            QTRY_VERIFY_WITH_TIMEOUT(!auth->containsAuthData() && !auth->authInProgress(), 15000);
            QVERIFY(signingInThroughVpn);
        }
        QCOMPARE(order.names(), QStringList({"preDrop", "dropped"}));
        QVERIFY(!auth->containsAuthData());
        if (!engineStarted)
            QVERIFY(!started.wait(200));

        order.clear();
        // The engine may still connect after the logout. The manager must no longer react to it,
        // or it would send a login for an account that has been dropped.
        engine.report(VeltoTypes::ConnectedConnectionState, VeltoOpenVpnMi::ConnectedState);
        QVERIFY(order.names().isEmpty());
        QVERIFY(!auth->authInProgress());
        QVERIFY(!auth->containsAuthData());

        // The queue answers in order: had a login without credentials been sent, the service
        // would have seen it before this sign-in's.
        service().clearScripts();
        QVERIFY(signIn(*auth));
        QVERIFY(onlyLoginsOf(UserName));
        QCOMPARE(engine.startCalls(), engineStarted ? 1 : 0);
    }

    void engineGoneCountsAsBusy()
    {
        auto engine = std::make_unique<StandInVpnEngine>();
        auto auth = newAuth(engine.get());
        // Destroyed after the manager was given it and before the sign-in. The manager has to
        // notice this and not use the old pointer; the network error then ends the sign-in as it
        // does with no engine.
        engine.reset();
        failLogins();
        SignalOrder order(auth.get());
        auth->authenticate(UserName, Password);
        QVERIFY(waitIdle(*auth));
        QCOMPARE(order.names(), QStringList({"updated", "updated"}));
        QVERIFY(!auth->containsAuthData());
    }

    // No secret of a whole run reaches the log: not the password (in any encoding), the
    // session cookie, the pass phrase, the session password, the decrypted record or the
    // profile body.
    void noSecretInTheLog()
    {
        // Captures from the start, so the log spans every stage: sign-in through the VPN, session
        // storage, refresh, restart, logout and a refused password.
        VeltoTest::LogCapture log;
        StandInVpnEngine engine;
        QString cookie;
        QString uuid;
        {
            auto auth = newAuth(&engine);
            QVERIFY(startSignInThroughVpn(*auth, engine));
            engine.report(VeltoTypes::ConnectingConnectionState, VeltoOpenVpnMi::AuthState);
            QSignalSpy paid(auth.get(), &AuthManager::paidProfileDetected);
            engine.report(VeltoTypes::ConnectedConnectionState, VeltoOpenVpnMi::ConnectedState);
            QVERIFY(paid.wait(15000));
            cookie = QString::fromLatin1(auth->getCookie().value());
            uuid = QSettings().value(QStringLiteral("appuuid")).toString();

            auto ss = QSharedPointer<VeltoShadowSocksSession>::create();
            ss->sessionId = QStringLiteral("sid-4411");
            ss->password = QStringLiteral("ssSecret-7c1e");
            ss->port = 8388;
            auth->writeShadowSocksSession(QStringLiteral("nas1.kivo.localhost"), ss);
            QString domain;
            QVERIFY(auth->readShadowSocksSession(domain));
            auth->updateAuthData();
            QVERIFY(waitIdle(*auth));
        }
        {
            // The refresh started by the constructor reads and decrypts the stored record, which
            // brings its contents within reach of the log. waitIdle() lets it finish, because
            // logout() is ignored while a request runs.
            auto restarted = newAuth(&engine);
            QVERIFY(waitIdle(*restarted));
            QVERIFY(restarted->containsAuthData());
            restarted->logout();
            QVERIFY(service().waitForRequests(LogoutPath, 1));
            QTRY_VERIFY(log.contains(QStringLiteral("Logout reply completed")));
        }
        {
            // The logout above removed the stored record, so this manager starts without an
            // account and really sends the wrong password. With an account present, authenticate()
            // would ignore it.
            auto wrong = newAuth(&engine);
            engine.setStateQuietly(VeltoTypes::ConnectedConnectionState);
            wrong->authenticate(UserName, QStringLiteral("wrong-Pw-55"));
            QVERIFY(waitIdle(*wrong));
        }
        // Guards against a hollow pass: the search needs a real cookie and pass phrase, and an
        // empty log would contain no secret without proving anything.
        QVERIFY(!cookie.isEmpty() && !uuid.isEmpty());
        QVERIFY(!log.messages().isEmpty());

        // The password is searched for as typed, percent-encoded and as UTF-8 bytes read as
        // Latin-1; for instance ä becomes %C3%A4 and & becomes %26. The two short keys include
        // their quotes so that ordinary words such as "path" or "scanning" do not match.
        const QStringList secrets{Password,
                                  QString::fromLatin1(QUrl::toPercentEncoding(Password)),
                                  QString::fromLatin1(Password.toUtf8()),
                                  QStringLiteral("wrong-Pw-55"),
                                  cookie,
                                  uuid,
                                  QStringLiteral("ssSecret-7c1e"),
                                  QStringLiteral("end_paid"),
                                  QStringLiteral("15.03.2031"),
                                  QStringLiteral("\"pa\""),
                                  QStringLiteral("\"sc\""),
                                  QStringLiteral("nas_domain")};
        for (const QString &secret : secrets)
            QVERIFY2(!log.contains(secret), qPrintable(QStringLiteral("logged: ") + log.find(secret)));
    }
};

// Supplies main() with the application object and event loop that the waits depend on. The
// generated moc file is included below because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_MAIN(TestAuthManager)
#include "tst_authmanager.moc"
