/*
 * Runs an SSH tunnel from a local port through a running sshd to an echo server, and checks its
 * states, signals, log texts and relayed bytes. A tunnel starts by itself once constructed, so
 * each test attaches a TunnelWatch straight after and then lets the event loop run until the
 * tunnel is established or finished. Plain TCP sockets play the local clients and connect to the
 * port the tunnel reports. The sshd and the echo server are shared by the tests, except that the
 * one killing its server starts another.
 */
#include "support/common/testsupport.h"
#include "support/sshd/echoserver.h"
#include "support/sshd/sshdserver.h"

#include "engine/sshtunnel.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using QVelto::SshTunnel;
using QVelto::SshTunnelInfo;

namespace {

// Records what a tunnel says and reports.
struct TunnelWatch
{
    // To be built right after the tunnel, before the event loop runs, so that no later report is
    // missed. Messages are kept in order of arrival, which the checks on the first two and on the
    // last one rely on.
    explicit TunnelWatch(SshTunnel *t)
        : established(t, &SshTunnel::established)
        , finished(t, &SshTunnel::finished)
        , localConnected(t, &SshTunnel::localConnected)
    {
        QObject::connect(t, &SshTunnel::loggedMessage, [this](const QString &m) { messages << m; });
    }
    QSignalSpy established;
    QSignalSpy finished;
    QSignalSpy localConnected;
    QStringList messages;
};

// Repeatable pseudo-random bytes: the same size and seed give the same data, and another seed
// gives another stream, so mixed-up or shifted data shows. The arithmetic is unsigned and wraps at
// 32 bits by intent; seed 1 starts from 2654435762. The top byte is taken because the low bits of
// such a generator repeat after short periods.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    return data;
}

} // namespace

class TestSshTunnel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void comesUpAndRelaysBothWays();
    void severalLocalConnectionsAtOnce();
    void localClientClosingDropsItsConnection();
    void failsToStart_data();
    void failsToStart();
    void busyLocalPortReportsFinished();
    void stopReportsFinishedOnce();
    void serverKilledReportsFinishedOnce();
    void slowReaderStaysWithinBackPressureBound();

private:
    SshTunnelInfo info() const;

    VeltoTest::SshdServer m_sshd;
    VeltoTest::EchoServer m_echo;
    QTemporaryDir m_scratch;
};

void TestSshTunnel::initTestCase()
{
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/sshd");
    QVERIFY2(m_sshd.start(), qPrintable(m_sshd.errorString()));
    QVERIFY(m_echo.start());
}

void TestSshTunnel::cleanupTestCase()
{
    m_sshd.stop();
    m_echo.stop();
}

// Describes a tunnel through the shared server to the shared echo server, so it is meant for use
// after initTestCase(). Tests change single fields of the result to provoke an error.
SshTunnelInfo TestSshTunnel::info() const
{
    SshTunnelInfo i;
    i.host = QStringLiteral("127.0.0.1");
    i.port = m_sshd.port();
    i.userName = m_sshd.userName();
    i.privateKeyPath = m_sshd.userKeyPath();
    // 0 lets the system choose a free port; tests read it back with localTunnelPort().
    i.localPort = 0;
    // Seen from the server's end of the tunnel. The sshd runs on this machine, so its loopback
    // address is also the one where the echo server listens.
    i.remoteHost = i.host;
    i.remotePort = m_echo.port();
    return i;
}

