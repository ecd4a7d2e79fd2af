/*
 * Tests the application window against a real connection manager whose surroundings are faked by
 * ManagerRig. makeWindow() sets up the rig, hands its manager to a small AppWindow subclass and
 * waits until the window is exposed; the tests then send events, emit signals or call window
 * methods, and read the outcome from widget geometry, the captured log, the commands the service
 * received and the recorded web pages. Calls that may open a modal need a ModalAnswerer created
 * beforehand. cleanup() takes the window down before the rig, because the window works on the
 * rig's manager.
 */
#include "managerrig.h"
#include "scriptedopenvpn.h"

#include "support/common/logcapture.h"

#include "account/authmanager.h"
#include "engine/veltovpn.h"
#include "engine/vpnconnectionmanager.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"
#include "shell/veltotrayicon.h"
#include "ui/advancedsettingsdialog.h"
#include "ui/appwindow.h"
#include "web/webservicemanager.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

using namespace QVelto;
using VeltoTest::LogCapture;

namespace {

// A branded window in miniature: a logo strip 10 pixels in from the top-left corner as the
// move frame, and the two banners.
class TestWindow : public AppWindow
{
    Q_OBJECT
public:
    using AppWindow::checkUpdateInfo;
    using AppWindow::showAdvancedSettingsDialog;

    // The base setup runs first, then the widgets that AppWindow reaches through its protected
    // pointers are filled in. The banners lie one above the other, at y 400 to 459 and 460 to 519,
    // and start hidden with their full geometry already set, which the banner tests read as the
    // resting position.
    void setupUi(VpnConnectionManager *manager) override
    {
        AppWindow::setupUi(manager);
        auto *central = new QWidget(this);
        setCentralWidget(central);
        resize(400, 560);
        logo = new QWidget(central);
        logo->setGeometry(10, 10, 200, 40);
        setMoveFrameWidget(logo);
        updateNotificationWidget_ = new QWidget(central);
        updateNotificationWidget_->setGeometry(0, 400, 400, 60);
        updateNotificationWidget_->hide();
        expirationNotificationWidget_ = new QWidget(central);
        expirationNotificationWidget_->setGeometry(0, 460, 400, 60);
        expirationNotificationWidget_->hide();
        expirationTextButton_ = new QPushButton(expirationNotificationWidget_);
    }

    void showServerLocation(const QString &countryCode, const QString &serverName) override
    {
        // Calls are appended rather than overwritten, so a test can check how often the server was
        // redrawn as well as with what, as in "code/name".
        shown << countryCode + QLatin1Char('/') + serverName;
    }

    QWidget *updateBanner() const { return updateNotificationWidget_; }
    QWidget *expirationBanner() const { return expirationNotificationWidget_; }
    QString expirationText() const { return expirationTextButton_->text(); }

    QWidget *logo = nullptr;
    QStringList shown;
};

// Records the web pages the window opens instead of a browser.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this slot by its name, so renaming it means changing the "open"
    // strings in initTestCase() too.
    void open(const QUrl &url) { urls << url; }
};

} // namespace

// Qt Test calls init() and cleanup() around each data row, not just around each function, so every
// row that needs a window builds a new rig and window with makeWindow().
class TestAppWindow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<ManagerRig> rig_;
    // Declared after rig_, so it is also destroyed before it if cleanup() has not run.
    std::unique_ptr<TestWindow> window_;
    UrlRecorder urls_;

    // Both arguments have to be known here because the rig applies them before it creates the
    // manager. The table holds two servers: number 1 is public and number 2 is private. A false
    // result is meant for QVERIFY, which ends the test; the rig's own error goes to the log first.
    bool makeWindow(bool proxyType = false, bool storedAccount = false)
    {
        rig_ = std::make_unique<ManagerRig>();
        ManagerRig::Options options;
        options.proxyType = proxyType;
        options.storedAccount = storedAccount;
        if (!rig_->setUp({ManagerRig::server(1), ManagerRig::server(2, true)}, options)) {
            qWarning() << "rig:" << rig_->errorString();
            return false;
        }
        window_ = std::make_unique<TestWindow>();
        window_->setupUi(rig_->manager());
        window_->move(100, 100);
        window_->show();
        return QTest::qWaitForWindowExposed(window_.get());
    }

    VpnConnectionManager *manager() const { return rig_->manager(); }

    // Looks the row up by domain so that tests do not depend on the order of the model's rows. It
    // gives -1 when the domain is not listed, which callers check before selecting.
    int rowOf(const QString &domain) const
    {
        ServerListModel *model = manager()->serverListModel();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, ServerListModel::DomainColumn).data().toString() == domain)
                return row;
        return -1;
    }

    // Waits for the connecting state only. As long as no script is set, the rig starts no OpenVPN
    // player for the service's start command, so tests get a connection that is still in progress
    // to work on.
    bool startVpn()
    {
        manager()->startVpnConnection();
        return QTest::qWaitFor([this] { return manager()->state() == VeltoTypes::ConnectingConnectionState; }, 10000);
    }

    // Visibility alone is not enough to tell that a banner has arrived: it is visible from its
    // first one-pixel line on, so the end of the movement is recognised by the full geometry.
    static bool settled(QWidget *banner, const QRect &full)
    {
        return banner->isVisible() && banner->geometry() == full;
    }

