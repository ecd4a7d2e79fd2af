// MurkManager against the Murk protocol's test server on loopback, with shortened timings:
// start, reconnect on the bound port, starts and deletes while a tunnel is finishing,
// failed handshakes, an abort while a tunnel is being removed, and an empty host list.
#include "support/common/logcapture.h"

#include "engine/murkmanager.h"
#include "settings/veltosettings.h"

#include "murk/murktunnel.h"
#include "murkprotocolserver.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include <climits>
#include <memory>

using QVelto::AbstractTunnelManager;
using QVelto::MurkManager;
using QVelto::VeltoSettings;
using VeltoTest::LogCapture;
using namespace MurkTest;

namespace {

// Two loopback addresses with the same port numbers. A is the server that answers; B can be
// silenced to give a tunnel that gets no reply.
const QHostAddress ServerA(QStringLiteral("127.0.0.61"));
const QHostAddress ServerB(QStringLiteral("127.0.0.62"));
// Derived from the addresses above; objects in one source file are initialised in order, so these
// must stay below them.
const QString HostA = ServerA.toString();
const QString HostB = ServerB.toString();
// Start calls use this empty pair unless a test passes credentials on purpose.
const QPair<QString, QString> NoCredentials;

// Just the beginning of the line. The tunnel's configuration follows it, which is why it is
// matched with startsWith() while the constants below are matched whole.
const QString StartedLine = QStringLiteral("Murk tunnel was started -- ");
// Tells a removal inside the call from one that had to wait for finished(). The next constant
// begins with the same words, so the two must be compared as whole lines.
const QString RemovedAtOnce = QStringLiteral("Murk tunnel object is removed.");
const QString RemovedAfterFinish = QStringLiteral("Murk tunnel object is removed, after notification");
const QString StoppingLine = QStringLiteral("Started removing murk tunnel. Manager sent signal that tunnels is removed, but objects exists.");
// Has to equal the manager's text letter by letter, spelling included, or the tests that look for
// it fail.
const QString NothingToReconnect = QStringLiteral("No active tunnels for reconection");

// The manager's signals in the order they came.
struct SignalLog
{
    // The lambdas have no context object, so they run directly in the emitting call. A test can
    // therefore check right after a manager call which signals that call sent.
    explicit SignalLog(AbstractTunnelManager *m)
    {
        QObject::connect(m, &AbstractTunnelManager::tunnelStarted, [this] { names << "started"; });
        QObject::connect(m, &AbstractTunnelManager::tunnelFailedToStart, [this] { names << "failed"; });
        QObject::connect(m, &AbstractTunnelManager::tunnelStopped, [this] { names << "stopped"; });
        QObject::connect(m, &AbstractTunnelManager::tunnelDeleted, [this] { names << "deleted"; });
    }
    QStringList names;
};

// Tunnel objects the manager has created so far.
int tunnelsCreated()
{
    // Each match adds 1, as true converts to 1. The count goes back to the last
    // LogCapture::clear(), so a test that clears the log starts again from 0.
    int n = 0;
    for (const QString &line : LogCapture::messages())
        n += line.startsWith(StartedLine);
    return n;
}

// Compares whole messages, not parts of them.
bool logged(const QString &line)
{
    return LogCapture::messages().contains(line);
}

// Gives a position, or -1 when the line is absent. Tests compare positions to prove which of two
// events came first.
int loggedAt(const QString &line, int from = 0)
{
    return LogCapture::messages().indexOf(line, from);
}

// Counts from 1 and returns an index into the whole log, comparable with loggedAt(). Because of
// &&, n goes down just for start lines: with n = 2 the first one leaves 1, the second reaches 0
// and its index is returned.
int nthTunnelStart(int n)
{
    const QStringList all = LogCapture::messages();
    for (int i = 0; i < all.size(); ++i)
        if (all.at(i).startsWith(StartedLine) && --n == 0)
            return i;
    return -1;
}

// Runs the event loop until everything already queued (a zero timer included) has run.
void drainEvents()
{
    // The 20 ms timer comes due after zero timers that are already waiting, so they have had their
    // turn once it fires. Used before checking that nothing more happened.
    bool done = false;
    QTimer::singleShot(20, [&done] { done = true; });
    QTRY_VERIFY(done);
}

} // namespace