void TestSshTunnel::comesUpAndRelaysBothWays()
{
    SshTunnel tunnel(info(), 10);
    TunnelWatch watch(&tunnel);
    // The event loop has not run yet, so the tunnel is still starting, and its port reads as 0
    // until it listens.
    QCOMPARE(tunnel.tunnelState(), SshTunnel::StartingTunnelState);
    QCOMPARE(tunnel.localTunnelPort(), quint16(0));
    QVERIFY(watch.established.wait(10000));
    QCOMPARE(tunnel.tunnelState(), SshTunnel::EstablishedTunnelState);
    QVERIFY(tunnel.localTunnelPort() != 0);
    // The texts are compared letter by letter, trailing space and spelling included, so rewording
    // them in the tunnel breaks this test.
    QCOMPARE(watch.messages.mid(0, 2),
             QStringList({"SSH connection established. ", "Local port is openned. Waiting for local connection..."}));

    // Written at once, before the channel is ready: delivered once it is.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tunnel.localTunnelPort());
    // 3 MiB is far more than one read returns, so order and completeness across many pieces are
    // tested.
    const QByteArray payload = pattern(3 * 1024 * 1024, 1);
    client.write(payload);
    QByteArray echoed;
    QTRY_VERIFY_WITH_TIMEOUT((echoed += client.readAll()).size() >= payload.size(), 20000);
    QVERIFY(echoed == payload);
    QCOMPARE(watch.localConnected.count(), 1);
    QCOMPARE(tunnel.localConnectionCount(), 1);
    QVERIFY(watch.messages.contains("Tunnel established between local and remote hosts."));
    QCOMPARE(watch.finished.count(), 0);
}

void TestSshTunnel::severalLocalConnectionsAtOnce()
{
    SshTunnel tunnel(info(), 10);
    TunnelWatch watch(&tunnel);
    QVERIFY(watch.established.wait(10000));

    constexpr int Clients = 4;
    // Held by pointer because a QTcpSocket can be neither copied nor moved into a vector.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QVector<QByteArray> sent(Clients), got(Clients);
    for (int i = 0; i < Clients; ++i) {
        clients.emplace_back(new QTcpSocket);
        clients.back()->connectToHost(QHostAddress::LocalHost, tunnel.localTunnelPort());
        // Size and seed both depend on i: client 2 sends 262146 bytes with seed 12. A stream
        // delivered to the wrong client therefore differs in content.
        sent[i] = pattern(256 * 1024 + i, 10 + i);
        clients.back()->write(sent[i]);
    }
    // One polling round: reads from every client before judging, also when an earlier one is
    // incomplete, so no client is left undrained while another lags behind.
    auto allEchoed = [&] {
        bool done = true;
        for (int i = 0; i < Clients; ++i) {
            got[i] += clients[i]->readAll();
            done = done && got[i].size() >= sent[i].size();
        }
        return done;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allEchoed(), 20000);
    for (int i = 0; i < Clients; ++i)
        QVERIFY2(got[i] == sent[i], qPrintable(QStringLiteral("client %1 got another stream").arg(i)));
    QCOMPARE(watch.localConnected.count(), Clients);
    QCOMPARE(tunnel.localConnectionCount(), Clients);

    // Closing one leaves the others working.
    clients[0]->close();
    // The tunnel learns of the close through the event loop, so its count drops a little later.
    QTRY_COMPARE_WITH_TIMEOUT(tunnel.localConnectionCount(), Clients - 1, 10000);
    clients[2]->write("after the first left");
    QByteArray tail;
    QTRY_COMPARE_WITH_TIMEOUT((tail += clients[2]->readAll()), QByteArray("after the first left"), 10000);
}

void TestSshTunnel::localClientClosingDropsItsConnection()
{
    SshTunnel tunnel(info(), 10);
    TunnelWatch watch(&tunnel);
    QVERIFY(watch.established.wait(10000));

    for (int round = 0; round < 3; ++round) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, tunnel.localTunnelPort());
        client.write("ping");
        QTRY_COMPARE_WITH_TIMEOUT(client.bytesAvailable(), qint64(4), 10000);
        client.disconnectFromHost();
        // The next round starts only when the tunnel has let go of this client, so the closes come
        // one by one. Three rounds must then give the three messages counted below.
        QTRY_COMPARE_WITH_TIMEOUT(tunnel.localConnectionCount(), 0, 10000);
    }
    // The peer's close is reported in the socket's own words, without a prefix.
    QCOMPARE(watch.messages.count(QStringLiteral("The remote host closed the connection")), 3);
    for (const QString &m : qAsConst(watch.messages))
        QVERIFY2(!m.startsWith(QStringLiteral("Socket error: ")), qPrintable(m));
    QCOMPARE(tunnel.tunnelState(), SshTunnel::EstablishedTunnelState);
}