private slots:
    void initTestCase()
    {
        log_ = std::make_unique<LogCapture>();
        // No browser ever opens: every web page lands here.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &urls_, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls_, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls_, "open");
    }
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }
    void init()
    {
        LogCapture::clear();
        urls_.urls.clear();
        // updateCheckNeedsADottedDomain() changes this application-wide value, and the banner
        // tests expect its usual form in their profile address, so it is set anew before each
        // test.
        QCoreApplication::setOrganizationDomain(QStringLiteral("kivo.test"));
    }
    void cleanup()
    {
        // The order matters: the window still refers to the manager that the rig deletes.
        window_.reset();
        rig_.reset();
    }

    void closeHidesToTrayAndTheTrayBringsItBack_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("shown");
        QTest::newRow("single click") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false;
        QTest::newRow("context menu") << int(QSystemTrayIcon::Context) << false;
        // No activation reason is used here; -1 makes the test emit showPressed() instead of
        // activated().
        QTest::newRow("menu's Open") << -1 << true;
    }
    void closeHidesToTrayAndTheTrayBringsItBack()
    {
        QFETCH(int, reason);
        QFETCH(bool, shown);
        QVERIFY(makeWindow());
        VeltoTrayIcon tray(QIcon(), QStringLiteral("Kivo"), nullptr);
        window_->setTrayIcon(&tray);

        // Without a visible icon a close is a close.
        QCloseEvent plain;
        // The event is sent directly instead of calling close(), so that its accepted flag can be
        // read afterwards. A new QCloseEvent starts out accepted, which means a refusal can only
        // come from the window's handling.
        QApplication::sendEvent(window_.get(), &plain);
        QVERIFY(plain.isAccepted());

        window_->show();
        // Minimised before it is hidden, so that the last check can prove that bringing the window
        // back also clears the minimised state, not just the hidden one.
        window_->setWindowState(Qt::WindowMinimized);
        tray.setVisible(true);
        QCloseEvent toTray;
        QApplication::sendEvent(window_.get(), &toTray);
        QVERIFY(!toTray.isAccepted());
        QVERIFY(!window_->isVisible());

        // The tray's signals are emitted by hand, so the test needs no real click in a system
        // tray.
        if (reason < 0)
            emit tray.showPressed();
        else
            emit tray.activated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(window_->isVisible(), shown);
        if (shown)
            QVERIFY(!(window_->windowState() & Qt::WindowMinimized));
    }

    void draggingKeepsTheGrabbedPointUnderTheCursor_data()
    {
        QTest::addColumn<QPoint>("delta");
        QTest::newRow("right and down") << QPoint(37, 21);
        QTest::newRow("left and up") << QPoint(-25, -40);
    }
    // Follows one drag through press, two moves and release. With a start of (100, 100) and a
    // delta of (37, 21), the window goes to (137, 121), then to (174, 142), and stays there after
    // the release. The second move is measured from the original grab point, so an error that adds
    // up from move to move would show.
    void draggingKeepsTheGrabbedPointUnderTheCursor()
    {
        QFETCH(QPoint, delta);
        QVERIFY(makeWindow());
        QWidget *logo = window_->logo;
        const QPoint grab(15, 12);
        // The local position is computed from the global one at the time of sending, so it stays
        // right while the window moves. Moves are always sent with the left button held, even
        // after the release; the last move therefore shows that the release event ends the drag,
        // not the button state.
        const auto send = [logo](QEvent::Type type, const QPoint &global, Qt::MouseButton button) {
            QMouseEvent event(type, logo->mapFromGlobal(global), global, button,
                              type == QEvent::MouseMove ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(button),
                              Qt::NoModifier);
            return QApplication::sendEvent(logo, &event);
        };
        const QPoint start = window_->pos();
        const QPoint grabbedGlobal = logo->mapToGlobal(grab);

        // A move without a press does not move the window, and the frame never sees it.
        QMouseEvent hover(QEvent::MouseMove, grab, grabbedGlobal + delta, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // The filter is called directly because its return value is what matters: true means the
        // event is swallowed.
        QVERIFY(window_->eventFilter(logo, &hover));
        QCOMPARE(window_->pos(), start);

        send(QEvent::MouseButtonPress, grabbedGlobal, Qt::LeftButton);
        send(QEvent::MouseMove, grabbedGlobal + delta, Qt::NoButton);
        QCOMPARE(window_->pos(), start + delta);
        // Retried because the mapping to global coordinates may follow later than pos() where the
        // window system places windows asynchronously.
        QTRY_COMPARE(logo->mapToGlobal(grab), grabbedGlobal + delta);
        send(QEvent::MouseMove, grabbedGlobal + 2 * delta, Qt::NoButton);
        QCOMPARE(window_->pos(), start + 2 * delta);

        send(QEvent::MouseButtonRelease, grabbedGlobal + 2 * delta, Qt::LeftButton);
        send(QEvent::MouseMove, grabbedGlobal + 3 * delta, Qt::NoButton);
        QCOMPARE(window_->pos(), start + 2 * delta);

        // Other objects' events pass untouched.
        QMouseEvent elsewhere(QEvent::MouseMove, grab, grabbedGlobal, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QVERIFY(!window_->eventFilter(window_->centralWidget(), &elsewhere));
    }

    void versionComparison_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("newer");
        QTest::newRow("patch") << "2.5.2" << "2.5.1" << true;
        QTest::newRow("minor") << "2.6.0" << "2.5.1" << true;
        QTest::newRow("numeric, not text") << "2.5.10" << "2.5.1" << true;
        QTest::newRow("same") << "2.5.1" << "2.5.1" << false;
        QTest::newRow("older") << "2.4.9" << "2.5.1" << false;
        QTest::newRow("older major wins") << "1.9.9" << "2.0.0" << false;
        QTest::newRow("fewer parts") << "2.5" << "2.5.1" << false;
        QTest::newRow("more parts") << "2.5.1.1" << "2.5.1" << false;
        QTest::newRow("not a number") << "2.5.x" << "2.5.1" << false;
        QTest::newRow("empty part") << "2..1" << "2.5.1" << false;
        QTest::newRow("empty") << "" << "" << false;
    }
    void versionComparison()
    {
        QFETCH(QString, remote);
        QFETCH(QString, local);
        QFETCH(bool, newer);
        QCOMPARE(AppWindow::isVersionNewer(remote, local), newer);
    }

    void updateCheckNeedsADottedDomain()
    {
        QVERIFY(makeWindow());
        const QString done = QStringLiteral("GetUpdateDownloadPage request completed with code: ");
        // Neither of the first two domains may lead to a request: "localhost" has no dot at all,
        // and ".test" has nothing in front of its dot.
        QCoreApplication::setOrganizationDomain(QStringLiteral("localhost"));
        window_->checkUpdateInfo();
        QCoreApplication::setOrganizationDomain(QStringLiteral(".test"));
        window_->checkUpdateInfo();
        // Only this request is sent; it fails (the anchor refuses) and is dropped quietly.
        QCoreApplication::setOrganizationDomain(QStringLiteral("kivo.test"));
        window_->checkUpdateInfo();
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains(done), 10000);
        // The wait above ends with the first completion line; exactly one such line shows that the
        // two earlier calls did not add a request of their own.
        QCOMPARE(LogCapture::messages().filter(done).size(), 1);
        QVERIFY(!window_->updateBanner()->isVisible());
    }

    void updateNoticeWaitsForTheExpirationBanner()
    {
        QVERIFY(makeWindow());
        QWidget *update = window_->updateBanner();
        QWidget *expiration = window_->expirationBanner();
        // The resting rectangles are taken before anything is shown, because showing a banner
        // changes its geometry while it slides in.
        const QRect updateFull = update->geometry();
        const QRect expirationFull = expiration->geometry();
        const QUrl page(QStringLiteral("https://kivo.test/download/"));

        window_->showExpirationNotification();
        QCOMPARE(window_->expirationText(), QStringLiteral("Your account has expired"));
        QCOMPARE(expiration->property("url").toUrl(), QUrl(QStringLiteral("https://kivo.test/en/accounts/profile/")));
        // It starts as the one-pixel line at its bottom edge.
        QCOMPARE(expiration->geometry().height(), 1);
        // With the full rectangle at y 460 and 60 high, bottom() is 519, so the first line is at y
        // 519 with height 1 and the banner grows upwards from there.
        QCOMPARE(expiration->geometry().bottom(), expirationFull.bottom());
        QTRY_VERIFY(settled(expiration, expirationFull));

        window_->showUpdateNotification(page);
        QVERIFY(!update->isVisible());
        // The page is stored at once although the banner stays hidden, so the notice can appear
        // later without a second call.
        QCOMPARE(update->property("url").toUrl(), page);

        window_->hideExpirationNotification();
        QTRY_VERIFY(!expiration->isVisible());
        // The full geometry has to be back once the banner is hidden, because it is the target of
        // the next showing. The address is cleared as well, so a hidden banner keeps no stale
        // page.
        QCOMPARE(expiration->geometry(), expirationFull);
        QVERIFY(!expiration->property("url").isValid());
        QTRY_VERIFY(settled(update, updateFull));

        window_->hideUpdateNotification();
        QTRY_VERIFY(!update->isVisible());
        QVERIFY(!update->property("url").isValid());
        QCOMPARE(update->geometry(), updateFull);
    }

    // The reverse order of the test above: the update notice is already up when the expiration
    // banner arrives.
    void expirationPushesTheUpdateNoticeAsideUntilItGoes()
    {
        QVERIFY(makeWindow());
        QWidget *update = window_->updateBanner();
        QWidget *expiration = window_->expirationBanner();
        const QRect updateFull = update->geometry();
        const QRect expirationFull = expiration->geometry();
        const QUrl page(QStringLiteral("https://kivo.test/download/"));

        window_->showUpdateNotification(page);
        QTRY_VERIFY(settled(update, updateFull));
        window_->showExpirationNotification();
        QTRY_VERIFY(!update->isVisible());
        QTRY_VERIFY(settled(expiration, expirationFull));
        QCOMPARE(update->geometry(), updateFull);
        // Being pushed aside differs from hideUpdateNotification(), which clears the address. Here
        // it must survive, since the notice comes back by itself when the expiration banner goes.
        QCOMPARE(update->property("url").toUrl(), page);

        window_->hideExpirationNotification();
        QTRY_VERIFY(settled(update, updateFull));
        QVERIFY(!expiration->isVisible());
    }

    void webPagesGoThroughTheBestAnchor()
    {
        QVERIFY(makeWindow());
        // The host is asked from the manager instead of being written out, because it depends on
        // the result of the anchor scan. The comparison below also fixes the order of the calls
        // and that each opens exactly one page.
        const QString site = QStringLiteral("https://") + manager()->webServiceManager()->bestWebAnchor();
        window_->showTellFriend();
        window_->showSupportSitePage();
        window_->showRegisterSitePage();
        window_->showResetPassSitePage();
        window_->showUserAgreement();
        QCOMPARE(urls_.urls,
                 QList<QUrl>({QUrl(site), QUrl(site + QStringLiteral("/support/")),
                              QUrl(site + QStringLiteral("/accounts/register/")),
                              QUrl(site + QStringLiteral("/accounts/password/reset/")),
                              QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/license.TXT"))}));
    }

    void preConnectCheck_data()
    {
        QTest::addColumn<bool>("storedAccount");
        QTest::addColumn<bool>("proxyType");
        QTest::addColumn<int>("server"); // 0 for the Random row
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("warning");
        QTest::newRow("anonymous, Random row, VPN") << false << false << 0 << true << QString();
        QTest::newRow("anonymous, public server, VPN") << false << false << 1 << true << QString();
        QTest::newRow("anonymous, private server") << false << false << 2 << false << "Server Disabled";
        QTest::newRow("anonymous, Random row, proxy") << false << true << 0 << false << "Proxy Connections Disabled";
        QTest::newRow("signed in, private server, proxy") << true << true << 2 << true << QString();
    }
    void preConnectCheck()
    {
        QFETCH(bool, storedAccount);
        QFETCH(bool, proxyType);
        QFETCH(int, server);
        QFETCH(bool, allowed);
        QFETCH(QString, warning);
        QVERIFY(makeWindow(proxyType, storedAccount));
        ServerListModel *model = manager()->serverListModel();
        if (server == 0) {
            model->selectRandomServer();
        } else {
            const int row = rowOf(ManagerRig::server(server).domain);
            QVERIFY(row >= 0);
            model->selectNewServerWithRow(row);
        }
        // Has to exist before the check is called: the warning blocks in its own event loop, and
        // only the answerer's timer can close it. When no warning is expected, the empty title
        // list proves that none came up.
        ModalAnswerer answerer;
        QCOMPARE(window_->checkServerAndShowWarn(), allowed);
        QCOMPARE(answerer.titles(), warning.isEmpty() ? QStringList() : QStringList{warning});
    }

    void accountChangesWhileIdleOnlyRedrawTheServer()
    {
        QVERIFY(makeWindow());
        // State 0 is what these tests wait for as idle. Without the wait the account signal could
        // arrive while the engines are still starting.
        QTRY_COMPARE_WITH_TIMEOUT(int(manager()->state()), 0, 10000);
        const VeltoTest::FakeServer server = ManagerRig::server(1);
        QVERIFY(rowOf(server.domain) >= 0);
        manager()->serverListModel()->selectNewServerWithRow(rowOf(server.domain));
        // Set to the wrong value on purpose: without an account the lock must be shown, so finding
        // it true after the signal proves that the window worked it out again.
        manager()->serverListModel()->setShowLock(false);
        emit manager()->authManager()->authDataUpdated();
        QVERIFY(manager()->serverListModel()->showLock());
        QCOMPARE(window_->shown.size(), 1);
        QCOMPARE(window_->shown.first().toLower(), (server.countryCode + QLatin1Char('/') + server.name).toLower());
        QVERIFY(!LogCapture::contains(QStringLiteral("Auth data wase changed with active connection.")));
    }

    void accountChangesDuringAConnection()
    {
        // Signed in; the connection in progress uses the account.
        QVERIFY(makeWindow(false, true));
        AuthManager *auth = manager()->authManager();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager()->state()), 0, 10000);
        // The stored account starts an authentication of its own; it has to be over, so that its
        // outcome does not mix with the signals this test sends.
        QTRY_VERIFY_WITH_TIMEOUT(!auth->authInProgress(), 10000);
        QVERIFY(startVpn());
        QVERIFY(manager()->authenticatedConnection());

        // The same account state: a log line and nothing else.
        emit auth->authDataUpdated();
        QVERIFY(LogCapture::contains(QStringLiteral("Same auth data...")));
        QCOMPARE(int(manager()->state()), int(VeltoTypes::ConnectingConnectionState));

        // Signing out while connecting aborts the connection.
        auth->logout();
        QVERIFY(!auth->containsAuthData());
        QVERIFY(manager()->serverListModel()->showLock());
        QVERIFY(LogCapture::contains(QStringLiteral("Abort not established connection...")));
        QTRY_COMPARE_WITH_TIMEOUT(int(manager()->state()), 0, 15000);
    }

    void signingOutWhileConnectedStopsTheConnection()
    {
        QVERIFY(makeWindow(false, true));
        // Has to be set before the connection starts, because the rig picks the script up when the
        // start command arrives. The added lines play the shutdown: the management command signal
        // SIGTERM, an EXITING state report and the end of the connection.
        rig_->setOpenVpnScript(ScriptedOpenVpn::udpSuccess()
                               << QStringLiteral("? signal SIGTERM") << QStringLiteral(">STATE:5,EXITING,SIGTERM,,,,,")
                               << QStringLiteral("close"));
        AuthManager *auth = manager()->authManager();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager()->state()), 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!auth->authInProgress(), 10000);
        manager()->startVpnConnection();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager()->state()), int(VeltoTypes::ConnectedConnectionState), 15000);
        QVERIFY(manager()->authenticatedConnection());

        auth->logout();
        QVERIFY(LogCapture::contains(QStringLiteral("Stop established connection - user clicked log out")));
        QTRY_COMPARE_WITH_TIMEOUT(int(manager()->state()), 0, 15000);
        // Still a single start: after signing out the connection must not be set up again.
        QCOMPARE(rig_->service().starts().size(), 1);
    }

    void acceptedSettingsReachTheSettings_data()
    {
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<bool>("toggleKillSwitch");
        QTest::addColumn<bool>("chooseShadowSocks");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("idle, ShadowSocks chosen") << false << false << true << QStringList();
        QTest::newRow("connecting, kill switch changed") << true << true << false << QStringList();
        QTest::newRow("connecting, nothing changed") << true << false << false
                                                     << QStringList{QStringLiteral("Connection settings changed")};
    }
    void acceptedSettingsReachTheSettings()
    {
        QFETCH(bool, connecting);
        QFETCH(bool, toggleKillSwitch);
        QFETCH(bool, chooseShadowSocks);
        QFETCH(QStringList, boxes);
        QVERIFY(makeWindow());
        QTRY_COMPARE_WITH_TIMEOUT(int(manager()->state()), 0, 10000);
        // The service gets a kill switch command without the dialog being involved. Waiting for it
        // here keeps it out of the baseline counts below, which would otherwise credit it to the
        // dialog.
        QTRY_VERIFY(rig_->commandNames().contains(QStringLiteral("setup_kill_switch")));
        if (connecting)
            QVERIFY(startVpn());
        const int killSwitchCommands = rig_->commandNames().count(QStringLiteral("setup_kill_switch"));
        const int starts = rig_->service().starts().size();
        QSignalSpy saved(window_.get(), &AppWindow::needSaveSettings);
        QSignalSpy vpnUpdates(manager()->veltoVpn(), &VeltoVpn::stateUpdated);

        QStringList dialogs;
        // The controls are found by their object names and clicked, so the dialog sees the same
        // signals as with a user. Message boxes do not get here; ModalAnswerer presses their first
        // button before it considers the action.
        ModalAnswerer answerer([&](QWidget *modal) {
            auto *dialog = qobject_cast<AdvancedSettingsDialog *>(modal);
            if (!dialog)
                return;
            dialogs << modal->objectName();
            if (toggleKillSwitch)
                dialog->findChild<QCheckBox *>(QStringLiteral("killSwitchCheckBox"))->click();
            if (chooseShadowSocks)
                dialog->findChild<QRadioButton *>(QStringLiteral("ssocksConfigRadioButton"))->click();
            dialog->accept();
        });
        window_->showAdvancedSettingsDialog();

        QCOMPARE(dialogs.size(), 1);
        // The first title belongs to the settings dialog itself; what remains are the message
        // boxes that followed it.
        QCOMPARE(answerer.titles().mid(1), boxes);
        QCOMPARE(saved.count(), 1);
        // The rig starts with the kill switch off and the common connection type, so after one
        // click, or none, each setting equals its flag in the data row.
        QCOMPARE(VeltoSettings::bVPNKillSwitch_, toggleKillSwitch);
        QCOMPARE(VeltoSettings::ovpnConnectionType_ == VeltoSettings::ShadowSocksConfigConnection, chooseShadowSocks);
        QCOMPARE(manager()->connectionType(),
                 chooseShadowSocks ? VeltoTypes::ProxyConnectionType : VeltoTypes::VpnConnectionType);
        if (toggleKillSwitch) {
            // The service is told, and the running connection restarts.
            QTRY_COMPARE(rig_->commandNames().count(QStringLiteral("setup_kill_switch")), killSwitchCommands + 1);
            QTRY_COMPARE_WITH_TIMEOUT(rig_->service().starts().size(), starts + 1, 15000);
        } else {
            QCOMPARE(rig_->commandNames().count(QStringLiteral("setup_kill_switch")), killSwitchCommands);
        }
        if (connecting) {
            // Brings the engine back to state 0 before cleanup() deletes the manager, so the
            // teardown does not happen in the middle of a connection.
            manager()->abortVpnConnection();
            QTRY_COMPARE_WITH_TIMEOUT(int(manager()->state()), 0, 40000);
        }
    }
};

// Creates the QApplication that the widgets need and runs the private slots. The .moc include has
// to stay because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(TestAppWindow)
#include "tst_appwindow.moc"
