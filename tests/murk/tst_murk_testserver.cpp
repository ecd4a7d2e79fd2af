/*
 * Runs the murk test server over real UDP sockets on loopback, both as a separate program and
 * inside the test process. Datagrams written to the feed port come back to the client's socket as
 * packets, which the client opens and hands to the error-correcting receiver. Packet loss follows
 * from a seed, so one test repeats the server's encoding and dropping in process to work out
 * exactly what must arrive. The other tests cover the addresses it accepts, its limits, stopping
 * it from another thread and the dropper itself.
 */
#include "murk/fec.h"
#include "murkschedule.h"
#include "murkserver.h"
#include "murk/wire.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <thread>

#include "support/common/testsupport.h"

using namespace QMurk;

namespace {

// Counts milliseconds from its own construction, so it starts near 0 and does not follow changes
// to the wall clock.
class ElapsedClock : public MurkClock
{
public:
    ElapsedClock() { m_timer.start(); }
    uint64_t nowMs() const override { return uint64_t(m_timer.elapsed()); }

private:
    QElapsedTimer m_timer;
};

// The zero-padded number makes each payload distinct, and the tail varies its length. For i = 28
// the result is "000028" followed by 28 times 'c', 34 bytes in all.
QByteArray datagram(int i)
{
    QByteArray d = QByteArray::number(i).rightJustified(6, '0');
    d.append(QByteArray(i % 97, char('a' + i % 26)));
    return d;
}

// The client side over a real socket: unscramble, receiving rules, forward error correction.
struct Client
{
    // The receiver's callback copies each delivered datagram into out, because the pointer and
    // length form of QByteArray makes a deep copy. The lambdas capture this, so a Client has to
    // stay where it was built.
    Client()
        : receiver(&clock, [this](const uint8_t *p, size_t n) { out.append(QByteArray(reinterpret_cast<const char *>(p), int(n))); })
    {
        // Port 0 lets the system pick a free port; the tests read it back with localPort() and
        // pass it to the server.
        QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            // Drain the socket completely: QUdpSocket does not signal readyRead again while an
            // earlier datagram is still unread.
            while (socket.hasPendingDatagrams()) {
                // The buffer takes the full pending size first, since readDatagram discards
                // whatever does not fit.
                QByteArray packet(int(socket.pendingDatagramSize()), Qt::Uninitialized);
                QHostAddress from;
                socket.readDatagram(packet.data(), packet.size(), &from, &senderPort);
                // Counted before the packet is opened, so packets includes those that end up in
                // rejected.
                ++packets;
                MurkReceiveContext ctx;
                // No handshake takes place in these tests, so the context is marked established by
                // hand.
                ctx.established = true;
                MurkPacketView view;
                if (!openPacket(reinterpret_cast<uint8_t *>(packet.data()), size_t(packet.size()), MurkTransport::Udp, ctx, &view)
                    || view.type != DataPacket) {
                    ++rejected;
                    continue;
                }
                receiver.receive(view.payload, view.payloadLength);
            }
        });
    }
    // Declared before receiver, which holds its address: members are built in this order and
    // destroyed in reverse, so the clock outlives the receiver.
    ElapsedClock clock;
    QUdpSocket socket;
    QList<QByteArray> out;
    int packets = 0;
    int rejected = 0;
    quint16 senderPort = 0;
    MurkFecReceiver receiver;
};

QString serverProgram()
{
    return VeltoTest::binDir() + QStringLiteral("/murkserver");
}

// Starts the program; returns its feed port (0 on failure) and sets the tunnel port.
quint16 startServer(QProcess &process, const QStringList &args, quint16 *tunnelPort = nullptr)
{
    process.start(serverProgram(), args);
    // Without waiting for output, readLine() could come back empty. Each wait allows five seconds.
    if (!process.waitForStarted(5000) || !process.waitForReadyRead(5000))
        return 0;
    const QList<QByteArray> words = process.readLine().trimmed().split(' ');
    // The first line must read like "port 40001 feed 40002", which gives four words and a return
    // value of 40002. On any other shape tunnelPort is left untouched.
    if (words.size() != 4 || words[0] != "port" || words[2] != "feed")
        return 0;
    if (tunnelPort)
        *tunnelPort = quint16(words[1].toUInt());
    return quint16(words[3].toUInt());
}

} // namespace

class TestMurkTestServer : public QObject
{
    Q_OBJECT

private slots:
    void lossyGenerationsOverLoopback();
    void refusesAddressesOutsideLoopback_data();
    void refusesAddressesOutsideLoopback();
    void endsAtItsPacketLimit();
    void endsAtItsTimeLimit();
    void inProcessServerStopsFromAnotherThread();
    void dropperIsReproducible();
};