void TestSshTunnel::failsToStart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    QTest::newRow("closed port") << "closedport" << int(QSsh::SshSocketError);
    QTest::newRow("refused key") << "refusedkey" << int(QSsh::SshAuthenticationError);
    QTest::newRow("key readable by others") << "openkey" << int(QSsh::SshKeyFileError);
}

// Each kind spoils one field of a working description. The last branch has no check of its own and
// takes any kind not named above it, which for the present rows is "openkey".
void TestSshTunnel::failsToStart()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    SshTunnelInfo i = info();
    if (kind == QLatin1String("closedport")) {
        i.port = VeltoTest::freeLoopbackPort();
    } else if (kind == QLatin1String("refusedkey")) {
        i.privateKeyPath = m_sshd.makeUnauthorisedKey(QStringLiteral("stranger"));
    } else {
        i.privateKeyPath = m_scratch.filePath(QStringLiteral("open_key"));
        QFile::remove(i.privateKeyPath);
        QVERIFY(QFile::copy(m_sshd.userKeyPath(), i.privateKeyPath));
        // This is mode 0604: read access for others alone has to be enough for a refusal.
        QVERIFY(QFile::setPermissions(i.privateKeyPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    }
    SshTunnel tunnel(i, 10);
    TunnelWatch watch(&tunnel);
    // An error found early must still wait for the event loop; sent from the constructor,
    // finished() would come before anyone could connect to it.
    QCOMPARE(watch.finished.count(), 0);
    QVERIFY(watch.finished.wait(15000));
    QCOMPARE(watch.established.count(), 0);
    QCOMPARE(tunnel.tunnelState(), SshTunnel::FinishedTunnelState);
    QCOMPARE(int(tunnel.tunnelError()), error);
    QCOMPARE(tunnel.localTunnelPort(), quint16(0));
    QVERIFY(!watch.messages.isEmpty());
    QVERIFY(watch.messages.last().startsWith(QStringLiteral("SSH connection error: ")));
    // The prefix has 22 characters, so at least one more must follow: an error without a reason
    // fails here.
    QVERIFY(watch.messages.last().size() > int(strlen("SSH connection error: ")));
}

void TestSshTunnel::busyLocalPortReportsFinished()
{
    // Keeps its port occupied until the test ends. The SSH details stay valid, so the login can
    // succeed and it is the opening of the local port that fails.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    SshTunnelInfo i = info();
    i.localPort = squatter.serverPort();
    SshTunnel tunnel(i, 10);
    TunnelWatch watch(&tunnel);
    QVERIFY(watch.finished.wait(10000));
    QCOMPARE(watch.established.count(), 0);
    QCOMPARE(tunnel.tunnelState(), SshTunnel::FinishedTunnelState);
    QCOMPARE(tunnel.localTunnelPort(), quint16(0));
    // The connection it no longer needs ends too, without a second finished().
    QTRY_VERIFY_WITH_TIMEOUT(watch.messages.contains(QStringLiteral("SSH connection finished.")), 5000);
    // Checked only after the connection's end has been logged, the moment at which a second report
    // could be expected.
    QCOMPARE(watch.finished.count(), 1);
}

void TestSshTunnel::stopReportsFinishedOnce()
{
    SshTunnel tunnel(info(), 10);
    TunnelWatch watch(&tunnel);
    QVERIFY(watch.established.wait(10000));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tunnel.localTunnelPort());
    // Makes sure a client is attached before stop(), so that the test also covers closing it.
    QTRY_COMPARE_WITH_TIMEOUT(watch.localConnected.count(), 1, 10000);

    tunnel.stop();
    QCOMPARE(watch.finished.count(), 0);
    QVERIFY(watch.finished.wait(5000));
    QCOMPARE(tunnel.tunnelState(), SshTunnel::FinishedTunnelState);
    QCOMPARE(tunnel.localTunnelPort(), quint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(watch.messages.last(), QStringLiteral("SSH connection finished."));
    // Leaves the event loop 100 ms in which a second finished() would show up.
    QTest::qWait(100);
    QCOMPARE(watch.finished.count(), 1);
}

void TestSshTunnel::serverKilledReportsFinishedOnce()
{
    VeltoTest::SshdServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    // Only port and key are replaced. The user name still comes from the shared server, so both
    // servers must accept the same account, and the target is still the shared echo server.
    SshTunnelInfo i = info();
    i.port = server.port();
    i.privateKeyPath = server.userKeyPath();
    SshTunnel tunnel(i, 10);
    TunnelWatch watch(&tunnel);
    QVERIFY(watch.established.wait(10000));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tunnel.localTunnelPort());
    // One echoed byte proves that the whole path works before the server is killed.
    client.write("x");
    QTRY_COMPARE_WITH_TIMEOUT(client.bytesAvailable(), qint64(1), 10000);

    server.kill();
    QVERIFY(watch.finished.wait(10000));
    QCOMPARE(tunnel.tunnelState(), SshTunnel::FinishedTunnelState);
    QCOMPARE(tunnel.tunnelError(), QSsh::SshClosedByServerError);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
    // The error is followed by the end of the connection: still one finished().
    QTRY_VERIFY_WITH_TIMEOUT(watch.messages.contains(QStringLiteral("SSH connection finished.")), 5000);
    QCOMPARE(watch.finished.count(), 1);
    // The tunnel has to drop its local connections as well, not just report the error.
    QCOMPARE(tunnel.localConnectionCount(), 0);
}

