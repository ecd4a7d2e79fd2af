// The VPN engine's state machine driven by a scripted OpenVPN on its management port and a
// recording stand-in of the VPN system service: OpenVPN's progress, failures and server
// switches, stop, restart and abort, the start-up states, the choice of a server and the
// driver repair.

#include "enginerig.h"

#include "engine/veltoopenvpnmi.h"
#include "engine/veltovpn.h"
#include "engine/veltovpnserverfiles.h"
#include "engine/vpnipdetector.h"
#include "platform/appprogram.h"
#include "servers/serverlistdb.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"
#include "web/webservicemanager.h"

#include "support/common/logcapture.h"
#include "support/common/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

using namespace QVelto;
using VeltoTest::LogCapture;

namespace {

// Lines starting with > are messages OpenVPN sends on its management port; lines starting with ?
// name a command the script expects from the engine before it goes on. "close" ends the link.
const QString hold = QStringLiteral(">HOLD:Waiting for hold release:0");
const QString released = QStringLiteral("? hold release");
const QString sigterm = QStringLiteral("? signal SIGTERM");

// Lets a row extend a shared script with single lines, also with plain string literals. It works
// on a copy, so the script on the left stays as it is for other rows.
QStringList operator+(const QStringList &a, const QString &b)
{
    QStringList r = a;
    r << b;
    return r;
}

// True when `expected` appears in `trail` in this order (other entries may lie between).
int modeOf(const QString &path)
{
    // Gives the permission bits alone, or -1 when the file can't be looked up, so a missing file
    // fails the comparison with 0600.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Searches for each text from just behind the previous match, so a text expected twice has to
// occur twice. For Connected, Reconnecting, Connected in the trail Connected, Reconnecting,
// Connecting, Connected the matches are at 0, 1 and 3. An empty expectation is true.
bool inOrder(const QStringList &trail, const QStringList &expected)
{
    int at = 0;
    for (const QString &text : expected) {
        at = trail.indexOf(text, at);
        if (at < 0)
            return false;
        ++at;
    }
    return true;
}

} // namespace

// Runs the engine against scripts in place of OpenVPN: a test sets its settings, builds a rig,
// selects a server, hands over one script for each expected start and calls startVpnConnection().
// The engine's answers are then read from its state, the list of announced statuses and the start
// requests the recording service kept. Settings are static and go back to a common base in init();
// the rig is new for each test. Calls that start a connection wait for the disconnected state
// first.
class TestVpnEngineStateMachine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openVpnRun_data();
    void openVpnRun();
    void initialState_data();
    void initialState();
    void autoConnectOnlyAtFirstSleep_data();
    void autoConnectOnlyAtFirstSleep();
    void stopAndRestart_data();
    void stopAndRestart();
    void abortShowsAbortingThenSleeps();
    void watchdogEndsAStartThatNeverHolds();
    void randomRowTakesTheBestServer();
    void randomRowWithoutEligibleServers();
    void unsafeServerAddressesNeverReachOpenVpn();
    void serverWithoutUsableAddressIsRefused();
    void startOutsideSleepAndAbortWhileSleepingAreIgnored();
    void driverRepairRunsOnceThenFails();
    void sshTunnelFailure_data();
    void sshTunnelFailure();

private:
    // Builds servers numbered from 1 with default data. Tests that need a changed record create
    // their rig themselves.
    bool startRig(int servers, EngineRig::Options options = EngineRig::Options());
    // A failing QVERIFY in here returns to the test and doesn't end it, though the test is still
    // marked as failed.
    void selectServer(int n);
    // Belongs to the engine of the current rig, so it is valid only between the creation of the
    // rig and its reset.
    VeltoOpenVpnMi *mi() const { return rig_->engine()->openVpnMiForTest(); }

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<EngineRig> rig_;
    // Serves to find a free port. It is closed again before the first test.
    QTcpServer closedEcho_;
};

void TestVpnEngineStateMachine::initTestCase()
{
    log_ = std::make_unique<LogCapture>();
    QCoreApplication::setOrganizationName(QStringLiteral("VeltoTest"));
    QCoreApplication::setApplicationName(QStringLiteral("vpnengine"));
    // The VPN address echo goes to a closed loopback port: the detection fails at once.
    QVERIFY(closedEcho_.listen(QHostAddress::LocalHost, 0));
    // The port has to be read before close(), because a server that no longer listens reports port
    // 0.
    IpEchoRequest::setPortForTest(closedEcho_.serverPort());
    closedEcho_.close();
}