// The log capture lives for the whole run, while server, timings and settings are renewed for each
// test. A test calls startServer() first, then makes its manager and SignalLog, and checks the
// order of signals against the order of log lines.
class TestMurkManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> m_log;
    // Null until a test calls startServer(), and null again after cleanup(), so helpers that use
    // it need a started server.
    std::unique_ptr<MurkProtocolServer> m_server;
    // First port of the server's block, set by startServer(). The tunnels use it as fixed port,
    // m_base + 1 and m_base + 2 for hopping.
    quint16 m_base = 0;

    // The server on both addresses at a block of three ports, UDP and TCP: the first is the
    // tunnels' fixed port, the other two their hop range.
    void startServer(const MurkProtocolServerConfig &config = {})
    {
        m_server = std::make_unique<MurkProtocolServer>(config);
        QString error;
        // Server A picks the free block. B then has to listen on the same numbers, because the
        // tunnel settings hold one set of ports for all servers.
        m_base = m_server->listenBlock(ServerA, 3, true, true, &error);
        QVERIFY2(m_base != 0, qPrintable(error));
        QVERIFY2(m_server->listen(ServerB, m_base, quint16(m_base + 2), true, true, &error), qPrintable(error));

        QMurk::MurkTunnelTestSettings s;
        // Four attempts of 150 ms, the first and three repeats, make an unanswered handshake fail
        // after about 600 ms, well inside the 5 s the tests wait.
        s.handshakeTimeoutMs = 150;
        s.handshakeAttempts = 3;
        s.connectionLostTimeoutMs = 2000;
        // One hour, so no timed hop disturbs a test.
        s.hopIntervalMs = 60 * 60 * 1000;
        s.reportIntervalMs = 100;
        // UDP and TCP have separate port spaces, so both can use the same numbers.
        s.udpPort = s.tcpPort = m_base;
        s.udpHopFirstPort = s.tcpHopFirstPort = m_base + 1;
        s.udpHopLastPort = s.tcpHopLastPort = m_base + 2;
        QMurk::setMurkTunnelTestSettings(s);
    }

    // Covers the whole block of B while A keeps answering. Needs m_base, so it must follow
    // startServer().
    void silenceServerB()
    {
        for (quint16 p = m_base; p <= m_base + 2; ++p)
            m_server->setSilent(ServerB, p, true);
    }

    // Sends from a local socket (OpenVPN's place) until the server's echo comes back.
    bool roundTrip(quint16 tunnelPort, const QByteArray &datagram)
    {
        // Bound to a port of the system's choice, which gives the echo an address to come back to.
        QUdpSocket socket;
        if (!socket.bind(QHostAddress(QHostAddress::LocalHost), 0))
            return false;
        bool echoed = false;
        QObject::connect(&socket, &QUdpSocket::readyRead, [&] {
            while (socket.hasPendingDatagrams())
                echoed = echoed || socket.receiveDatagram().data() == datagram;
        });
        QElapsedTimer timer;
        timer.start();
        // UDP gives no delivery guarantee, so the datagram is sent again about every 100 ms for up
        // to 5 s, with the waiting done in the server's waitUntil().
        while (timer.elapsed() < 5000) {
            socket.writeDatagram(datagram, QHostAddress::LocalHost, tunnelPort);
            if (m_server->waitUntil([&] { return echoed; }, 100))
                return true;
        }
        return false;
    }

    // A manager whose tunnel to ServerA is up.
    void startAndWait(MurkManager &manager, SignalLog &signalLog)
    {
        // Expects a signal log that is still empty: the list must become exactly "started", so an
        // earlier "failed" or "deleted" makes the wait fail.
        manager.startTunnel({HostA}, 1194, NoCredentials, false);
        QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"started"}, 5000);
        QCOMPARE(manager.state(), AbstractTunnelManager::StartedManagerState);
        QVERIFY(manager.tunnelLocalPort() != 0);
    }

