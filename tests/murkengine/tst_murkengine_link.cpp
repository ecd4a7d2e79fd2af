// The tunnel end to end against the protocol's test server on loopback, with shortened
// timings: handshake, failure, keep-alive, hops, data both ways and the fault cases.
#include "murk/murkengine.h"
#include "murk/murktunnel.h"
#include "murk/wire.h"
#include "murkprotocolserver.h"

#include <QMutex>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

using namespace QMurk;
using namespace MurkTest;

namespace {

const QHostAddress ServerA(QStringLiteral("127.0.0.31"));
const QHostAddress ServerB(QStringLiteral("127.0.0.32"));
const QHostAddress Foreign(QStringLiteral("127.0.0.39"));

// Everything the engine logs, collected from its thread.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log.append(text);
    }
    if (g_previous)
        g_previous(type, context, text);
}

QStringList logged()
{
    QMutexLocker lock(&g_logMutex);
    return g_log;
}

// The local client (OpenVPN's place): one UDP socket on loopback.
struct LocalClient
{
    QUdpSocket socket;
    QList<QByteArray> received;
    quint16 tunnelPort = 0;

    explicit LocalClient(quint16 port) : tunnelPort(port)
    {
        socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams())
                received.append(socket.receiveDatagram().data());
        });
    }
    void send(const QByteArray &d) { socket.writeDatagram(d, QHostAddress::LocalHost, tunnelPort); }
    // Sends until the echo comes back (packets may be lost while a link changes).
    bool roundTrip(MurkProtocolServer &server, const QByteArray &d, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            send(d);
            if (server.waitUntil([&] { return received.contains(d); }, 100))
                return true;
        }
        return false;
    }
};

MurkTunnelInfo tunnelInfo(const QStringList &servers, int mode, bool hop, bool hopIpOnly = true)
{
    MurkTunnelInfo i;
    i.servers = servers;
    i.serverPort = 1194;
    i.requestPacketSize = 1400;
    i.hopEnabled = hop;
    i.transportMode = mode;
    i.hopIpOnly = hopIpOnly;
    return i;
}

struct Timings
{
    int handshake = 150;
    int attempts = 5;
    int lost = 400;
    int hop = 60 * 60 * 1000;
    int report = 50;
};

} // namespace

class TestMurkLink : public QObject
{
    Q_OBJECT

    std::unique_ptr<MurkProtocolServer> server;
    quint16 base = 0;

    // One server on ServerA (and ServerB when asked) at a block of ports, UDP and TCP;
    // the tunnels use its first port as the fixed port and the rest as the hop range.
    void startServer(const MurkProtocolServerConfig &config, bool second = false, int ports = 3)
    {
        server = std::make_unique<MurkProtocolServer>(config);
        QString error;
        base = server->listenBlock(ServerA, ports, true, true, &error);
        QVERIFY2(base != 0, qPrintable(error));
        if (second)
            QVERIFY2(server->listen(ServerB, base, quint16(base + ports - 1), true, true, &error), qPrintable(error));
    }

    void useTimings(const Timings &t, int ports = 3)
    {
        MurkTunnelTestSettings s;
        s.handshakeTimeoutMs = t.handshake;
        s.handshakeAttempts = t.attempts;
        s.connectionLostTimeoutMs = t.lost;
        s.hopIntervalMs = t.hop;
        s.reportIntervalMs = t.report;
        s.udpPort = s.tcpPort = base;
        s.udpHopFirstPort = s.tcpHopFirstPort = base + 1;
        s.udpHopLastPort = s.tcpHopLastPort = base + ports - 1;
        setMurkTunnelTestSettings(s);
    }

    static void stopAndWait(MurkTunnel *t)
    {
        if (t->tunnelState() == MurkTunnel::FinishedTunnelState)
            return;
        QSignalSpy finished(t, &MurkTunnel::finished);
        t->stop();
        QVERIFY(finished.wait(5000));
    }

private slots:
    void initTestCase() { g_previous = qInstallMessageHandler(collect); }
    void cleanupTestCase() { qInstallMessageHandler(g_previous); }
    void init()
    {
        QMutexLocker lock(&g_logMutex);
        g_log.clear();
    }
    void cleanup()
    {
        server.reset();
        resetMurkTunnelTestSettings();
        // The session token never reaches the log.
        for (const QString &line : logged())
            QVERIFY2(!line.contains(QLatin1String("server-session-token")), qPrintable(line));
    }