void TestSshTunnel::slowReaderStaysWithinBackPressureBound()
{
    SshTunnel tunnel(info(), 10);
    TunnelWatch watch(&tunnel);
    QVERIFY(watch.established.wait(10000));

    // 48 MiB is far above the bound checked at the end, so a tunnel that queued without limit
    // would exceed it clearly.
    const QByteArray payload = pattern(48 * 1024 * 1024, 7);
    QTcpSocket client;
    // Once 64 KiB are waiting unread, the socket takes no more from the system. The data then
    // backs up to the tunnel's own socket, whose queue is what gets measured.
    client.setReadBufferSize(64 * 1024); // a slow reader takes only what it reads
    client.connectToHost(QHostAddress::LocalHost, tunnel.localTunnelPort());
    QVERIFY(client.waitForConnected(5000));
    client.write(payload);

    QByteArray received;
    received.reserve(payload.size());
    qint64 maxQueued = 0;
    QTimer reader;
    // With up to 64 KiB per 4 ms the client reads at most about 16 MB a second, so the transfer
    // takes some three seconds or more, well below the limit of 60000 ms.
    reader.setInterval(4);
    connect(&reader, &QTimer::timeout, [&] {
        received += client.read(256 * 1024);
        // The tunnel's ends of the local connections are found as its child objects, so this
        // relies on their parent being the tunnel. The queue is sampled once per tick, and the
        // largest value seen is kept.
        for (QTcpSocket *local : tunnel.findChildren<QTcpSocket *>())
            maxQueued = qMax(maxQueued, local->bytesToWrite());
    });
    reader.start();
    QTRY_VERIFY_WITH_TIMEOUT(received.size() >= payload.size(), 60000);
    // The slot appends to received and updates maxQueued, so it is stopped before both are judged.
    reader.stop();
    QVERIFY(received == payload);
    qInfo("largest queue towards the local client: %lld bytes", maxQueued);
    // About 1 MiB: the bound plus at most one read of the channel's buffer.
    constexpr qint64 Bound = 1024 * 1024 + 256 * 1024;
    // The limit is 1048576 + 262144 = 1310720 bytes.
    QVERIFY2(maxQueued <= Bound,
             qPrintable(QStringLiteral("%1 bytes queued").arg(maxQueued)));
}

// As the tunnel, its timer-driven reader and the sockets work through the event loop, a
// QCoreApplication is needed, but no display.
QTEST_GUILESS_MAIN(TestSshTunnel)
#include "tst_ssh_tunnel.moc"