private slots:
    // One capture serves the whole class; init() empties it between tests.
    void initTestCase() { m_log = std::make_unique<LogCapture>(); }
    void cleanupTestCase() { m_log.reset(); }

    void init()
    {
        // Start lines of an earlier test would otherwise be counted by tunnelsCreated().
        LogCapture::clear();
        // These settings are static and startsTunnel() changes them, so each test begins from the
        // same values.
        VeltoSettings::murkProto_ = VeltoSettings::MurkUdpProto;
        VeltoSettings::murkRequestPacketSize_ = 500;
        VeltoSettings::bMurkFragment_ = false;
        VeltoSettings::bMurkHopIpOnly_ = false;
    }

    void cleanup()
    {
        // By now the test's own manager has gone out of scope, so no tunnel is left that still
        // talks to this server.
        m_server.reset();
        QMurk::resetMurkTunnelTestSettings();
    }

    // The record comes from the arguments and the Murk settings; the tunnel carries data.
    void startsTunnel_data()
    {
        // configuration holds fragments to look for in the start line, and overTcp the transport
        // expected for the first handshake and for the data.
        QTest::addColumn<int>("proto");
        QTest::addColumn<int>("packetSize");
        QTest::addColumn<bool>("fragment");
        QTest::addColumn<bool>("throttlingProtection");
        QTest::addColumn<QStringList>("configuration");
        QTest::addColumn<bool>("overTcp");

        QTest::newRow("udp, defaults")
            << int(VeltoSettings::MurkUdpProto) << 500 << false << false
            << QStringList{"transport_mode: udp", "no_fragment: 1", "hop_enabled: 0", "request_big_packets: 500"}
            << false;
        QTest::newRow("udp, fragment, own packet size")
            << int(VeltoSettings::MurkUdpProto) << 1200 << true << false
            << QStringList{"transport_mode: udp", "no_fragment: 0", "request_big_packets: 1200"} << false;
        // Fragment is requested but the line must still say no_fragment: 1, as TCP does not use
        // the setting.
        QTest::newRow("tcp ignores fragment")
            << int(VeltoSettings::MurkTcpProto) << 500 << true << false
            << QStringList{"transport_mode: tcp", "no_fragment: 1"} << true;
        // Throttling protection is what switches hopping on. Hybrid is expected to make its first
        // request over TCP.
        QTest::newRow("hybrid, throttling protection hops")
            << int(VeltoSettings::MurkHybridProto) << 500 << false << true
            << QStringList{"transport_mode: hybrid", "hop_enabled: 1"} << true;
    }
    void startsTunnel()
    {
        QFETCH(int, proto);
        QFETCH(int, packetSize);
        QFETCH(bool, fragment);
        QFETCH(bool, throttlingProtection);
        QFETCH(QStringList, configuration);
        QFETCH(bool, overTcp);
        startServer();
        // The settings have to be in place before startTunnel(), which builds the tunnel's record
        // from them.
        VeltoSettings::murkProto_ = VeltoSettings::MurkProto(proto);
        VeltoSettings::murkRequestPacketSize_ = quint16(packetSize);
        VeltoSettings::bMurkFragment_ = fragment;

        MurkManager manager;
        SignalLog signalLog(&manager);
        QCOMPARE(manager.tunnelTypeName(), QStringLiteral("Murk"));
        QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
        QCOMPARE(manager.tunnelLocalPort(), quint16(0));

        // The key path does not exist and the start still succeeds, so credentials play no part in
        // bringing this tunnel up.
        manager.startTunnel({HostA, HostB}, 1194, {"user", "/no/such/key"}, throttlingProtection);
        QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
        // The call returns in the starting state; the outcome comes later through the event loop.
        QVERIFY(signalLog.names.isEmpty());
        QCOMPARE(tunnelsCreated(), 1);
        const QString line = LogCapture::messages().at(nthTunnelStart(1));
        for (const QString &part : configuration)
            QVERIFY2(line.contains(part), qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral("%1:%2:%2").arg(HostA).arg(m_base)), qPrintable(line));
        // The second host belongs in the line just when hopping is on; otherwise the tunnel uses
        // the first address alone.
        QCOMPARE(line.contains(HostB), throttlingProtection);

        QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"started"}, 5000);
        QCOMPARE(manager.state(), AbstractTunnelManager::StartedManagerState);
        const quint16 port = manager.tunnelLocalPort();
        QVERIFY(port != 0);
        QVERIFY(logged(QStringLiteral("Murk Tunnel established on port: %1").arg(port)));

        // The settings reached the wire: the transport and the requested packet size.
        const auto requests = m_server->eventsOf(MurkServerEvent::HandshakeRequest);
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.first().tcp, overTcp);
        // The next check reads bytes 4 to 7 of the payload, so at least 8 must be there.
        QVERIFY(requests.first().payload.size() >= 8);
        // The packet size travels as a 32-bit little-endian number at offset 4: 500 is 0x1F4, sent
        // as the bytes F4 01 00 00.
        QCOMPARE(qFromLittleEndian<quint32>(requests.first().payload.constData() + 4), quint32(packetSize));

        QVERIFY(roundTrip(port, "through the managed tunnel"));
        QCOMPARE(m_server->clientIsTcp(), overTcp);
    }

    // The new tunnel binds the port the first one had been given by the system, and starts
    // only after the old one has finished.
    void reconnectKeepsLocalPort()
    {
        startServer();
        MurkManager manager;
        SignalLog signalLog(&manager);
        startAndWait(manager, signalLog);
        const quint16 port = manager.tunnelLocalPort();

        // The second round shows that the port is also kept when the tunnel being replaced came
        // from a reconnect itself.
        for (int round = 1; round <= 2; ++round) {
            // Clearing per round lets tunnelsCreated() and nthTunnelStart(1) refer to this round's
            // tunnel alone.
            LogCapture::clear();
            manager.reconnectTunnel();
            QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
            // The old tunnel is reported as deleted inside the call, although its engine is still
            // ending and no new object exists yet.
            QCOMPARE(signalLog.names.last(), QStringLiteral("deleted"));
            QVERIFY(logged(StoppingLine));
            QVERIFY(logged(QStringLiteral("Reconnect Murk Tunnel - called. Waiting for previous tunnel to finish.")));
            QCOMPARE(tunnelsCreated(), 0);

            // One "started" from the first tunnel plus a "deleted" and a "started" per round: 3
            // entries after round 1 and 5 after round 2.
            QTRY_COMPARE_WITH_TIMEOUT(signalLog.names.size(), 1 + 2 * round, 5000);
            QCOMPARE(signalLog.names.last(), QStringLiteral("started"));
            QCOMPARE(manager.state(), AbstractTunnelManager::StartedManagerState);
            // The same number can be bound again only because the old tunnel finished and gave it
            // up first, the order checked just below.
            QCOMPARE(manager.tunnelLocalPort(), port);
            const int removed = loggedAt(RemovedAfterFinish);
            QVERIFY(removed >= 0);
            QVERIFY(nthTunnelStart(1) > removed);
            QVERIFY(roundTrip(port, "after reconnect " + QByteArray::number(round)));
        }
        QCOMPARE(signalLog.names, QStringList({"started", "deleted", "started", "deleted", "started"}));
    }

    // A reconnect needs a record: after a delete there is none.
    void reconnectWithoutTunnelDoesNothing()
    {
        // No server is started here, since a reconnect without a record makes no tunnel and sends
        // nothing.
        MurkManager manager;
        SignalLog signalLog(&manager);
        manager.reconnectTunnel();
        QVERIFY(logged(NothingToReconnect));
        QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
        QCOMPARE(tunnelsCreated(), 0);
        QVERIFY(signalLog.names.isEmpty());
    }

    // A start while the previous tunnel is up or still shaking hands: the old one is
    // stopped at once, the new object is made only after the old one's finished(), and the
    // old one's end is not reported as a failure.
    void startWhilePreviousFinishing_data()
    {
        QTest::addColumn<bool>("previousUp");
        QTest::newRow("previous tunnel up") << true;
        QTest::newRow("previous tunnel shaking hands") << false;
    }
    void startWhilePreviousFinishing()
    {
        QFETCH(bool, previousUp);
        startServer();
        // Keeps a tunnel to B in its handshake. The second start goes to A, which answers.
        silenceServerB();
        MurkManager manager;
        SignalLog signalLog(&manager);
        QStringList expected;
        if (previousUp) {
            startAndWait(manager, signalLog);
            expected << "started";
        } else {
            manager.startTunnel({HostB}, 1194, NoCredentials, false);
            // Waits until a request has reached B, so the engine is really shaking hands. The
            // second start must then come before the attempts run out after about 600 ms, or the
            // first tunnel would report "failed".
            QVERIFY(m_server->waitUntil(
                [&] { return m_server->count(MurkServerEvent::HandshakeRequest, true) > 0; }, 3000));
            QVERIFY(signalLog.names.isEmpty());
        }
        // In the first row A has already seen requests from the previous tunnel, so only a rise
        // above this number shows the new one at work.
        const int requestsToA = m_server->count(MurkServerEvent::HandshakeRequest);

        manager.startTunnel({HostA}, 1194, NoCredentials, false);
        expected << "deleted";
        // Exactly one more entry: the replaced tunnel counts as deleted, with no "failed" or
        // "stopped" beside it.
        QCOMPARE(signalLog.names, expected);
        QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
        QVERIFY(logged(StoppingLine));
        QVERIFY(logged(QStringLiteral("Start Murk Tunnel - called. Waiting for previous tunnel to finish.")));
        // This one is the old tunnel. The second start line appears only after the old object is
        // removed.
        QCOMPARE(tunnelsCreated(), 1);

        expected << "started";
        QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, expected, 5000);
        QCOMPARE(tunnelsCreated(), 2);
        const int removed = loggedAt(RemovedAfterFinish);
        QVERIFY(removed >= 0);
        // The log was not cleared since the first start, so the new tunnel is the second start
        // line.
        QVERIFY(nthTunnelStart(2) > removed);
        QVERIFY(m_server->count(MurkServerEvent::HandshakeRequest) > requestsToA);
        QVERIFY(roundTrip(manager.tunnelLocalPort(), "second tunnel"));
    }

    // The second delete before the tunnel has finished does nothing; once it has finished
    // the object is gone and nothing else happens.
    void twoDeletes()
    {
        startServer();
        MurkManager manager;
        SignalLog signalLog(&manager);
        startAndWait(manager, signalLog);

        // Reported at once and the state is idle, while the engine goes on ending in the
        // background until RemovedAfterFinish is logged.
        manager.deleteTunnel();
        QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));
        QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
        QVERIFY(logged(StoppingLine));

        manager.deleteTunnel();
        QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));
        QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
        // One line for two calls shows that the second delete did not begin another removal.
        QCOMPARE(LogCapture::messages().count(StoppingLine), 1);

        QTRY_VERIFY_WITH_TIMEOUT(logged(RemovedAfterFinish), 5000);
        QCOMPARE(manager.tunnelLocalPort(), quint16(0));
        QCOMPARE(tunnelsCreated(), 1);
        QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));

        // With the object and its record gone, a delete is silent and a reconnect finds nothing to
        // start.
        manager.deleteTunnel();
        manager.reconnectTunnel();
        QVERIFY(logged(NothingToReconnect));
        QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
        QCOMPARE(tunnelsCreated(), 1);
        QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));
    }

    // A failed handshake leaves state 3 with the finished object kept; the next delete,
    // start or reconnect removes it at once (no waiting) and a new tunnel starts right away.
    void handshakeFailure_data()
    {
        // The two ways to fail, a refusal and no answer at all, must lead to the same state; next
        // names the call that follows.
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("next");
        QTest::newRow("no answer, then delete") << false << "delete";
        QTest::newRow("refused, then delete") << true << "delete";
        QTest::newRow("no answer, then start") << false << "start";
        QTest::newRow("refused, then reconnect") << true << "reconnect";
    }
    void handshakeFailure()
    {
        QFETCH(bool, refused);
        QFETCH(QString, next);
        MurkProtocolServerConfig config;
        // Status 2 makes the server refuse. Otherwise INT_MAX sets the first answered request so
        // high that the tunnel gives up long before it.
        if (refused)
            config.handshakeStatus = 2;
        else
            config.answerFromRequest = INT_MAX;
        startServer(config);

        MurkManager manager;
        SignalLog signalLog(&manager);
        manager.startTunnel({HostA}, 1194, NoCredentials, false);
        QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList{"failed"}, 5000);
        QCOMPARE(manager.state(), AbstractTunnelManager::StoppedManagerState);
        QVERIFY(logged(QStringLiteral("Murk tunnel was stopped. Remove object with deleteTunnel")));
        // The manager holds on to the finished object until the next call, so its removal must not
        // be in the log yet.
        QVERIFY(!logged(RemovedAtOnce));
        QCOMPARE(tunnelsCreated(), 1);

        // The server accepts from now on.
        m_server->config().handshakeStatus = 1;
        // Takes back INT_MAX so that the first request is answered and the next tunnel can come
        // up.
        m_server->config().answerFromRequest = 1;
        if (next == QLatin1String("delete")) {
            manager.deleteTunnel();
            QCOMPARE(signalLog.names, QStringList({"failed", "deleted"}));
            QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
            QVERIFY(logged(RemovedAtOnce));
            // The engine had already ended, so there was no waiting phase to announce.
            QVERIFY(!logged(StoppingLine));
            manager.deleteTunnel();
            QCOMPARE(signalLog.names, QStringList({"failed", "deleted"}));
            return;
        }
        if (next == QLatin1String("start"))
            manager.startTunnel({HostA}, 1194, NoCredentials, false);
        else
            manager.reconnectTunnel();
        QCOMPARE(signalLog.names, QStringList({"failed", "deleted"}));
        QVERIFY(logged(RemovedAtOnce));
        QVERIFY(!logged(StoppingLine));
        // The second object is made inside the same call, unlike after a live tunnel, where it has
        // to wait for finished().
        QCOMPARE(tunnelsCreated(), 2);
        // A reconnect logs this line and a plain start does not, so the check works in both
        // directions.
        QCOMPARE(logged(QStringLiteral("Murk tunnel reconnect")), next == QLatin1String("reconnect"));
        QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"failed", "deleted", "started"}), 5000);
        QCOMPARE(manager.state(), AbstractTunnelManager::StartedManagerState);
    }

    // The VPN engine moves on to another server from the failure signal itself: that start
    // holds, and the old tunnel's end does not overwrite it.
    void startFromFailureSignal()
    {
        MurkProtocolServerConfig config;
        // Keeps the new tunnel in its handshake long enough for the zero timer to see the starting
        // state, yet stays under the 150 ms attempt timeout.
        config.answerDelayMs = 100;
        startServer(config);
        silenceServerB();
        MurkManager manager;
        SignalLog signalLog(&manager);
        // Starts as idle, which differs from the expected value, so the later wait cannot pass
        // before the timer has stored the real state.
        AbstractTunnelManager::ManagerState stateAfterSlot = AbstractTunnelManager::IdleManagerState;
        // Limits the move to one, as another failure would otherwise call startTunnel() again from
        // this slot.
        bool moved = false;
        // Connected after signalLog, and direct listeners run in the order they were connected. So
        // "failed" is noted before the nested start sends "deleted", which gives the order
        // expected below.
        connect(&manager, &AbstractTunnelManager::tunnelFailedToStart, this, [&] {
            if (moved)
                return;
            moved = true;
            manager.startTunnel({HostA}, 1194, NoCredentials, false);
            // Runs after every direct listener of the failure, the manager included.
            QTimer::singleShot(0, this, [&] { stateAfterSlot = manager.state(); });
        });
        manager.startTunnel({HostB}, 1194, NoCredentials, false);
        QTRY_VERIFY_WITH_TIMEOUT(signalLog.names.contains(QStringLiteral("failed")), 5000);
        // If the end of the failed tunnel were handled after the nested start and overwrote it,
        // the stopped state would be seen here.
        QTRY_COMPARE_WITH_TIMEOUT(stateAfterSlot, AbstractTunnelManager::StartingManagerState, 1000);
        QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"failed", "deleted", "started"}), 5000);
        QCOMPARE(manager.state(), AbstractTunnelManager::StartedManagerState);
    }

    // A tunnel that was up and then lost its server reports stopped, not failed.
    void lostTunnelReportsStopped()
    {
        startServer();
        MurkManager manager;
        SignalLog signalLog(&manager);
        startAndWait(manager, signalLog);
        // The server goes quiet after the tunnel is up. The loss is noticed after the 2 s set in
        // startServer(), which leaves ample room within the 10 s wait.
        m_server->config().echoReports = false;
        m_server->setAllSilent(true);
        QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, QStringList({"started", "stopped"}), 10000);
        QCOMPARE(manager.state(), AbstractTunnelManager::StoppedManagerState);
        manager.deleteTunnel();
        // The lost tunnel's engine has already ended, so the delete has nothing to wait for.
        QVERIFY(logged(RemovedAtOnce));
        QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
    }

    // The user aborts while a start or reconnect waits for the previous tunnel: nothing
    // starts when that tunnel finishes.
    void abortWhileRemoving_data()
    {
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("start, then delete") << false;
        QTest::newRow("reconnect, then delete") << true;
    }
    void abortWhileRemoving()
    {
        QFETCH(bool, reconnect);
        startServer();
        MurkManager manager;
        SignalLog signalLog(&manager);
        startAndWait(manager, signalLog);

        if (reconnect)
            manager.reconnectTunnel();
        else
            manager.startTunnel({HostA}, 1194, NoCredentials, false);
        // Start and reconnect look the same from here: the old tunnel is reported as deleted and
        // the new one is pending.
        QCOMPARE(signalLog.names, QStringList({"started", "deleted"}));
        QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);

        manager.deleteTunnel();
        // The second "deleted" belongs to the pending start that is called off. With nothing
        // pending any more, the next delete adds no signal.
        QCOMPARE(signalLog.names, QStringList({"started", "deleted", "deleted"}));
        QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
        manager.deleteTunnel();
        QCOMPARE(signalLog.names, QStringList({"started", "deleted", "deleted"}));

        // The pending tunnel would be made in the same step that removes the old object.
        QTRY_VERIFY_WITH_TIMEOUT(logged(RemovedAfterFinish), 5000);
        QCOMPARE(tunnelsCreated(), 1);
        QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
        QCOMPARE(manager.tunnelLocalPort(), quint16(0));
        // Gives a late signal the chance to arrive before the list is compared again.
        drainEvents();
        QCOMPARE(signalLog.names, QStringList({"started", "deleted", "deleted"}));

        // The abort dropped the record as well, so a reconnect cannot bring the cancelled tunnel
        // back.
        manager.reconnectTunnel();
        QVERIFY(logged(NothingToReconnect));
        QCOMPARE(tunnelsCreated(), 1);
    }

    // No server address: the start fails from the event loop, never inside the call, and
    // a delete before that calls the failure off.
    void emptyHostListFailsLater_data()
    {
        QTest::addColumn<bool>("tunnelBefore");
        QTest::addColumn<bool>("deleteAfter");
        QTest::newRow("idle manager") << false << false;
        QTest::newRow("idle manager, delete before the failure") << false << true;
        QTest::newRow("tunnel up before") << true << false;
        QTest::newRow("tunnel up before, delete before the failure") << true << true;
    }
    void emptyHostListFailsLater()
    {
        QFETCH(bool, tunnelBefore);
        QFETCH(bool, deleteAfter);
        startServer();
        MurkManager manager;
        SignalLog signalLog(&manager);
        QStringList expected;
        if (tunnelBefore) {
            startAndWait(manager, signalLog);
            // Here "deleted" comes from the start with the empty list, which removes the running
            // tunnel before it fails.
            expected << "started" << "deleted";
        }

        manager.startTunnel({}, 1194, NoCredentials, false);
        QCOMPARE(signalLog.names, expected);
        // The manager reports starting even though no tunnel can follow, so callers see the same
        // sequence as for a real start.
        QCOMPARE(manager.state(), AbstractTunnelManager::StartingManagerState);
        QVERIFY(LogCapture::contains(QStringLiteral("No Murk server address")));

        if (deleteAfter) {
            // Calling off the pending failure changes the state to idle but sends no signal, so
            // expected stays as it is.
            manager.deleteTunnel();
            QCOMPARE(manager.state(), AbstractTunnelManager::IdleManagerState);
        } else {
            expected << "failed";
            QTRY_COMPARE_WITH_TIMEOUT(signalLog.names, expected, 5000);
            QCOMPARE(manager.state(), AbstractTunnelManager::StoppedManagerState);
        }
        // The old tunnel is still ending on its own; waiting for it makes sure that its end adds
        // nothing to the list either.
        if (tunnelBefore)
            QTRY_VERIFY_WITH_TIMEOUT(logged(RemovedAfterFinish), 5000);
        // A failure that had not really been called off would fire during this wait.
        drainEvents();
        QCOMPARE(signalLog.names, expected);
        // The empty list made no tunnel object, so just the one from startAndWait() is counted.
        QCOMPARE(tunnelsCreated(), tunnelBefore ? 1 : 0);
        QCOMPARE(manager.state(), deleteAfter ? AbstractTunnelManager::IdleManagerState
                                              : AbstractTunnelManager::StoppedManagerState);
    }

    // The manager's end stops the engine and waits for it: the local port is free at once.
    void destroyingManagerStopsEngine_data()
    {
        QTest::addColumn<bool>("removing");
        QTest::newRow("tunnel up") << false;
        QTest::newRow("tunnel being removed") << true;
    }
    void destroyingManagerStopsEngine()
    {
        QFETCH(bool, removing);
        startServer();
        // On the heap so that the test decides when the destructor runs.
        auto *manager = new MurkManager;
        SignalLog signalLog(manager);
        startAndWait(*manager, signalLog);
        // Read before deleteTunnel(), after which the manager no longer has to report this port.
        const quint16 port = manager->tunnelLocalPort();
        // In this row the destructor meets a tunnel that has been told to stop but may still be
        // ending.
        if (removing)
            manager->deleteTunnel();
        delete manager;

        // Binding is tried once, without a retry. It works only if the engine's socket was closed
        // before delete returned, which shows that the destructor waited.
        QUdpSocket socket;
        QVERIFY2(socket.bind(QHostAddress(QHostAddress::LocalHost), port), qPrintable(socket.errorString()));
    }
};

QTEST_GUILESS_MAIN(TestMurkManager)
#include "tst_murkmanager.moc"
