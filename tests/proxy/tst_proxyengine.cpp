// The proxy engine against the local web API and a real ss-server: a connection with the
// exit address seen through the local proxy and the browsers' proxy set and cleared, a
// session that never becomes ready, a server that fails the connectivity test, the switch
// to the next server, a stop while the session is requested, and the steps before the
// machine runs.

#include "proxyenginefixture.h"
#include "proxytestservice.h"
#include "ssserverprocess.h"

#include "support/common/testsupport.h"
#include "support/webservice/fakeserverlist.h"

#include "account/authmanager.h"
#include "proxy/veltoproxy.h"
#include "servers/serverlistdb.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"

#include "addresstester.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using namespace QVelto;

namespace {

const QString UserName = QStringLiteral("proxyuser");
const QString AccountPassword = QStringLiteral("account-pw");
const QString SsPassword = QStringLiteral("ss-Session-Secret-8c1f");
const QString Outbound = QStringLiteral("127.0.0.7");
// The server whose address has the ss-server, and one whose address has nothing.
const QString GoodDomain = QStringLiteral("good.servers.localhost");
const QString DeadDomain = QStringLiteral("dead.servers.localhost");
const QString SsNewPath = QStringLiteral("/api/ssapi/ssnew/");
const QString SsPath = QStringLiteral("/api/ssapi/ss/");

// Listening on port 0 lets the system choose a port. The probe closes on return, which leaves the
// number free for the engine's local proxy to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The name is the first label of the domain, so good.servers.localhost becomes good. The address
// is the single entry of the server's pool, and it decides whether a session on it can work.
VeltoTest::FakeServer fakeServer(const QString &domain, const QString &address)
{
    VeltoTest::FakeServer server;
    server.domain = domain;
    server.countryCode = QStringLiteral("de");
    server.name = domain.section(QLatin1Char('.'), 0, 0);
    server.listenIpPool = QStringList{address};
    return server;
}

} // namespace