void TestVpnEngineStateMachine::init()
{
    LogCapture::clear();
    // The common base for each test and data row. A test that needs something else changes it
    // after this and before it builds its rig.
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::CustomConfigConnection;
    VeltoSettings::customOvpnConfig_.clear();
    VeltoSettings::sshOvpnConfig_.clear();
    VeltoSettings::bAutoServerSel_ = true;
    VeltoSettings::bAutoConnect_ = false;
    VeltoSettings::bAutoReconnect_ = false;
    VeltoSettings::bUseKivoDriver_ = false;
    VeltoSettings::bThrottlingProtection_ = false;
}

void TestVpnEngineStateMachine::cleanup()
{
    // The driver test points the application folder to a temporary one that is gone when the test
    // function returns, so the setting is put back here, after the engine has been removed.
    rig_.reset();
    VeltoPlatform::AppProgram::setApplicationDir(QString());
}

bool TestVpnEngineStateMachine::startRig(int servers, EngineRig::Options options)
{
    QList<VeltoTest::FakeServer> list;
    // Counts from 1, so startRig(2) makes EngineRig::server(1) and server(2), the same numbers
    // that selectServer() and the startedServers column use.
    for (int n = 1; n <= servers; ++n)
        list << EngineRig::server(n);
    rig_ = std::make_unique<EngineRig>();
    if (!rig_->setUp(list, options)) {
        qWarning().noquote() << "rig:" << rig_->errorString();
        return false;
    }
    return true;
}

void TestVpnEngineStateMachine::selectServer(int n)
{
    // The row is looked up by domain because the model also has a row for the random server, so a
    // server's number says nothing certain about its row.
    const int row = rig_->rowOf(EngineRig::server(n).domain);
    QVERIFY(row >= 0);
    rig_->model()->selectNewServerWithRow(row);
}

// ---------------------------------------------------------------------------------------

