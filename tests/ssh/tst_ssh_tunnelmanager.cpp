/*
 * Runs an SshManager against a real sshd on loopback and checks what its caller sees: the state,
 * the local port, the order of signals and the log lines. One sshd and one echo server are started
 * up front and shared, while each test makes its own manager. A typical test makes a call, checks
 * the state and signals at once, then spins the event loop until the expected signal list is
 * there. Lists are compared whole, so an extra or misplaced signal fails the test too.
 */
#include "support/common/testsupport.h"
#include "support/sshd/echoserver.h"
#include "support/sshd/sshdserver.h"

#include "engine/sshmanager.h"

#include "veltobuildconfig.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

using QVelto::AbstractTunnelManager;
using QVelto::SshManager;

namespace {

// The manager's signals in the order they came.
struct SignalLog
{
    // The connections are direct, so a signal emitted inside a manager call is in names by the
    // time the call returns. The tests rely on this to tell immediate signals from later ones.
    explicit SignalLog(AbstractTunnelManager *m)
    {
        QObject::connect(m, &AbstractTunnelManager::tunnelStarted, [this] { names << "started"; });
        QObject::connect(m, &AbstractTunnelManager::tunnelFailedToStart, [this] { names << "failed"; });
        QObject::connect(m, &AbstractTunnelManager::tunnelStopped, [this] { names << "stopped"; });
        QObject::connect(m, &AbstractTunnelManager::tunnelDeleted, [this] { names << "deleted"; });
    }
    QStringList names;
};

// Debug and warning lines while it exists.
class LogCapture
{
public:
    LogCapture()
    {
        // The list is static and outlives the object, so lines of an earlier test have to go
        // first.
        s_lines.clear();
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    // Matches a whole line, not a part of one, so a caller must give the full text, including "W:
    // " for a warning.
    static bool has(const QString &text) { return s_lines.contains(text); }
    static QStringList lines() { return s_lines; }

private:
    // Static because Qt takes a plain function pointer, which is also why the lines are static.
    // Nothing is passed on to the previous handler.
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &msg)
    {
        // The parentheses matter, as + binds tighter than ?:. A warning "x" is stored as "W: x";
        // other types are stored without a mark.
        s_lines << (type == QtWarningMsg ? QStringLiteral("W: ") : QString()) + msg;
    }
    static QStringList s_lines;
    QtMessageHandler m_previous;
};
QStringList LogCapture::s_lines;

} // namespace

class TestSshTunnelManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void startsTunnel();
    void reconnectKeepsLocalPort();
    void deleteEndsTunnelOnce();
    void startWhileRunningReplacesTunnel();
    void failsToStart_data();
    void failsToStart();
    void emptyHostListFailsLater();
    void deleteCancelsPendingFailure();
    void reconnectBeforeAnyTunnelFails();
    void serverLossStopsTunnel();

private:
    // User name first, key file path second; failsToStart swaps the second for a key the server
    // does not accept.
    QPair<QString, QString> credentials() const { return {m_sshd.userName(), m_sshd.userKeyPath()}; }
    QStringList hosts() const { return {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}; }

    VeltoTest::SshdServer m_sshd;
    VeltoTest::EchoServer m_remote; // stands for the server's OpenVPN behind its SSH service
    // Stays false when the echo server could not start; startsTunnel then leaves out the data
    // check and still tests the rest.
    bool m_remoteUp = false;
};

void TestSshTunnelManager::initTestCase()
{
    // The require macros and QVERIFY2 return from the function they stand in, so they have to be
    // here and not in a helper. A skip or failure here keeps the tests from running.
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/sshd");
    QVERIFY2(m_sshd.start(), qPrintable(m_sshd.errorString()));
    // The port is fixed at build time and may be taken, so the result is kept and not verified.
    m_remoteUp = m_remote.start(VELTO_SSH_TUNNEL_REMOTE_PORT);
}

void TestSshTunnelManager::cleanupTestCase()
{
    m_sshd.stop();
    m_remote.stop();
}