class TestProxyEngine : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProxyTestService> web_;
    std::unique_ptr<SsServerProcess> ssServer_;
    std::unique_ptr<StandInProxyProgram> proxyProgram_;
    std::unique_ptr<QTemporaryDir> dataDir_;
    std::unique_ptr<WebServiceManager> manager_;
    std::unique_ptr<AuthManager> auth_;
    std::unique_ptr<ServerListDb> db_;
    std::unique_ptr<ServerListModel> model_;
    std::unique_ptr<LogCapture> log_;

    VeltoTest::FakeWebService &service() { return web_->service(); }

    // Selects by domain because the row order belongs to the model. A failed check returns from
    // this helper only: QtTest records the failure, but the calling test goes on with its next
    // line.
    void selectServer(const QString &domain)
    {
        for (int row = 0; row < model_->rowCount(); ++row) {
            if (model_->index(row, ServerListModel::DomainColumn).data().toString() == domain) {
                model_->selectNewServerWithRow(row);
                QCOMPARE(model_->selectedServerDomainIndex().data().toString(), domain);
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no row for ") + domain));
    }

    // Each engine is new, but it shares the manager, account, database and model with the other
    // tests, so a session stored for the account or a changed selection carries over. The final
    // true makes it the active engine, which is the one allowed to connect by itself.
    std::unique_ptr<VeltoProxy> newEngine()
    {
        return std::make_unique<VeltoProxy>(manager_.get(), auth_.get(), db_.get(), model_.get(), nullptr, true);
    }

    // Starts until the engine has come back to sleep; the statuses it showed meanwhile.
    QStringList runUntilSleep(VeltoProxy &engine, int timeoutMs)
    {
        QStringList statuses;
        // The engine is also the context object, which lets the disconnect below find this
        // connection again. The status text is read inside the signal, so steps that last a moment
        // are recorded too.
        connect(&engine, &VeltoProxy::stateUpdated, &engine,
                [&] { statuses << engine.statusString(); });
        engine.startProxyConnection();
        // The engine is asleep when this is called, so waiting for the disconnected state alone
        // would succeed before anything had happened. It first has to leave that state within two
        // seconds, and only then does the caller's timeout apply.
        const bool left =
            QTest::qWaitFor([&] { return engine.state() != VeltoTypes::DisconnectedConnectionState; }, 2000);
        const bool back = left && QTest::qWaitFor(
                                      [&] { return engine.state() == VeltoTypes::DisconnectedConnectionState; }, timeoutMs);
        // The marker lands in the returned list, so a comparison that prints or searches the
        // statuses can tell a timeout from a normal end.
        if (!back)
            statuses << QStringLiteral("(did not come back to sleep)");
        // The lambda writes into the local list, so its connection must not outlive this call; the
        // stale-session test starts the same engine again afterwards.
        engine.disconnect(&engine);
        return statuses;
    }

    // Counts log messages that contain the text, not occurrences, so a message that has it twice
    // adds one.
    int countLines(const QString &text) const
    {
        int n = 0;
        for (const QString &line : log_->messages())
            n += line.contains(text) ? 1 : 0;
        return n;
    }

    // Narrows the requests logged for a route to those whose path also contains the given part,
    // such as a server domain. An empty part matches each of them, which gives the plain count.
    int requestsFor(const QString &path, const QString &part)
    {
        int n = 0;
        for (const VeltoTest::FakeWebRequest &request : service().requests(path))
            n += request.path.contains(part) ? 1 : 0;
        return n;
    }

private slots:
    // The order matters: the settings are emptied before the account manager reads them, the
    // service is in use before a manager scans for it, and ss-server runs before its port is
    // handed to the service. The sign-in must succeed before the tests, because an engine with no
    // stored account begins with a network scan instead of going to sleep.
    void initTestCase()
    {
        VELTO_REQUIRE_PROGRAM("/usr/bin/ss-server");
        // These names choose the store that QSettings() opens, so they must be set before the
        // clear below, which would otherwise empty a different one.
        QCoreApplication::setOrganizationName(QStringLiteral("VeltoProxyTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_proxy_engine"));
        log_ = std::make_unique<LogCapture>();
        // Nothing of an earlier run: no stored account, no cached session.
        QSettings().clear();
        QSettings().sync();

        web_ = std::make_unique<ProxyTestService>();
        QVERIFY2(web_->isValid(), qPrintable(web_->errorString()));
        service().addAccount({UserName, AccountPassword, true, QDate()});
        web_->useService();

        ssServer_ = std::make_unique<SsServerProcess>();
        QVERIFY2(ssServer_->start(QStringLiteral("chacha20"), SsPassword, Outbound),
                 qPrintable(ssServer_->errorString()));
        // Sessions created by the fake service carry this password and port, so a session for the
        // good server leads to the ss-server started above.
        service().setSsCredentials(SsPassword, ssServer_->port());
        // The connectivity probe gets a target on this machine, the plain-HTTP port of the same
        // service, so the outcome does not depend on the network outside.
        QSS::AddressTester::setProbeTarget(QStringLiteral("127.0.0.1"), web_->httpPort());

        proxyProgram_ = std::make_unique<StandInProxyProgram>();
        QVERIFY(proxyProgram_->isValid());

        manager_ = web_->readyManager();
        QVERIFY(manager_);
        auth_ = std::make_unique<AuthManager>(manager_.get(), nullptr);
        // The spy exists before the request is made, so the signal cannot slip past between the
        // call and the wait.
        QSignalSpy paid(auth_.get(), &AuthManager::paidProfileDetected);
        auth_->authenticate(UserName, AccountPassword);
        QVERIFY(paid.wait(15000));

        dataDir_ = std::make_unique<QTemporaryDir>();
        db_ = std::make_unique<ServerListDb>(dataDir_->filePath(QStringLiteral("servers.sqlite")), nullptr);
        QVERIFY(db_->init());
        db_->setNewServerListFromResponse(VeltoTest::serverListJson(
            {fakeServer(GoodDomain, QStringLiteral("127.0.0.1")), fakeServer(DeadDomain, QStringLiteral("127.0.0.2"))}));
        model_ = std::make_unique<ServerListModel>(db_.get());
        model_->select();
    }

    // The settings are static and the service is shared, so what one test changes would reach the
    // next. The common starting point is restored here, and a test sets its own differences
    // afterwards, before it builds its engine.
    void init()
    {
        VeltoSettings::bAutoServerSel_ = false;
        VeltoSettings::bAutoConnect_ = false;
        VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_ = true;
        VeltoSettings::shadowSocksProxyType_ = QNetworkProxy::Socks5Proxy;
        // A new port for each test keeps a local proxy that is still closing from blocking the
        // next one.
        VeltoSettings::shadowSocksLocalProxyPort_ = freePort();
        // With 1, the first readiness query is already answered with ready.
        service().setSsReadyAfter(1);
        service().clearLog();
        proxyProgram_->clearRuns();
        proxyProgram_->setExitCode(0);
        selectServer(GoodDomain);
    }

    // Before the event loop has run the machine is in no state; requests that do not fit
    // the state change nothing.
    void beforeTheFirstStep()
    {
        // The constructor returns before the state machine has taken a step, so the undefined
        // state can be seen only until the first wait below lets the event loop run.
        auto engine = newEngine();
        QCOMPARE(engine->state(), VeltoTypes::UndefinedConnectionState);
        QCOMPARE(engine->internetIp(), manager_->internetIp());
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState); // an account is stored
        QCOMPARE(engine->statusString(), QStringLiteral("Disconnected"));
        QSignalSpy updated(engine.get(), &VeltoProxy::stateUpdated);
        engine->restartProxyConnetion();
        engine->stopProxyConnetion();
        engine->abortProxyConnection();
        // The wait is meant to time out: a signal within the 300 ms would mean that one of the
        // three calls had moved the sleeping engine.
        QVERIFY(!updated.wait(300));
        QCOMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        QCOMPARE(engine->statusString(), QStringLiteral("Disconnected"));
        QVERIFY(service().requests(SsNewPath).isEmpty());
    }

    void connectsAndSetsBrowsersProxy_data()
    {
        QTest::addColumn<int>("proxyType");
        QTest::addColumn<bool>("autoConfigure");
        QTest::addColumn<int>("programExit");
        QTest::newRow("socks5") << int(QNetworkProxy::Socks5Proxy) << true << 0;
        QTest::newRow("http") << int(QNetworkProxy::HttpProxy) << true << 0;
        QTest::newRow("browsers left alone") << int(QNetworkProxy::Socks5Proxy) << false << 0;
        // The program's exit code must not decide the connection. The engine still has to reach
        // the connected state and still has to run the clearing command at the stop; the failure
        // shows in the log alone.
        QTest::newRow("proxy program fails") << int(QNetworkProxy::Socks5Proxy) << true << 3;
    }

    void connectsAndSetsBrowsersProxy()
    {
        QFETCH(int, proxyType);
        QFETCH(bool, autoConfigure);
        QFETCH(int, programExit);
        VeltoSettings::shadowSocksProxyType_ = QNetworkProxy::ProxyType(proxyType);
        VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_ = autoConfigure;
        proxyProgram_->setExitCode(programExit);
        // The engine gets no port argument and takes it from the settings. The copy kept here
        // serves the expected command lines, the browser's proxy and the check that the port is
        // free again.
        const quint16 localPort = VeltoSettings::shadowSocksLocalProxyPort_;
        const bool socks = proxyType == QNetworkProxy::Socks5Proxy;

        auto engine = newEngine();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        // Created after the first sleep, so the count of one below belongs to this connection
        // alone.
        QSignalSpy exitAddress(engine.get(), &VeltoProxy::vpnInternetIpUpdated);
        // Emptied here so that the failure message and the password searched for later can come
        // only from this connection and its stop.
        log_->clear();
        engine->startProxyConnection();
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), VeltoTypes::ConnectedConnectionState, 30000);
        QCOMPARE(engine->statusString(), QStringLiteral("Connected"));
        QCOMPARE(exitAddress.count(), 1);
        // The echo saw the request leave the ShadowSocks server.
        QCOMPARE(engine->vpnInternetIp(), Outbound);

        // With local port 1080 the program is expected to run once, as "-e 1080 -s" for SOCKS5 or
        // "-e 1080" for HTTP. With automatic configuration off it must not run at all.
        const QStringList expectedSet = !autoConfigure ? QStringList()
                                        : socks ? QStringList{QStringLiteral("-e %1 -s").arg(localPort)}
                                                : QStringList{QStringLiteral("-e %1").arg(localPort)};
        QCOMPARE(proxyProgram_->runs(), expectedSet);
        if (programExit != 0)
            QVERIFY(log_->contains(QStringLiteral("Failed to execute command ")));

        // The local proxy carries traffic while connected.
        QNetworkAccessManager browser;
        browser.setProxy(QNetworkProxy(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy,
                                       QStringLiteral("127.0.0.1"), localPort));
        std::unique_ptr<QNetworkReply> reply(
            browser.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/api/ip_echo/").arg(web_->httpPort())))));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
        QVERIFY(reply->readAll().contains(Outbound.toUtf8()));

        engine->stopProxyConnetion();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        QCOMPARE(engine->statusString(), QStringLiteral("Disconnected"));
        QVERIFY(engine->vpnInternetIp().isEmpty());
        // The stop adds exactly one "-d" run after the earlier one, also in the row where the
        // program fails. If the engine never set the proxy, it must not clear it either, since the
        // setting then belongs to the user.
        QCOMPARE(proxyProgram_->runs(), autoConfigure ? expectedSet + QStringList{QStringLiteral("-d")} : QStringList());

        // The local proxy goes with the attempt.
        QTRY_VERIFY_WITH_TIMEOUT(QTcpServer().listen(QHostAddress::LocalHost, localPort), 5000);
        // The log covers the whole life of the connection here, from before the start until after
        // the stop.
        QVERIFY(!log_->contains(SsPassword));
    }

    // Eight not-ready answers end the attempt with the session error.
    void sessionNeverReady()
    {
        // 100 is far above the eight queries the engine makes before it gives up, so the session
        // stays unready for the whole attempt.
        service().setSsReadyAfter(100);
        // The connections made so far went to the good server, whose ready session may still be
        // cached. The other domain makes the engine ask for a new one.
        selectServer(DeadDomain);
        auto engine = newEngine();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        const QStringList statuses = runUntilSleep(*engine, 20000);
        QCOMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        QCOMPARE(engine->statusString(), QStringLiteral("Disconnected (Session Error)"));
        QVERIFY(statuses.contains(QStringLiteral("Authentication")));
        // The connecting step needs a session, so its absence shows that the attempt ended during
        // authentication and not at the unreachable server.
        QVERIFY(!statuses.contains(QStringLiteral("Connecting")));
        QCOMPARE(requestsFor(SsPath, QString()), 8);
        QVERIFY(proxyProgram_->runs().isEmpty());
    }

    // A server the connectivity test cannot reach ends the attempt without a connection.
    void serverFailsTest()
    {
        selectServer(DeadDomain);
        auto engine = newEngine();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        // The session itself is granted here, since init() makes it ready at the first query. The
        // failure therefore comes from the server's address, after the authentication step.
        const QStringList statuses = runUntilSleep(*engine, 20000);
        QCOMPARE(engine->statusString(), QStringLiteral("Disconnected (Network Error)"));
        QVERIFY(statuses.contains(QStringLiteral("Connecting")));
        // The two checks bracket the point of failure: the attempt reached the connecting step but
        // not the validation that would follow a passed test.
        QVERIFY(!statuses.contains(QStringLiteral("Validation")));
        QVERIFY(proxyProgram_->runs().isEmpty());
        QVERIFY(engine->vpnInternetIp().isEmpty());
    }

    // With automatic selection the failed server is left for the next one in ping order,
    // and never tried again within the attempt.
    void switchesToNextServer()
    {
        // Set before the engine is built and started. With it off, the same dead server ends the
        // attempt, as the previous test shows.
        VeltoSettings::bAutoServerSel_ = true;
        selectServer(DeadDomain);
        auto engine = newEngine();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        log_->clear();
        QStringList statuses;
        connect(engine.get(), &VeltoProxy::stateUpdated, engine.get(), [&] { statuses << engine->statusString(); });
        engine->startProxyConnection();
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), VeltoTypes::ConnectedConnectionState, 40000);
        QCOMPARE(engine->vpnInternetIp(), Outbound);
        QVERIFY(statuses.contains(QStringLiteral("Switching Server")));
        // The switch also moves the selection in the shared model, so the user sees the server
        // that is really in use.
        QCOMPARE(model_->selectedServerDomainIndex().data().toString(), GoodDomain);
        // Read together, the counts say that the dead server was tried once as the user's choice,
        // was not picked again by the automatic selection, and that the good one was picked on the
        // first switch.
        QCOMPARE(countLines(QStringLiteral("Connecting to selected server: ") + DeadDomain), 1);
        QCOMPARE(countLines(QStringLiteral("Selection server: ") + DeadDomain), 0);
        QCOMPARE(countLines(QStringLiteral("Selection server: ") + GoodDomain), 1);

        engine->stopProxyConnetion();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        QCOMPARE(engine->statusString(), QStringLiteral("Disconnected"));
    }

    // A stop while the session is being requested goes back to sleep at once, and the late
    // session answer changes nothing.
    void stopWhileRequestingSession()
    {
        // Keeps the session pending, so that the stop below meets the engine in the authentication
        // step and not already past it.
        service().setSsReadyAfter(100);
        selectServer(DeadDomain);
        auto engine = newEngine();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        engine->startProxyConnection();
        QTRY_COMPARE(engine->statusString(), QStringLiteral("Authentication"));
        QCOMPARE(engine->state(), VeltoTypes::ConnectingConnectionState);
        engine->stopProxyConnetion();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        QCOMPARE(engine->statusString(), QStringLiteral("Disconnected"));
        // The spy starts after the return to sleep, so the signals of the stop itself are not
        // counted.
        QSignalSpy updated(engine.get(), &VeltoProxy::stateUpdated);
        // Three seconds of silence give an answer or a scheduled query that was still pending time
        // to show up; either one must leave the engine asleep.
        QVERIFY(!updated.wait(3000));
        QCOMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
    }

    // With auto-connect on, the engine connects by itself right after its first sleep,
    // without showing that sleep and without resuming the round-trip measurement.
    void connectsAtStartWithAutoConnect()
    {
        VeltoSettings::bAutoConnect_ = true;
        // Paused by the test itself, so that the check after connecting can tell whether the
        // engine resumed it.
        model_->pausePing();
        auto engine = std::make_unique<VeltoProxy>(manager_.get(), auth_.get(), db_.get(), model_.get(), nullptr,
                                                   true);
        QStringList statuses;
        // Connected before the event loop runs for the new engine, so the list holds its statuses
        // from the very first step. That is what gives the checks on the first entry and on the
        // missing "Disconnected" their meaning.
        connect(engine.get(), &VeltoProxy::stateUpdated, engine.get(), [&] { statuses << engine->statusString(); });
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), VeltoTypes::ConnectedConnectionState, 30000);
        QVERIFY(!statuses.isEmpty());
        QCOMPARE(statuses.first(), QStringLiteral("Authentication"));
        QVERIFY(!statuses.contains(QStringLiteral("Disconnected")));
        QVERIFY(model_->isPingPaused());

        // Later sleeps are ordinary ones.
        engine->stopProxyConnetion();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        QCOMPARE(statuses.last(), QStringLiteral("Disconnected"));
        // The counterpart of the check above: after a normal stop the sleep does resume the
        // measurement, so the pause set by this test does not stay in the shared model.
        QVERIFY(!model_->isPingPaused());
    }

    // An engine that is not the active one never connects by itself.
    void inactiveEngineStaysAsleep()
    {
        VeltoSettings::bAutoConnect_ = true;
        // Only the last argument differs from the engine of the previous test; the auto-connect
        // setting is on in both.
        auto engine = std::make_unique<VeltoProxy>(manager_.get(), auth_.get(), db_.get(), model_.get(), nullptr,
                                                   false);
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        QSignalSpy updated(engine.get(), &VeltoProxy::stateUpdated);
        // A timeout is the expected result. Together with the empty request log it shows that the
        // engine neither changed state nor asked for a session after its first sleep.
        QVERIFY(!updated.wait(500));
        QCOMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
        QVERIFY(service().requests(SsNewPath).isEmpty());
    }

    // Without a stored account the engine starts by scanning the network; the manager's scan
    // has already ended by then, and the engine must not wait for it for ever.
    void scanEndedBeforeTheMachineStarted()
    {
        QSettings settings;
        // The token is kept aside because the tests share one settings store, and those that
        // follow need the account again.
        const QVariant stored = settings.value(QStringLiteral("authtoken"));
        settings.remove(QStringLiteral("authtoken"));
        {
            // This manager is built after the token is gone, so it finds no account, while the
            // shared one stays untouched. The engine is declared after it and so is destroyed
            // first, which matters because it holds a pointer to it. The block ends both before
            // the token returns.
            AuthManager signedOut(manager_.get(), nullptr);
            QVERIFY(!signedOut.containsAuthData());
            VeltoProxy engine(manager_.get(), &signedOut, db_.get(), model_.get(), nullptr, true);
            QTRY_COMPARE_WITH_TIMEOUT(engine.state(), VeltoTypes::DisconnectedConnectionState, 10000);
        }
        settings.setValue(QStringLiteral("authtoken"), stored);
    }

    // A cached session the server no longer takes fails once; the next attempt gets a new one.
    void staleCachedSessionIsReplaced()
    {
        auto stale = QSharedPointer<VeltoShadowSocksSession>::create();
        stale->sessionId = QStringLiteral("0123456789abcdef");
        stale->password = QStringLiteral("no-longer-valid");
        // The port is the real one, so the server can be reached and only the password is wrong.
        // The attempt therefore fails in the test through the proxy and not at the first
        // connection.
        stale->port = ssServer_->port();
        auth_->writeShadowSocksSession(GoodDomain, stale);
        auto engine = newEngine(); // reads the cache
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);

        runUntilSleep(*engine, 20000);
        QCOMPARE(engine->statusString(), QStringLiteral("Disconnected (Network Error)"));
        // No creation request was made, which shows that the first attempt really used the cached
        // session; without this check a failure of another kind would pass as well.
        QVERIFY(service().requests(SsNewPath).isEmpty());

        engine->startProxyConnection();
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), VeltoTypes::ConnectedConnectionState, 30000);
        // Exactly one creation for this domain: the failed session was discarded after the first
        // attempt, and the new one was ready without a second request.
        QCOMPARE(requestsFor(SsNewPath, GoodDomain), 1);
        QCOMPARE(engine->vpnInternetIp(), Outbound);
        engine->stopProxyConnetion();
        QTRY_COMPARE(engine->state(), VeltoTypes::DisconnectedConnectionState);
    }

    void cleanupTestCase()
    {
        // Users go before what they use: the model before its database, the account manager before
        // the web-service manager it was given. The log capture goes last, so messages from these
        // destructors still reach it.
        model_.reset();
        db_.reset();
        auth_.reset();
        manager_.reset();
        log_.reset();
    }
};

QTEST_MAIN(TestProxyEngine)
#include "tst_proxyengine.moc"