    void handshakeEstablishes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("firstTcp");
        QTest::newRow("udp") << 0 << false;
        QTest::newRow("tcp") << 1 << true;
        QTest::newRow("hybrid starts with tcp") << 2 << true;
    }
    void handshakeEstablishes()
    {
        QFETCH(int, mode);
        QFETCH(bool, firstTcp);
        startServer({});
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, mode, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        QCOMPARE(tunnel.tunnelState(), MurkTunnel::EstablishedTunnelState);
        QVERIFY(tunnel.localTunnelPort() != 0);

        // Two parallel requests, each a version-2 request for 1400-byte packets that
        // forbids fragmentation, over the attempt's transport.
        QVERIFY(server->waitFor(MurkServerEvent::HandshakeRequest, 2, 2000));
        for (const MurkServerEvent &e : server->eventsOf(MurkServerEvent::HandshakeRequest).mid(0, 2)) {
            QCOMPARE(e.tcp, firstTcp);
            QCOMPARE(e.payload.size(), 12);
            const auto *p = reinterpret_cast<const uint8_t *>(e.payload.constData());
            QCOMPARE(Wire::getU32Le(p), 2u);
            QCOMPARE(Wire::getU32Le(p + 4), 1400u);
            QCOMPARE(Wire::getU32Le(p + 8), 1u);
        }
        // Keep-alive: reports arrive and are echoed, so the link stays up past the lost timeout.
        QVERIFY(server->waitFor(MurkServerEvent::Report, 12, 5000));
        QCOMPARE(tunnel.tunnelState(), MurkTunnel::EstablishedTunnelState);
        // Both slots were answered; the second answer changed nothing.
        QCOMPARE(established.count(), 1);

        LocalClient client(tunnel.localTunnelPort());
        QVERIFY(client.roundTrip(*server, "hello through the tunnel", 3000));
        QCOMPARE(server->clientIsTcp(), firstTcp);
        stopAndWait(&tunnel);
        QCOMPARE(tunnel.tunnelError(), MurkTunnel::NoTunnelError);
        QVERIFY(logged().contains(QStringLiteral("connection established\n")));
    }

    void fragmentAllowedOverUdpOnly()
    {
        startServer({});
        useTimings({});
        MurkTunnelInfo info = tunnelInfo({ServerA.toString()}, 0, false);
        info.fragment = true;
        MurkTunnel tunnel(info);
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        QCOMPARE(server->eventsOf(MurkServerEvent::HandshakeRequest).first().payload.size(), 8);
        stopAndWait(&tunnel);
    }

    // With no answer every attempt goes out on two slots, then the tunnel fails; hybrid
    // attempts alternate TCP, UDP, TCP, ...
    void handshakeFailsAfterAllAttempts_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<quint32>("status");
        QTest::newRow("udp, silent") << 0 << 1u;
        QTest::newRow("tcp, silent") << 1 << 1u;
        QTest::newRow("hybrid, silent") << 2 << 1u;
        QTest::newRow("udp, refusing status") << 0 << 2u;
    }
    void handshakeFailsAfterAllAttempts()
    {
        QFETCH(int, mode);
        QFETCH(quint32, status);
        MurkProtocolServerConfig config;
        config.handshakeStatus = status;
        if (status == 1)
            config.answerFromRequest = INT_MAX;
        startServer(config);
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, mode, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QSignalSpy finished(&tunnel, &MurkTunnel::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(established.count(), 0);
        QCOMPARE(tunnel.tunnelError(), MurkTunnel::HandshakeFailedTunnelError);
        QCOMPARE(tunnel.tunnelState(), MurkTunnel::FinishedTunnelState);
        QVERIFY(logged().contains(QStringLiteral("failed to establish connection, exiting\n")));

        // TCP requests may still be in flight at the end; UDP ones all arrive.
        QVERIFY(server->waitUntil([&] { return server->count(MurkServerEvent::HandshakeRequest) >= (mode == 0 ? 12 : 10); }, 2000));
        const auto requests = server->eventsOf(MurkServerEvent::HandshakeRequest);
        QVERIFY(requests.size() <= 12);
        if (mode == 2) {
            // Order by attempt: both requests of attempt n share its transport.
            int tcp = 0;
            for (const auto &e : requests)
                tcp += e.tcp;
            QVERIFY(tcp >= 4 && tcp <= 6);
            QVERIFY(requests.first().tcp);
        } else {
            for (const auto &e : requests)
                QCOMPARE(e.tcp, mode == 1);
        }
    }

    void answerOnLaterAttemptEstablishes()
    {
        MurkProtocolServerConfig config;
        config.answerFromRequest = 7; // the fourth attempt
        startServer(config);
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        QCOMPARE(server->count(MurkServerEvent::HandshakeRequest), 8);
        stopAndWait(&tunnel);
    }

    // An answer later than the attempt's time-out finds its socket closed; the next
    // attempt's answer, just as late, is too late as well until the attempts run out.
    void lateAnswersFail()
    {
        MurkProtocolServerConfig config;
        config.answerDelayMs = 400;
        startServer(config);
        Timings t;
        t.attempts = 2;
        useTimings(t);
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, false));
        QSignalSpy finished(&tunnel, &MurkTunnel::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(tunnel.tunnelError(), MurkTunnel::HandshakeFailedTunnelError);
    }

    // The client's reports: no generations known yet; the server's reports come back as
    // echoes of their time field.
    void reportsAndEchoes()
    {
        MurkProtocolServerConfig config;
        config.reportIntervalMs = 40;
        startServer(config);
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        QVERIFY(server->waitFor(MurkServerEvent::Echo, 3, 3000));
        for (const auto &e : server->eventsOf(MurkServerEvent::Echo)) {
            QCOMPARE(e.payload.size(), 8);
            QVERIFY(server->reportTimesSent().contains(Wire::getU64Le(reinterpret_cast<const uint8_t *>(e.payload.constData()))));
        }
        const auto report = server->eventsOf(MurkServerEvent::Report).first().payload;
        const auto *p = reinterpret_cast<const uint8_t *>(report.constData());
        QCOMPARE(Wire::getU32Le(p), 0u);
        QCOMPARE(Wire::getU32Le(p + 4), 0u);
        QCOMPARE(int32_t(Wire::getU32Le(p + 8)), -1);
        stopAndWait(&tunnel);
    }

    // A report that arrives during the first handshake has no link to be echoed on.
    void reportBeforeHandshakeAnswerIsHarmless()
    {
        MurkProtocolServerConfig config;
        config.reportBeforeAnswer = true;
        startServer(config);
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 2, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        LocalClient client(tunnel.localTunnelPort());
        QVERIFY(client.roundTrip(*server, "after an early report", 3000));
        stopAndWait(&tunnel);
    }

    void lostConnectionWithoutHopEnds_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("udp") << 0;
        QTest::newRow("tcp") << 1;
    }
    void lostConnectionWithoutHopEnds()
    {
        QFETCH(int, mode);
        startServer({});
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, mode, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QSignalSpy finished(&tunnel, &MurkTunnel::finished);
        QVERIFY(established.wait(5000));
        server->setAllSilent(true);
        QVERIFY(finished.wait(5000));
        QCOMPARE(tunnel.tunnelError(), MurkTunnel::ConnectionLostTunnelError);
        QCOMPARE(tunnel.tunnelState(), MurkTunnel::FinishedTunnelState);
        QVERIFY(logged().contains(QStringLiteral("connection lost, exiting since hop is disabled\n")));
    }

    // With hopping on, a dead server makes the engine hop to the other one, with the
    // session token, and data flows again; the tunnel reports nothing about it.
    void lostConnectionHops_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("closeConnection");
        QTest::newRow("udp") << 0 << false;
        QTest::newRow("tcp") << 1 << false;
        QTest::newRow("tcp, connection closed by the server") << 1 << true;
        QTest::newRow("hybrid") << 2 << false;
    }
    void lostConnectionHops()
    {
        QFETCH(int, mode);
        QFETCH(bool, closeConnection);
        startServer({}, true);
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString(), ServerB.toString()}, mode, true, true));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QSignalSpy finished(&tunnel, &MurkTunnel::finished);
        QVERIFY(established.wait(5000));
        LocalClient client(tunnel.localTunnelPort());
        QVERIFY(client.roundTrip(*server, "before the hop", 3000));

        const QHostAddress dead = server->clientListenAddress();
        server->setSilent(dead, base, true);
        if (closeConnection)
            server->closeTcpConnections();
        QVERIFY(server->waitFor(MurkServerEvent::HopRequest, 1, 5000));
        QCOMPARE(server->eventsOf(MurkServerEvent::HopRequest).first().payload, QByteArray("server-session-token"));
        // In hybrid mode the first hop after an establishment starts with UDP.
        const auto hops = server->eventsOf(MurkServerEvent::HopRequest, true);
        QCOMPARE(hops.first().tcp, mode == 1);
        QVERIFY(client.roundTrip(*server, "after the hop", 5000));
        QVERIFY(!server->clientListenAddress().isEqual(dead));
        QVERIFY(logged().contains(QStringLiteral("hopping because connection lost\n")));
        QVERIFY(logged().contains(QStringLiteral("connection established after hop\n")));
        QCOMPARE(established.count(), 1);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(tunnel.tunnelState(), MurkTunnel::EstablishedTunnelState);
        stopAndWait(&tunnel);
        QCOMPARE(tunnel.tunnelError(), MurkTunnel::NoTunnelError);
    }

    // The hop after a loss gets no answer at all: handshake failed.
    void unansweredHopAfterLossFails()
    {
        MurkProtocolServerConfig config;
        config.hopMode = MurkProtocolServerConfig::HopSilent;
        startServer(config);
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, true, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QSignalSpy finished(&tunnel, &MurkTunnel::finished);
        QVERIFY(established.wait(5000));
        server->setAllSilent(true);
        QVERIFY(finished.wait(10000));
        QCOMPARE(tunnel.tunnelError(), MurkTunnel::HandshakeFailedTunnelError);
    }

    // The regular hop moves the link to a new socket (and a port drawn from the host list)
    // while data keeps flowing.
    void regularHopMovesLink()
    {
        startServer({}, false, 4);
        Timings t;
        t.hop = 300;
        useTimings(t, 4);
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, true, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        QVERIFY(server->waitFor(MurkServerEvent::Report, 1, 2000));
        const quint16 before = server->eventsOf(MurkServerEvent::Report).first().peerPort;
        QVERIFY(server->waitFor(MurkServerEvent::HopRequest, 2, 5000));
        for (const auto &e : server->eventsOf(MurkServerEvent::HopRequest)) {
            QVERIFY(e.localPort >= base && e.localPort < base + 4);
            QVERIFY(e.peerPort != before);
            QCOMPARE(e.payload, QByteArray("server-session-token"));
        }
        QVERIFY(logged().contains(QStringLiteral("hopping because regular interval has expired\n")));
        QVERIFY(server->waitUntil([&] { return server->eventsOf(MurkServerEvent::Report).last().peerPort != before; }, 3000));
        LocalClient client(tunnel.localTunnelPort());
        QVERIFY(client.roundTrip(*server, "after a regular hop", 3000));
        QCOMPARE(server->eventsOf(MurkServerEvent::DataIn).last().peerPort, server->eventsOf(MurkServerEvent::Report).last().peerPort);
        QCOMPARE(established.count(), 1);
        stopAndWait(&tunnel);
    }

    // A regular hop that gets no usable answer leaves the link on its old endpoint: with
    // silence, and with the answer coming on the old socket (no slot owns it).
    void failedRegularHopKeepsLink_data()
    {
        QTest::addColumn<int>("hopMode");
        QTest::addColumn<bool>("mismatch");
        QTest::newRow("silent") << int(MurkProtocolServerConfig::HopSilent) << false;
        QTest::newRow("answer on old endpoint") << int(MurkProtocolServerConfig::HopAnswerOnOldEndpoint) << true;
    }
    void failedRegularHopKeepsLink()
    {
        QFETCH(int, hopMode);
        QFETCH(bool, mismatch);
        MurkProtocolServerConfig config;
        config.hopMode = MurkProtocolServerConfig::HopMode(hopMode);
        startServer(config, false, 4);
        Timings t;
        t.hop = 200;
        t.attempts = 1;
        t.handshake = 100;
        useTimings(t, 4);
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, true, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QSignalSpy finished(&tunnel, &MurkTunnel::finished);
        QVERIFY(established.wait(5000));
        QVERIFY(server->waitFor(MurkServerEvent::Report, 1, 2000));
        const quint16 peer = server->eventsOf(MurkServerEvent::Report).first().peerPort;
        // Both attempts of the hop, then its end.
        QVERIFY(server->waitFor(MurkServerEvent::HopRequest, 4, 5000));
        const int reports = server->count(MurkServerEvent::Report);
        QVERIFY(server->waitFor(MurkServerEvent::Report, reports + 10, 5000));
        LocalClient client(tunnel.localTunnelPort());
        QVERIFY(client.roundTrip(*server, "still on the old link", 3000));
        QCOMPARE(server->eventsOf(MurkServerEvent::DataIn).last().peerPort, peer);
        QCOMPARE(server->eventsOf(MurkServerEvent::Report).last().peerPort, peer);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(logged().contains(QStringLiteral("warning: hop socket mismatch\n")), mismatch);
        QVERIFY(!logged().contains(QStringLiteral("connection established after hop\n")));
        stopAndWait(&tunnel);
    }

    // Server-to-client loss repaired by the forward error correction; without repair rows
    // the same losses stay lost, so the repair is what delivers them.
    void dataBothWaysWithRepair_data()
    {
        QTest::addColumn<bool>("repair");
        QTest::newRow("repaired") << true;
        QTest::newRow("no repair rows") << false;
    }
    void dataBothWaysWithRepair()
    {
        QFETCH(bool, repair);
        MurkProtocolServerConfig config;
        config.generationSize = 10;
        config.flushMs = 50;
        config.dropSourceIndexes = {2, 5};
        if (repair)
            config.repairRows = {0, 1};
        startServer(config);
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        LocalClient client(tunnel.localTunnelPort());
        QVERIFY(client.roundTrip(*server, "warm-up", 3000));
        client.received.clear();

        QList<QByteArray> sent;
        for (int i = 0; i < 100; ++i) {
            QByteArray d = "datagram-" + QByteArray::number(i) + QByteArray(i * 13 % 700, char('a' + i % 26));
            sent.append(d);
            client.send(d);
            // Paced, so the local socket never overflows.
            if (i % 10 == 9)
                QVERIFY(server->waitUntil([&] { return server->count(MurkServerEvent::DataIn) >= i + 2; }, 3000));
        }
        QVERIFY(server->waitUntil([&] { return server->count(MurkServerEvent::DataIn) >= 101; }, 3000));
        QVERIFY(server->sourcesDropped() > 0);
        if (repair) {
            QVERIFY(server->waitUntil([&] { return client.received.size() >= 100; }, 5000));
            for (const QByteArray &d : sent)
                QCOMPARE(client.received.count(d), 1);
            QCOMPARE(client.received.size(), 100);
            // The reports now cover the generations received, repairs included.
            const int reports = server->count(MurkServerEvent::Report);
            QVERIFY(server->waitFor(MurkServerEvent::Report, reports + 2, 2000));
            const auto last = server->eventsOf(MurkServerEvent::Report).last().payload;
            const auto *p = reinterpret_cast<const uint8_t *>(last.constData());
            QVERIFY(Wire::getU32Le(p + 4) > Wire::getU32Le(p));
            QVERIFY(int32_t(Wire::getU32Le(p + 8)) > 0);
        } else {
            QVERIFY(server->waitUntil([&] { return client.received.size() >= int(100 - server->sourcesDropped()); }, 5000));
            QCOMPARE(quint64(client.received.size()), 100 - server->sourcesDropped());
        }
        stopAndWait(&tunnel);
    }

    // A data packet on the client's socket counts only when it comes from a server address.
    void foreignSourceIgnored_data()
    {
        QTest::addColumn<bool>("foreign");
        QTest::newRow("from the server") << false;
        QTest::newRow("from another loopback address") << true;
    }
    void foreignSourceIgnored()
    {
        QFETCH(bool, foreign);
        startServer({});
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        LocalClient client(tunnel.localTunnelPort());
        QVERIFY(client.roundTrip(*server, "warm-up", 3000));

        QByteArray payload = "injected";
        MurkDataTrailer trailer;
        trailer.generationId = 900;
        appendTrailer(payload, trailer);
        const QByteArray raw = server->packet(DataPacket, payload);
        QVERIFY(server->inject(raw, foreign ? Foreign : QHostAddress()));
        // A marker sent after it on the real path: once it is there, the injection has been handled.
        QVERIFY(client.roundTrip(*server, "marker", 3000));
        QCOMPARE(client.received.contains("injected"), !foreign);
        stopAndWait(&tunnel);
    }

    // Data from the server before the local client spoke has nowhere to go.
    void serverDataBeforeLocalClientDropped()
    {
        startServer({});
        useTimings({});
        MurkTunnel tunnel(tunnelInfo({ServerA.toString()}, 0, false));
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        QVERIFY(server->waitFor(MurkServerEvent::Report, 1, 2000));
        server->sendToClient("too early");
        const int reports = server->count(MurkServerEvent::Report);
        QVERIFY(server->waitFor(MurkServerEvent::Report, reports + 3, 2000));
        LocalClient client(tunnel.localTunnelPort());
        QVERIFY(client.roundTrip(*server, "first local datagram", 3000));
        QVERIFY(!client.received.contains("too early"));
        stopAndWait(&tunnel);
    }

    // A local port that another socket holds is a failed start, not a tunnel on a port
    // somebody else owns.
    void localPortInUseFails()
    {
        startServer({});
        useTimings({});
        // The holder allows address reuse, so only a bind that asks for reuse would share it.
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress(QHostAddress::LocalHost), 0, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
        MurkTunnelInfo info = tunnelInfo({ServerA.toString()}, 0, false);
        info.localTunnelPort = holder.localPort();
        MurkTunnel tunnel(info);
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QSignalSpy finished(&tunnel, &MurkTunnel::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(established.count(), 0);
        QCOMPARE(tunnel.tunnelError(), MurkTunnel::HandshakeFailedTunnelError);
        QCOMPARE(server->count(MurkServerEvent::HandshakeRequest), 0);
    }

    void requestedLocalPortIsUsed()
    {
        startServer({});
        useTimings({});
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const quint16 port = probe.localPort();
        probe.close();
        MurkTunnelInfo info = tunnelInfo({ServerA.toString()}, 0, false);
        info.localTunnelPort = port;
        MurkTunnel tunnel(info);
        QCOMPARE(tunnel.localTunnelPort(), port);
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QVERIFY(established.wait(5000));
        QCOMPARE(tunnel.localTunnelPort(), port);
        stopAndWait(&tunnel);
    }

    // The engine's request slots: clamped to 1..10, each to its own host and port.
    void parallelRequestsClamped_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("slotCount");
        QTest::newRow("0") << 0 << 1;
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("2") << 2 << 2;
        QTest::newRow("25") << 25 << 10;
    }
    void parallelRequestsClamped()
    {
        QFETCH(int, requested);
        QFETCH(int, slotCount);
        MurkProtocolServerConfig config;
        config.answerFromRequest = INT_MAX;
        startServer(config, true, 4);
        murk engine;
        engine.udp_remote_hosts = {{ServerA.toString(), base, base + 3}, {ServerB.toString(), base, base + 3}};
        engine.parallel_requests = requested;
        engine.handshake_attempts = 0;
        engine.handshake_timeout = 200;
        QSignalSpy refused(&engine, &murk::connection_refused);
        QSignalSpy finished(&engine, &QThread::finished);
        engine.start();
        QVERIFY(finished.wait(5000));
        QCOMPARE(refused.count(), 1);
        QVERIFY(server->waitFor(MurkServerEvent::HandshakeRequest, slotCount, 2000));
        const auto requests = server->eventsOf(MurkServerEvent::HandshakeRequest);
        QCOMPARE(requests.size(), slotCount);
        // Every slot has its own socket.
        QSet<quint16> sources;
        for (const auto &e : requests)
            sources.insert(e.peerPort);
        QCOMPARE(sources.size(), slotCount);
    }
};

QTEST_GUILESS_MAIN(TestMurkLink)
#include "tst_murkengine_link.moc"