void TestSshTunnelManager::startsTunnel()
{
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
    QCOMPARE(manager.tunnelLocalPort(), quint16(0));
    QCOMPARE(manager.tunnelTypeName(), QStringLiteral("SSH"));

    manager.startTunnel(hosts(), m_sshd.port(), credentials(), true);
    QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
    // The start is asynchronous: the call returns in the starting state, and the signal needs the
    // event loop.
    QVERIFY(signalLog.names.isEmpty());
    QVERIFY(LogCapture::has(QStringLiteral("Running ssh tunnel to 127.0.0.1 IP %1").arg(m_sshd.port())));

    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"started"}, 10000);
    QCOMPARE(manager.state(), AbstractTunnelManager::StartedManagerState);
    const quint16 port = manager.tunnelLocalPort();
    QVERIFY(port != 0);
    // The logged port must be the one the manager reports, not merely some port.
    QVERIFY(LogCapture::has(QStringLiteral("SSH Tunnel established on port: %1").arg(port)));

    if (m_remoteUp) {
        // The channels go to the fixed port on the server's own loopback.
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        // The socket need not be connected yet; Qt buffers the bytes and sends them once it is.
        client.write("openvpn");
        // Waits for all 7 bytes of "openvpn", since TCP may deliver them in pieces.
        QTRY_COMPARE_WITH_TIMEOUT(client.bytesAvailable(), qint64(7), 10000);
        QCOMPARE(client.readAll(), QByteArray("openvpn"));
    }
}

void TestSshTunnelManager::reconnectKeepsLocalPort()
{
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    manager.startTunnel(hosts(), m_sshd.port(), credentials(), false);
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"started"}, 10000);
    // Remembered because each reconnect must come back on this same port, so that local clients
    // can keep their address.
    const quint16 port = manager.tunnelLocalPort();

    manager.reconnectTunnel();
    QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
    QCOMPARE(signalLog.names, QStringList{"started"}); // the old tunnel goes without a signal
    // The wording differs from the line startTunnel logs, and the match is exact, so this shows
    // that the reconnect path ran.
    QVERIFY(LogCapture::has(QStringLiteral("Running ssh tunnle to 127.0.0.1 IP %1").arg(m_sshd.port())));
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"started", "started"}), 10000);
    QCOMPARE(manager.state(), AbstractTunnelManager::StartedManagerState);
    QCOMPARE(manager.tunnelLocalPort(), port);

    // And once more, from the reconnected tunnel's saved parameters.
    manager.reconnectTunnel();
    // Two "started" entries are already there, so the third entry marks the end of this reconnect.
    // The next line checks that it is a start and not a failure.
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names.size(), 3, 10000);
    QCOMPARE(signalLog.names.last(), QStringLiteral("started"));
    QCOMPARE(manager.tunnelLocalPort(), port);
}

void TestSshTunnelManager::deleteEndsTunnelOnce()
{
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    manager.deleteTunnel(); // nothing to delete
    QVERIFY(signalLog.names.isEmpty());

    manager.startTunnel(hosts(), m_sshd.port(), credentials(), false);
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"started"}, 10000);
    // Read before the delete, after which the manager reports 0; the probe at the end needs the
    // old number.
    const quint16 port = manager.tunnelLocalPort();
    manager.deleteTunnel();
    QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
    QCOMPARE(manager.tunnelLocalPort(), quint16(0));
    // "deleted" is already logged when deleteTunnel returns, and the second call below must add
    // nothing.
    QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));
    manager.deleteTunnel();
    QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));

    // The stopped tunnel's own end is that of an old tunnel: no further signal.
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::has(QStringLiteral("Cleaned SSH Tunnel")), 5000);
    QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));
    QTcpSocket probe;
    // Must come after the wait for the cleanup line, as the listener may still be open until then.
    // A failed connection proves the local port was released.
    probe.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!probe.waitForConnected(2000));
}

void TestSshTunnelManager::startWhileRunningReplacesTunnel()
{
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    manager.startTunnel(hosts(), m_sshd.port(), credentials(), false);
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"started"}, 10000);
    manager.startTunnel(hosts(), m_sshd.port(), credentials(), false);
    // The second startTunnel itself announces the end of the old tunnel, before the new one is up.
    // reconnectTunnel, by contrast, drops the old one silently.
    QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));
    QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"started", "deleted", "started"}), 10000);
}