void TestMurkTestServer::lossyGenerationsOverLoopback()
{
    // The client comes first because its port is one of the server's arguments.
    Client client;
    QProcess server;
    // A long flush interval makes generations depend on the count alone, so the run can be
    // replayed in process packet for packet.
    quint16 tunnelPort = 0;
    // Generation size, rows, loss rate and seed must match the encodeStream() and setBernoulli()
    // calls below, or the replay predicts a different run.
    const quint16 port = startServer(server, {QStringLiteral("--client-port"), QString::number(client.socket.localPort()),
                                              QStringLiteral("--generation-size"), QStringLiteral("10"),
                                              QStringLiteral("--flush-ms"), QStringLiteral("60000"),
                                              QStringLiteral("--rows"), QStringLiteral("0,1,2"),
                                              QStringLiteral("--loss"), QStringLiteral("0.2"),
                                              QStringLiteral("--loss-seed"), QStringLiteral("11"),
                                              QStringLiteral("--max-seconds"), QStringLiteral("30")},
                                     &tunnelPort);
    QVERIFY2(port != 0, server.readAllStandardError().constData());

    QVector<QByteArray> sent;
    QUdpSocket feeder;
    for (int i = 0; i < 100; ++i) {
        sent.append(datagram(i));
        feeder.writeDatagram(sent.last(), QHostAddress::LocalHost, port);
    }

    // 100 datagrams in generations of 10, each with 3 repair rows, give 130 packets before loss.
    const QVector<MurkTest::MurkServerPacket> replay = MurkTest::encodeStream(sent, 10, {0, 1, 2});
    MurkTest::MurkDropper dropper;
    dropper.setBernoulli(0.2, 11);
    int arriving = 0;
    std::map<uint32_t, std::pair<int, int>> perGeneration; // sources, all packets
    for (const MurkTest::MurkServerPacket &p : replay) {
        // One dropper sees every packet once and in sending order, as its decisions depend on the
        // packets that came before.
        if (dropper.drop(p))
            continue;
        ++arriving;
        auto &g = perGeneration[p.trailer.generationId];
        // The comparison adds 1 for a source packet and 0 for a repair packet.
        g.first += p.kind == MurkTest::MurkServerPacket::Source;
        g.second += 1;
    }
    int expected = 0;
    for (const auto &g : perGeneration)
        expected += g.second.second >= 10 ? 10 : g.second.first;

    // The wait runs the event loop, which is what lets the client's readyRead handler work. It
    // runs on this thread, so the counters need no lock.
    QTRY_COMPARE_WITH_TIMEOUT(client.packets, arriving, 10000);
    QCOMPARE(client.rejected, 0);
    QCOMPARE(client.senderPort, tunnelPort);
    QCOMPARE(client.out.size(), expected);
    // Depends on the seed: the run needs at least one lost source in a generation that can still
    // be restored.
    QVERIFY(client.receiver.stats().recovered > 0);
    for (const QByteArray &d : client.out)
        QVERIFY(sent.contains(d));

    // What the client sends to the tunnel port is counted, not carried.
    client.socket.writeDatagram("from the client", QHostAddress::LocalHost, tunnelPort);
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
    QCOMPARE(server.exitCode(), 0);
    // startServer() has already consumed the line with the ports, so what is left begins with the
    // summary.
    const QByteArray summary = server.readAllStandardOutput();
    QVERIFY2(summary.startsWith("in 100 tunnel "), summary.constData());
}

void TestMurkTestServer::refusesAddressesOutsideLoopback_data()
{
    QTest::addColumn<QByteArray>("bind");
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("loopback") << QByteArray("127.0.0.1") << QByteArray("127.0.0.1") << true;
    // IPv4 loopback is a whole block of addresses, not a single one.
    QTest::newRow("other loopback address") << QByteArray("127.0.0.2") << QByteArray("127.0.0.1") << true;
    QTest::newRow("ipv6 loopback") << QByteArray("::1") << QByteArray("::1") << true;
    QTest::newRow("any address") << QByteArray("0.0.0.0") << QByteArray("127.0.0.1") << false;
    QTest::newRow("private address") << QByteArray("10.1.2.3") << QByteArray("127.0.0.1") << false;
    QTest::newRow("client outside loopback") << QByteArray("127.0.0.1") << QByteArray("192.0.2.1") << false;
    QTest::newRow("ipv6 any") << QByteArray("::") << QByteArray("::1") << false;
    // Only literal addresses are accepted, so even this host name is refused.
    QTest::newRow("not an address") << QByteArray("localhost") << QByteArray("127.0.0.1") << false;
}

void TestMurkTestServer::refusesAddressesOutsideLoopback()
{
    QFETCH(QByteArray, bind);
    QFETCH(QByteArray, client);
    QFETCH(bool, accepted);
    MurkTest::MurkTestServerConfig c;
    c.bindAddress = bind;
    c.clientAddress = client;
    // run() is not called here, so nothing is sent to this port.
    c.clientPort = 9;
    MurkTest::MurkTestServer server(c);
    QString error;
    QCOMPARE(server.bind(&error), accepted);
    if (accepted) {
        QVERIFY(server.port() != 0);
        // Feeding and tunnel traffic use separate sockets, so the two ports have to differ.
        QVERIFY(server.feedPort() != 0 && server.feedPort() != server.port());
    }
    else
        QVERIFY(error.contains(QLatin1String("loopback")));
}