void TestVpnEngineStateMachine::openVpnRun_data()
{
    QTest::addColumn<int>("servers");
    QTest::addColumn<bool>("autoSelection");
    // One script for each OpenVPN that is expected to start, in order. A run that should stop
    // after one server gets one script, even when a second server is in the list.
    QTest::addColumn<QList<QStringList>>("scripts");
    QTest::addColumn<QString>("finalStatus");
    // The engine's state as a number: 0 is disconnected, 2 connecting and 3 connected. The state
    // of the management side has its own column, because the two can differ.
    QTest::addColumn<int>("finalState");
    QTest::addColumn<int>("finalOpenVpnState");
    QTest::addColumn<QList<int>>("startedServers");
    // Checked with inOrder(), so a row lists the statuses that matter to it and leaves out the
    // ones between.
    QTest::addColumn<QStringList>("trail");

    using M = VeltoOpenVpnMi;
    const QStringList success = ScriptedOpenVpn::udpSuccess();
    // OpenVPN would try the same server again by itself: it reports RECONNECTING and holds. The
    // script then expects SIGTERM where a lost connection gets a hold release, so the engine ends
    // this process.
    const QStringList tlsError = QStringList{hold, released, QStringLiteral(">STATE:1,WAIT,,,,,,"),
                                             QStringLiteral(">STATE:2,RECONNECTING,tls-error,,,,,"), hold, sigterm,
                                             QStringLiteral("close")};
    // The same failure before any TCP connection exists. This OpenVPN also reports EXITING before
    // it closes, which must not change the outcome.
    const QStringList refused = QStringList{hold, released, QStringLiteral(">STATE:1,TCP_CONNECT,,,,,,"),
                                            QStringLiteral(">STATE:2,RECONNECTING,connection-failed,,,,,"), hold,
                                            sigterm, QStringLiteral(">STATE:3,EXITING,SIGTERM,,,,,"),
                                            QStringLiteral("close")};

    QTest::newRow("udp as OpenVPN 2.6 reports it")
        << 1 << true << QList<QStringList>{success} << "Connected" << 3 << int(M::ConnectedState) << QList<int>{1}
        << QStringList{"Service Auth", "Starting OpenVPN", "Connecting", "Authenticating", "Assign IP", "Connected"};
    QTest::newRow("every progress state")
        << 1 << true
        << QList<QStringList>{{hold, released, ">STATE:1,TCP_CONNECT,,,,,,", ">STATE:2,WAIT,,,,,,", ">STATE:3,AUTH,,,,,,",
                               ">STATE:4,GET_CONFIG,,,,,,", ">STATE:5,ASSIGN_IP,,10.8.0.2,,,,",
                               ">STATE:6,ADD_ROUTES,,,,,,", ">STATE:7,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,1194,,"}}
        << "Connected" << 3 << int(M::ConnectedState) << QList<int>{1}
        << QStringList{"TCP Connecting", "Connecting", "Authenticating", "Getting configuration", "Assign IP",
                       "Adding Routes", "Connected"};
    // The management side takes over the report and ends in its connected state, while the engine
    // stays at "Connecting" because no authentication came before it. This is the row where the
    // two final states differ.
    QTest::newRow("connected report while waiting is ignored")
        << 1 << true
        << QList<QStringList>{{hold, released, ">STATE:1,WAIT,,,,,,", ">STATE:2,CONNECTED,SUCCESS,10.8.0.2,,,,"}}
        << "Connecting" << 2 << int(M::ConnectedState) << QList<int>{1} << QStringList{"Starting OpenVPN", "Connecting"};
    // OpenVPN goes on reporting after the refused login, and the engine still has to answer with
    // SIGTERM before the script closes the link.
    QTest::newRow("wrong password")
        << 1 << true
        << QList<QStringList>{{hold, released, ">STATE:1,WAIT,,,,,,", ">STATE:2,AUTH,,,,,,",
                               ">PASSWORD:Verification Failed: 'Auth'", ">STATE:3,GET_CONFIG,,,,,,",
                               ">STATE:4,EXITING,exit-with-notification,,,,,", sigterm, "close"}}
        << "Disconnected (Connection Failed)" << 0 << int(M::NotConnectedState) << QList<int>{1}
        << QStringList{"Authenticating", "Getting configuration", "Connection Failed, Exiting",
                       "Disconnected (Connection Failed)"};
    // The first start goes to server 1 and fails, the second to server 2 and succeeds, so there
    // are two scripts and startedServers is 1, 2.
    QTest::newRow("tls error switches to the next server")
        << 2 << true << QList<QStringList>{tlsError, success} << "Connected" << 3 << int(M::ConnectedState)
        << QList<int>{1, 2}
        << QStringList{"Connecting", "Connection Failed, Exiting", "Switching Server", "Starting OpenVPN", "Connected"};
    QTest::newRow("refused tcp switches to the next server")
        << 2 << true << QList<QStringList>{refused, success} << "Connected" << 3 << int(M::ConnectedState)
        << QList<int>{1, 2} << QStringList{"TCP Connecting", "Switching Server", "Connected"};
    // A second server is there, but with automatic selection off the failure is final and the
    // service sees one start.
    QTest::newRow("tls error without automatic selection")
        << 2 << false << QList<QStringList>{tlsError} << "Disconnected (Connection Failed)" << 0
        << int(M::NotConnectedState) << QList<int>{1}
        << QStringList{"Connection Failed, Exiting", "Disconnected (Connection Failed)"};
    // With automatic selection on, the engine does begin a switch, finds no other server and then
    // ends with the same text as a plain failure.
    QTest::newRow("tls error and no server left")
        << 1 << true << QList<QStringList>{tlsError} << "Disconnected (Connection Failed)" << 0
        << int(M::NotConnectedState) << QList<int>{1}
        << QStringList{"Switching Server", "Disconnected (Connection Failed)"};
    // The link closes without a RECONNECTING report before it. That is not taken as the server's
    // fault: server 2 is free and automatic selection is on, yet there is one start.
    QTest::newRow("OpenVPN gone without a reason")
        << 2 << true << QList<QStringList>{{hold, released, ">STATE:1,WAIT,,,,,,", "close"}}
        << "Disconnected (Connection Failed)" << 0 << int(M::NotConnectedState) << QList<int>{1}
        << QStringList{"Connecting", "Disconnected (Connection Failed)"};
    // After a connection has been up, the same hold is answered with a release, so one process
    // carries the connection down and up again. Hence two "Connected" in the trail and one started
    // server.
    QTest::newRow("lost connection comes back")
        << 1 << true
        << QList<QStringList>{success + ">STATE:5,RECONNECTING,ping-restart,,,,," + hold + released
                              + ">STATE:6,WAIT,,,,,," + ">STATE:7,AUTH,,,,,," + ">STATE:8,ASSIGN_IP,,10.8.0.2,,,,"
                              + ">STATE:9,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,1194,,"}
        << "Connected" << 3 << int(M::ConnectedState) << QList<int>{1}
        << QStringList{"Connected", "Reconnecting", "Connecting", "Authenticating", "Assign IP", "Connected"};
    // The process goes away while it reconnects. Automatic reconnection is off in init(), so the
    // engine stays disconnected.
    QTest::newRow("connection lost for good")
        << 1 << true << QList<QStringList>{success + ">STATE:5,RECONNECTING,ping-restart,,,,," + "close"}
        << "Disconnected (Connection Failed)" << 0 << int(M::NotConnectedState) << QList<int>{1}
        << QStringList{"Connected", "Reconnecting", "Disconnected (Connection Failed)"};
}