void TestSshTunnelManager::failsToStart_data()
{
    // One row fails at the TCP connection, the other at authentication; both must look the same to
    // the caller.
    QTest::addColumn<bool>("closedPort");
    QTest::newRow("closed port") << true;
    QTest::newRow("refused key") << false;
}

void TestSshTunnelManager::failsToStart()
{
    QFETCH(bool, closedPort);
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    QPair<QString, QString> creds = credentials();
    quint16 port = m_sshd.port();
    if (closedPort)
        port = VeltoTest::freeLoopbackPort();
    else
        creds.second = m_sshd.makeUnauthorisedKey(QStringLiteral("stranger"));
    manager.startTunnel(hosts(), port, creds, false);
    // A tunnel that was tried and failed is also removed by the manager, so "deleted" follows
    // without a deleteTunnel call.
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"failed", "deleted"}), 10000);
    QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
    QCOMPARE(manager.tunnelLocalPort(), quint16(0));
    QVERIFY(LogCapture::has(QStringLiteral("W: Failed to establish SSH connection with 127.0.0.1")));
}

void TestSshTunnelManager::emptyHostListFailsLater()
{
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    manager.startTunnel(QStringList(), m_sshd.port(), credentials(), false);
    QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
    QVERIFY(signalLog.names.isEmpty()); // never from inside the call
    // With no host to try there is just "failed", without the "deleted" that follows a real
    // attempt.
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"failed"}, 5000);
    QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
    QCOMPARE(manager.tunnelLocalPort(), quint16(0));

    // A good start afterwards works as usual.
    manager.startTunnel(hosts(), m_sshd.port(), credentials(), false);
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"failed", "started"}), 10000);
}

void TestSshTunnelManager::deleteCancelsPendingFailure()
{
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    manager.startTunnel(QStringList(), m_sshd.port(), credentials(), false);
    // Cancels the first pending failure. No "deleted" is expected in the final list, as there was
    // no tunnel yet.
    manager.deleteTunnel();
    QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
    manager.startTunnel(QStringList(), m_sshd.port(), credentials(), false);
    // Cancels the second pending failure, this time by a new start instead of a delete. A
    // surviving "failed" would spoil the exact list below.
    manager.startTunnel(hosts(), m_sshd.port(), credentials(), false);
    // Neither of the empty starts reports: the user moved on before they could.
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"started"}, 10000);
    QCOMPARE(manager.state(), AbstractTunnelManager::StartedManagerState);
}

void TestSshTunnelManager::reconnectBeforeAnyTunnelFails()
{
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    manager.reconnectTunnel();
    QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
    // With no saved parameters the host is empty, which leaves two spaces in the line, and the
    // port is 22. Unlike an empty host list, this counts as a real attempt and ends in "failed",
    // "deleted".
    QVERIFY(LogCapture::has(QStringLiteral("Running ssh tunnle to  IP 22")));
    QVERIFY(signalLog.names.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"failed", "deleted"}), 10000);
    QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
}

void TestSshTunnelManager::serverLossStopsTunnel()
{
    // A server of its own, because the test kills it and the shared one must live on for other
    // tests.
    VeltoTest::SshdServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    LogCapture log;
    SshManager manager;
    SignalLog signalLog(&manager);
    manager.startTunnel(hosts(), server.port(), {server.userName(), server.userKeyPath()}, false);
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"started"}, 10000);
    server.kill();
    QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"started", "stopped"}), 10000);
    // Losing the server leaves the manager stopped, not idle: the ended tunnel stays until
    // deleteTunnel removes it.
    QCOMPARE(manager.state(), AbstractTunnelManager::StoppedManagerState);
    QVERIFY(LogCapture::has(QStringLiteral("W: Stopped establish SSH connection with 127.0.0.1")));
    // Removing the ended tunnel is the engine's call.
    manager.deleteTunnel();
    QCOMPARE(signalLog.names, QStringList({"started", "stopped", "deleted"}));
    QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
}

// No GUI is needed, just an event loop. The moc include below is required because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestSshTunnelManager)
#include "tst_ssh_tunnelmanager.moc"