void TestMurkTestServer::endsAtItsPacketLimit()
{
    Client client;
    QProcess server;
    // The limit of 6 counts both directions. With generation size 1 each datagram leaves at once
    // as one packet, so the third one reaches the limit. The 60 seconds lie beyond the wait below,
    // so the time limit cannot be what ends the program.
    const quint16 port = startServer(server, {QStringLiteral("--client-port"), QString::number(client.socket.localPort()),
                                              QStringLiteral("--generation-size"), QStringLiteral("1"),
                                              QStringLiteral("--max-packets"), QStringLiteral("6"),
                                              QStringLiteral("--max-seconds"), QStringLiteral("60")});
    QVERIFY(port != 0);
    QUdpSocket feeder;
    for (int i = 0; i < 10; ++i)
        feeder.writeDatagram(datagram(i), QHostAddress::LocalHost, port);
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
    // Waiting for the process did not run the client's handler; the packets sat in the socket
    // until this event loop.
    QTRY_COMPARE(client.packets, 3); // three in, three out
}

void TestMurkTestServer::endsAtItsTimeLimit()
{
    QProcess server;
    QElapsedTimer timer;
    timer.start();
    // No datagram is fed, so only the time limit can end the program.
    QVERIFY(startServer(server, {QStringLiteral("--client-port"), QStringLiteral("9"), QStringLiteral("--max-seconds"),
                                 QStringLiteral("1")}) != 0);
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
    QVERIFY(timer.elapsed() >= 900);
}

void TestMurkTestServer::inProcessServerStopsFromAnotherThread()
{
    Client client;
    MurkTest::MurkTestServerConfig c;
    c.clientPort = client.socket.localPort();
    c.generationSize = 4;
    c.flushMs = 1;
    c.repairRows = {0};
    // One repair row, so a flushed generation with one datagram gives two packets.
    c.maxRunMs = 60000;
    MurkTest::MurkTestServer server(c);
    // Bound before the thread starts, so that feedPort() is already known here.
    QVERIFY(server.bind(nullptr));
    std::thread loop([&server] { server.run(); });
    QUdpSocket feeder;
    feeder.writeDatagram("one", QHostAddress::LocalHost, server.feedPort());
    // A single datagram leaves by the flush timer, with its repair row.
    QTRY_COMPARE(client.packets, 2);
    QCOMPARE(client.out, QList<QByteArray>() << QByteArray("one"));
    server.stop();
    // The counters are read only after the join, when run() can no longer change them.
    loop.join();
    QCOMPARE(server.datagramsIn(), 1u);
    QCOMPARE(server.packetsSent(), 2u);
}

void TestMurkTestServer::dropperIsReproducible()
{
    // Six generations of 50 sources and 2 repair packets make 312 packets.
    const QVector<MurkTest::MurkServerPacket> packets = MurkTest::encodeStream(QVector<QByteArray>(300, "x"), 50, {0, 1});
    // Each call builds a new dropper, so no random state carries over between patterns.
    auto pattern = [&packets](auto configure) {
        MurkTest::MurkDropper d;
        configure(d);
        QVector<bool> out;
        for (const auto &p : packets)
            out.append(d.drop(p));
        return out;
    };
    const auto bernoulli = [](MurkTest::MurkDropper &d) { d.setBernoulli(0.3, 5); };
    QCOMPARE(pattern(bernoulli), pattern(bernoulli));
    QVERIFY(pattern(bernoulli) != pattern([](MurkTest::MurkDropper &d) { d.setBernoulli(0.3, 6); }));
    const QVector<bool> b = pattern(bernoulli);
    const int dropped = int(std::count(b.begin(), b.end(), true));
    // About 94 drops are expected; the bounds leave wide room around that.
    QVERIFY(dropped > 60 && dropped < 130); // 304 packets at 30%

    const QVector<bool> bursts = pattern([](MurkTest::MurkDropper &d) { d.setBursts(0.02, 4, 4, 9); });
    // The header has no increment: the body moves i by one packet, or past a whole run of drops.
    for (int i = 0; i < bursts.size();) {
        if (!bursts[i]) {
            ++i;
            continue;
        }
        int run = 0;
        while (i < bursts.size() && bursts[i]) {
            ++run;
            ++i;
        }
        // Two bursts of 4 may touch and form a run of 8, hence the modulo. The end of the stream
        // may cut the last one short.
        QVERIFY2(run % 4 == 0 || i == bursts.size(), "bursts have the configured length");
    }

    const QVector<bool> listed = pattern([](MurkTest::MurkDropper &d) {
        d.dropSequences({0, 7});
        // Sources have indexes 0 to 49, so index 50 in generation 1 is its first repair row.
        d.dropPackets({qMakePair(quint32(1), quint8(50))});
    });
    QVector<int> at;
    for (int i = 0; i < listed.size(); ++i)
        if (listed[i])
            at.append(i);
    QCOMPARE(at, QVector<int>({0, 7, 52 + 50})); // generation 1's row 0 follows 52 packets of generation 0
}

// Sockets and the QTRY waits need the QCoreApplication this macro creates.
QTEST_GUILESS_MAIN(TestMurkTestServer)
#include "tst_murk_testserver.moc"