// Runs one row: settings and server first, then the scripts, then the start. When the last script
// is through, it checks the end states, the trail, the servers that were asked for, the log and
// the network mode of the web manager.
void TestVpnEngineStateMachine::openVpnRun()
{
    QFETCH(int, servers);
    QFETCH(bool, autoSelection);
    QFETCH(QList<QStringList>, scripts);
    QFETCH(QString, finalStatus);
    QFETCH(int, finalState);
    QFETCH(int, finalOpenVpnState);
    QFETCH(QList<int>, startedServers);
    QFETCH(QStringList, trail);

    // Set before the rig is built, so the engine has the row's value from its beginning.
    VeltoSettings::bAutoServerSel_ = autoSelection;
    QVERIFY(startRig(servers));
    selectServer(1);
    // The scripts have to be in place before the start, because the scripted OpenVPN follows from
    // the engine's start request.
    rig_->setScripts(scripts);
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);

    rig_->engine()->startVpnConnection();
    // The last script's OpenVPN doesn't exist until the engine has made that many starts, so the
    // pointer is tested before finished(). For two scripts this is index 1.
    QTRY_VERIFY_WITH_TIMEOUT(rig_->openVpn(scripts.size() - 1) && rig_->openVpn(scripts.size() - 1)->finished(),
                             20000);
    // A finished script has sent its last line, but the engine may not have handled it yet, so
    // state and text are waited for as well.
    QTRY_COMPARE_WITH_TIMEOUT(int(mi()->state()), finalOpenVpnState, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), finalStatus, 10000);
    QCOMPARE(int(rig_->engine()->state()), finalState);
    QVERIFY2(inOrder(rig_->statuses(), trail), qPrintable(rig_->statusTrail()));

    const QList<QJsonObject> starts = rig_->service().starts();
    QCOMPARE(starts.size(), startedServers.size());
    for (int i = 0; i < starts.size(); ++i) {
        const QString remote = RecordingService::remoteOf(starts.at(i));
        QVERIFY2(remote.startsWith(EngineRig::address(startedServers.at(i)) + QLatin1Char(' ')), qPrintable(remote));
    }
    // The account's password goes to OpenVPN over the management link and nowhere else.
    for (const QString &m : LogCapture::messages())
        QVERIFY2(!m.contains(QStringLiteral("vpn password")), qPrintable(m));
    // Both checks depend on the end state, so the row that ends while connecting checks neither.
    if (finalState == VeltoTypes::DisconnectedConnectionState)
        QCOMPARE(rig_->web()->networkStatus(), WebServiceManager::DirectNetworkStatus);
    if (finalState == VeltoTypes::ConnectedConnectionState)
        QCOMPARE(rig_->web()->networkStatus(), WebServiceManager::TunnelNetworkStatus);
}

// ---------------------------------------------------------------------------------------

void TestVpnEngineStateMachine::initialState_data()
{
    QTest::addColumn<bool>("storedAccount");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QStringList>("trail");

    // Only an active engine without a stored account looks at the network before it sleeps, and
    // here that scan finds no internet. In the other rows the first announcement is already the
    // sleeping state.
    QTest::newRow("active with an account sleeps") << true << true << QStringList{"Disconnected"};
    QTest::newRow("active without an account scans first")
        << false << true << QStringList{"Scanning Network", "Disconnected (No Internet)"};
    QTest::newRow("inactive without an account sleeps") << false << false << QStringList{"Disconnected"};
}

void TestVpnEngineStateMachine::initialState()
{
    QFETCH(bool, storedAccount);
    QFETCH(bool, active);
    QFETCH(QStringList, trail);

    EngineRig::Options options;
    options.storedAccount = storedAccount;
    options.active = active;
    options.waitForScan = false;
    QVERIFY(startRig(1, options));
    // The machine enters its first state only when the event loop runs.
    QCOMPARE(rig_->engine()->state(), VeltoTypes::UndefinedConnectionState);
    // Compared as a whole list and not with inOrder(), so an additional status would fail the row.
    QTRY_COMPARE_WITH_TIMEOUT(rig_->statuses(), trail, 15000);
    QCOMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    // Servers are pinged while the engine sleeps, so reaching the first sleep has to lift the
    // pause.
    QVERIFY(!rig_->model()->isPingPaused());
    QCOMPARE(rig_->engine()->authenticatedConnection(), storedAccount);
}

void TestVpnEngineStateMachine::autoConnectOnlyAtFirstSleep_data()
{
    QTest::addColumn<bool>("active");
    QTest::newRow("active engine connects") << true;
    QTest::newRow("inactive engine stays") << false;
}

void TestVpnEngineStateMachine::autoConnectOnlyAtFirstSleep()
{
    QFETCH(bool, active);
    // Has to be on before the engine first reaches its sleeping state, since that is the moment it
    // acts on it.
    VeltoSettings::bAutoConnect_ = true;
    EngineRig::Options options;
    options.active = active;
    QVERIFY(startRig(1, options));
    selectServer(1);
    rig_->setScripts({ScriptedOpenVpn::udpSuccess()});
    // An inactive engine goes to sleep like any other: it announces "Disconnected" and asks the
    // service for nothing, although the setting is on.
    if (!active) {
        QTRY_COMPARE(rig_->statuses(), QStringList{"Disconnected"});
        QCOMPARE(rig_->startCount(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Connected"), 10000);
    // The sleeping state that connects at once announces nothing and keeps the pinging paused.
    QCOMPARE(rig_->statuses().first(), QStringLiteral("Service Auth"));
    QVERIFY(rig_->model()->isPingPaused());
    QVERIFY(LogCapture::contains(QStringLiteral("Velto VPN - Connect At Application Start Time")));

    // A later sleep does not connect by itself.
    rig_->engine()->abortVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Disconnected"), 5000);
    // The setting is still on here, so the unchanged count shows that the automatic start is used
    // up after the first sleep.
    QCOMPARE(rig_->startCount(), 1);
    QVERIFY(!rig_->model()->isPingPaused());
}

void TestVpnEngineStateMachine::stopAndRestart_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("stop") << false;
    QTest::newRow("restart") << true;
}

void TestVpnEngineStateMachine::stopAndRestart()
{
    QFETCH(bool, restart);
    QVERIFY(startRig(1));
    selectServer(1);
    // After connecting, this OpenVPN waits for SIGTERM, reports its exit and closes. The second
    // script is used up by the restart row alone.
    const QStringList stoppable = ScriptedOpenVpn::udpSuccess() + sigterm + ">STATE:5,EXITING,SIGTERM,,,,,"
                                  + QStringLiteral("close");
    rig_->setScripts({stoppable, ScriptedOpenVpn::udpSuccess()});
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);

    // Created before the start, so an early announcement of the address is counted too.
    QSignalSpy vpnIp(rig_->engine(), &VeltoVpn::vpnInternetIpUpdated);
    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->state(), VeltoTypes::ConnectedConnectionState, 10000);
    // This is the address the script reports for the tunnel, taken over by the engine.
    QCOMPARE(rig_->engine()->tunnelIp(), QStringLiteral("10.8.0.2"));
    // The echo is closed: the VPN address is empty, and announced all the same.
    QTRY_COMPARE_WITH_TIMEOUT(vpnIp.count(), 1, 10000);
    QCOMPARE(rig_->engine()->vpnInternetIp(), QString());

    // Marks the end of the statuses so far, so that mid(announced) holds only what the stop or the
    // restart caused.
    const int announced = rig_->statuses().size();
    if (restart)
        rig_->engine()->restartVpnConnetion();
    else
        rig_->engine()->stopVpnConnetion();
    // Already true when the call returns: web requests are held back while the route changes,
    // before OpenVPN has answered.
    QCOMPARE(rig_->web()->networkStatus(), WebServiceManager::PausedNetworkStatus);
    // The script can finish only after it has received SIGTERM, so this also shows that the engine
    // asked OpenVPN to end.
    QTRY_VERIFY_WITH_TIMEOUT(rig_->openVpn(0)->finished(), 10000);

    if (!restart) {
        QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState, 10000);
        QCOMPARE(rig_->engine()->statusString(), QStringLiteral("Disconnected"));
        // A wanted stop goes from "Exiting" straight to the plain "Disconnected", with no failure
        // text and nothing between.
        QCOMPARE(rig_->statuses().mid(announced), (QStringList{"Exiting", "Disconnected"}));
        QCOMPARE(rig_->web()->networkStatus(), WebServiceManager::DirectNetworkStatus);
        QCOMPARE(rig_->startCount(), 1);
        return;
    }
    // The second start is awaited first, so that the connected state below belongs to the new
    // OpenVPN and not to the old one.
    QTRY_COMPARE_WITH_TIMEOUT(rig_->startCount(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->state(), VeltoTypes::ConnectedConnectionState, 10000);
    const QStringList trail = rig_->statuses().mid(announced);
    // Through the sleeping state without announcing it.
    QVERIFY2(inOrder(trail, {"Exiting", "Service Auth", "Connected"}), qPrintable(trail.join(" | ")));
    QVERIFY2(!trail.contains(QStringLiteral("Disconnected")), qPrintable(trail.join(" | ")));
    QVERIFY(LogCapture::contains(QStringLiteral("Velto VPN - Connect After Restart Connection Action")));
}

void TestVpnEngineStateMachine::abortShowsAbortingThenSleeps()
{
    QVERIFY(startRig(1));
    selectServer(1);
    // No script is set, so the service records the start and nothing connects to the management
    // port. The engine stays at "Starting OpenVPN", where the abort has to work without an OpenVPN
    // to signal.
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection(); // no OpenVPN ever comes
    QTRY_COMPARE(rig_->engine()->statusString(), QStringLiteral("Starting OpenVPN"));
    rig_->engine()->abortVpnConnection();
    // Three checks with no event loop between them and the abort: state, text and the end of the
    // waiting for OpenVPN all change inside the call. The sleeping state follows later, when
    // events run.
    QCOMPARE(rig_->engine()->state(), VeltoTypes::AbortingConnectionState);
    QCOMPARE(rig_->engine()->statusString(), QStringLiteral("Aborting"));
    QVERIFY(!mi()->isOpenVpnExpected());
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Disconnected"), 5000);
    QCOMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
}

void TestVpnEngineStateMachine::watchdogEndsAStartThatNeverHolds()
{
    QVERIFY(startRig(1));
    selectServer(1);
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection();
    QTRY_COMPARE(rig_->engine()->statusString(), QStringLiteral("Starting OpenVPN"));
    // The counterpart of the last line: the management side waits for OpenVPN during the start and
    // has to stop waiting when the watchdog ends it.
    QVERIFY(mi()->isOpenVpnExpected());
    // The limit follows the engine's own constant, with 5 seconds on top, so a changed watchdog
    // time needs no change here.
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Disconnected (OpenVPN Start Failed)"),
                              VeltoVpn::StartWatchdogMs + 5000);
    QVERIFY(!mi()->isOpenVpnExpected());
}

void TestVpnEngineStateMachine::randomRowTakesTheBestServer()
{
    QVERIFY(startRig(3));
    const int random = rig_->rowOf(ServerListDb::randomServerDomain());
    QVERIFY(random >= 0);
    // The random row stands for no server of its own, so the engine has to choose a real one when
    // it starts.
    rig_->model()->selectNewServerWithRow(random);
    rig_->setScripts({ScriptedOpenVpn::udpSuccess()});
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);

    // Noted before the start, because the engine chooses from the ping order of that moment and
    // then moves the selection.
    const QModelIndex best = rig_->model()->sortByPingReply().first();
    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Connected"), 10000);
    // The selection has left the random row for the server in use, and the start request below
    // carries that server's first address.
    QCOMPARE(rig_->model()->selectedServerDomainIndex().data().toString(), best.data().toString());
    const QString remote = RecordingService::remoteOf(rig_->service().starts().first());
    QVERIFY2(remote.startsWith(rig_->model()->indexIpList(best).first() + QLatin1Char(' ')), qPrintable(remote));
}

void TestVpnEngineStateMachine::randomRowWithoutEligibleServers()
{
    QList<VeltoTest::FakeServer> servers{EngineRig::server(1)};
    // The one server is made private before set-up, and with the lock shown it can't be chosen.
    // The random row then has nothing to pick from.
    servers[0].isPrivate = true;
    rig_ = std::make_unique<EngineRig>();
    QVERIFY2(rig_->setUp(servers), qPrintable(rig_->errorString()));
    rig_->model()->setShowLock(true); // the private server is locked
    rig_->model()->selectNewServerWithRow(rig_->rowOf(ServerListDb::randomServerDomain()));
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Disconnected (No Available Servers)"),
                              5000);
    // The engine gives up before it asks the service for anything, and does not fall back to the
    // locked server.
    QCOMPARE(rig_->startCount(), 0);
}

void TestVpnEngineStateMachine::unsafeServerAddressesNeverReachOpenVpn()
{
    VeltoTest::FakeServer s = EngineRig::server(1);
    rig_ = std::make_unique<EngineRig>();
    QVERIFY2(rig_->setUp({s}), qPrintable(rig_->errorString()));
    // The stored text is a list separated by semicolons. The first entry would add a line of its
    // own to OpenVPN's configuration, the second starts with a dash and has a space, and the third
    // is a plain address. The engine has to pass over the first two and use the third.
    QVERIFY(rig_->setStoredAddresses(s.domain, QStringLiteral("10.0.0.1\nscript-security 3;-bad host;")
                                                   + EngineRig::address(9)));
    rig_->model()->selectNewServerWithRow(rig_->rowOf(s.domain));
    rig_->setScripts({ScriptedOpenVpn::udpSuccess()});
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection();
    // The start request is what this test is about, so it waits for that and not for the
    // connection.
    QTRY_COMPARE_WITH_TIMEOUT(rig_->startCount(), 1, 5000);
    const QJsonObject start = rig_->service().starts().first();
    QVERIFY(RecordingService::remoteOf(start).startsWith(EngineRig::address(9) + QLatin1Char(' ')));
    // Goes through all texts of the request, since a rejected entry could turn up in another place
    // than the remote.
    for (const QString &text : RecordingService::textsOf(start)) {
        QVERIFY2(!text.contains(QStringLiteral("script-security 3")), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("bad host")), qPrintable(text));
    }
}

void TestVpnEngineStateMachine::serverWithoutUsableAddressIsRefused()
{
    VeltoTest::FakeServer s = EngineRig::server(1);
    rig_ = std::make_unique<EngineRig>();
    QVERIFY2(rig_->setUp({s}), qPrintable(rig_->errorString()));
    // One entry, as there is no semicolon, and it is not usable. With no address left, the engine
    // reports broken data and doesn't start OpenVPN with an empty remote.
    QVERIFY(rig_->setStoredAddresses(s.domain, QStringLiteral("evil host\nup /bin/sh")));
    rig_->model()->selectNewServerWithRow(rig_->rowOf(s.domain));
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Disconnected (Server Data Broken)"),
                              5000);
    QCOMPARE(rig_->startCount(), 0);
}

void TestVpnEngineStateMachine::startOutsideSleepAndAbortWhileSleepingAreIgnored()
{
    QVERIFY(startRig(1));
    selectServer(1);
    rig_->setScripts({ScriptedOpenVpn::udpSuccess()});
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    // Nothing is running, so the abort must not lead into the aborting state; the check follows at
    // once, before events run.
    rig_->engine()->abortVpnConnection();
    QCOMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Connected"), 10000);
    // A second start while connected leaves the state as it is, and the count shows that no second
    // OpenVPN was asked for.
    rig_->engine()->startVpnConnection();
    QCOMPARE(rig_->engine()->state(), VeltoTypes::ConnectedConnectionState);
    QCOMPARE(rig_->startCount(), 1);
}

void TestVpnEngineStateMachine::driverRepairRunsOnceThenFails()
{
    // The repair tool in a scratch application folder records how it was called.
    QTemporaryDir appDir;
    QVERIFY(appDir.isValid());
    const QString record = appDir.filePath(QStringLiteral("tapmend.calls"));
    QFile tool(appDir.filePath(QStringLiteral("tapmend")));
    QVERIFY(tool.open(QIODevice::WriteOnly));
    // Appends its arguments as one line per call, so the file shows both how the tool was called
    // and how often. Two calls would leave two lines.
    tool.write("#!/bin/sh\necho \"$*\" >> '" + record.toUtf8() + "'\n");
    tool.close();
    QVERIFY(tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Set before the engine exists, so it finds this tool and not one installed with the
    // application. cleanup() sets it back.
    VeltoPlatform::AppProgram::setApplicationDir(appDir.path());

    // Two servers with automatic selection on make the retry visible: a switch would send the
    // second start to server 2, a repair sends it to server 1 again.
    QVERIFY(startRig(2));
    selectServer(1);
    // The FATAL text about the missing adapters is what makes the engine see a driver problem and
    // not a server problem.
    const QStringList driverFailure{hold, released, QStringLiteral(">STATE:1,WAIT,,,,,,"),
                                    QStringLiteral(">FATAL:There are no TAP-Windows adapters on this system."),
                                    QStringLiteral("close")};
    // The driver is still bad after the repair. The second failure has to end the run, otherwise
    // the engine would repair and retry without end.
    rig_->setScripts({driverFailure, driverFailure});
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    rig_->engine()->startVpnConnection();

    QTRY_VERIFY_WITH_TIMEOUT(rig_->statuses().contains(QStringLiteral("Installing driver")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), QStringLiteral("Disconnected (Connection Failed)"),
                              VeltoVpn::SwitchDelayMs + 15000);
    QVERIFY(LogCapture::contains(QStringLiteral("Bad driver")));
    // After the repair the same server is tried again, and the tool ran once.
    const QList<QJsonObject> starts = rig_->service().starts();
    QCOMPARE(starts.size(), 2);
    QCOMPARE(RecordingService::remoteOf(starts.at(1)), RecordingService::remoteOf(starts.at(0)));
    QFile calls(record);
    QVERIFY(calls.open(QIODevice::ReadOnly));
    // A single line means a single run, with these two arguments.
    QCOMPARE(calls.readAll(), QByteArray("--reinstall tap0901\n"));
}

void TestVpnEngineStateMachine::sshTunnelFailure_data()
{
    QTest::addColumn<bool>("autoSelection");
    QTest::addColumn<bool>("sshUser");
    QTest::addColumn<QString>("finalStatus");
    QTest::addColumn<QStringList>("trail");

    QTest::newRow("one server, no automatic selection")
        << false << true << "Disconnected (SSH Error)" << QStringList{"Service Auth", "Establishing SSH Connection"};
    // Both servers refuse the SSH connection, so "Establishing SSH Connection" has to appear twice
    // with a switch between. inOrder() doesn't count one entry for both.
    QTest::newRow("every server tried")
        << true << true << "Disconnected (SSH Error)"
        << QStringList{"Establishing SSH Connection", "Switching Server", "Establishing SSH Connection"};
    // Without a user name there is nothing to log in with, and the final text names the server's
    // data as the cause, not SSH.
    QTest::newRow("server without ssh user") << true << false << "Disconnected (Server Data Broken)"
                                             << QStringList{"Service Auth"};
}

void TestVpnEngineStateMachine::sshTunnelFailure()
{
    QFETCH(bool, autoSelection);
    QFETCH(bool, sshUser);
    QFETCH(QString, finalStatus);
    QFETCH(QStringList, trail);

    VeltoSettings::bAutoServerSel_ = autoSelection;
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::SshConfigConnection;
    // Nothing listens on the servers' SSH port on this process's loopback addresses.
    VeltoSettings::sshOvpnConfig_ = QStringLiteral("{\"port\": 2222, \"transport\": \"ssh\"}");
    QList<VeltoTest::FakeServer> servers{EngineRig::server(1), EngineRig::server(2)};
    // Changes the first record, which is the one selected below. The second keeps its user name.
    if (!sshUser)
        servers[0].sshUserName.clear();
    rig_ = std::make_unique<EngineRig>();
    QVERIFY2(rig_->setUp(servers), qPrintable(rig_->errorString()));
    rig_->model()->selectNewServerWithRow(rig_->rowOf(servers[0].domain));
    QTRY_COMPARE(rig_->engine()->state(), VeltoTypes::DisconnectedConnectionState);
    // Makes sure the settings were taken as an SSH connection; otherwise the engine would start
    // OpenVPN directly and the row would test another path.
    QVERIFY(rig_->engine()->connectionViaTransportEnabled());

    rig_->engine()->startVpnConnection();
    QTRY_COMPARE_WITH_TIMEOUT(rig_->engine()->statusString(), finalStatus, 30000);
    QVERIFY2(inOrder(rig_->statuses(), trail), qPrintable(rig_->statusTrail()));
    // The tunnel comes before OpenVPN, so when it can't be made the service gets no start request.
    QCOMPARE(rig_->startCount(), 0);
    // Checked where an SSH attempt was made, because the key file is written for that attempt. The
    // file stays after the failure, so its mode can still be read here.
    if (sshUser) {
        // The key went to a file only its owner can read, in a folder only its owner enters.
        const QString key = QDir::fromNativeSeparators(VpnServerFileStore::folderPath(VpnServerFileStore::keyFolderName()))
                            + QLatin1Char('/') + servers[0].domain + QStringLiteral(".key");
        QCOMPARE(modeOf(key), 0600);
        QCOMPARE(modeOf(QFileInfo(key).path()), 0700);
    }
}

QTEST_GUILESS_MAIN(TestVpnEngineStateMachine)
#include "tst_vpnengine_statemachine.moc"
