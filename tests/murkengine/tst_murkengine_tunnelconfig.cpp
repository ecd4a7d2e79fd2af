// The tunnel wrapper: the engine configuration it builds from a MurkTunnelInfo, its log
// line, and its life cycle where no server answers.
#include "murk/murkengine.h"
#include "murk/murktunnel.h"

#include "platform/osinfo.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace QMurk;

namespace {

// Builds the record the tests vary. serverPort 1194 does not show up in the expected host lists;
// it is just handed back by murkServerPort(). Local port 0 leaves the choice to the system.
MurkTunnelInfo info(const QStringList &servers, int mode, bool hop, bool hopIpOnly, bool fragment, quint16 size = 1400)
{
    MurkTunnelInfo i;
    i.servers = servers;
    i.serverPort = 1194;
    i.localTunnelPort = 0;
    i.requestPacketSize = size;
    i.hopEnabled = hop;
    i.transportMode = mode;
    i.fragment = fragment;
    i.hopIpOnly = hopIpOnly;
    return i;
}

// Deletes the tunnel once its thread has ended, as the tunnel manager does.
void finish(MurkTunnel *t)
{
    // The spy must exist before stop(), or a quick finish would be missed. If the tunnel had
    // already finished before this call no signal would come, so the state is looked at before
    // waiting.
    QSignalSpy finished(t, &MurkTunnel::finished);
    t->stop();
    if (t->tunnelState() != MurkTunnel::FinishedTunnelState)
        QVERIFY(finished.count() > 0 || finished.wait(5000));
}

} // namespace

// Tests run with the short timings from init(), which let an engine without a server end by
// itself. Those that need an engine to keep running, or want to see the real values, reset the
// timings first.
class TestMurkTunnelConfig : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        // Real ports; no attempt after the first, so the engines end quickly.
        MurkTunnelTestSettings s;
        // One attempt of 50 ms: handshakeAttempts counts the repeats after the first, so 0 means a
        // single try.
        s.handshakeTimeoutMs = 50;
        s.handshakeAttempts = 0;
        setMurkTunnelTestSettings(s);
        // Drops a Windows version forced by an earlier test, which would change the buffer sizes
        // in the expected lines.
        VeltoPlatform::OsInfo::reset();
    }
    void cleanup()
    {
        resetMurkTunnelTestSettings();
        VeltoPlatform::OsInfo::reset();
    }

    // Rows hold the whole log line, compared character by character, so the blank after each host
    // and the one before the comma are part of the expectation.
    void describesEngineConfiguration_data()
    {
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("hop");
        QTest::addColumn<bool>("hopIpOnly");
        QTest::addColumn<bool>("fragment");
        QTest::addColumn<QString>("line");

        const QStringList one{"127.0.0.2"};
        const QStringList two{"127.0.0.2", "127.0.0.3"};
        const QStringList three{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        // The part common to the rows: 1400 is the default size of info(), and the buffers are 0
        // because no Windows version is forced here.
        const QString head = QStringLiteral("sndbuf: 0, rcvbuf: 0, request_big_packets: 1400, ");

        // Plain UDP is the one transport where the fragment setting takes effect, giving
        // no_fragment: 0.
        QTest::newRow("udp, no hop, fragment allowed") << one << 0 << false << false << true
            << "transport_mode: udp, no_fragment: 0, hop_enabled: 0, " + head + "udp_remote_hosts: 127.0.0.2:8080:8080 , tcp_remote_hosts: ";
        // Without hopping just the first server is listed, even though two are given, and
        // hopIpOnly changes nothing.
        QTest::newRow("udp, no hop ignores hopIpOnly") << two << 0 << false << true << false
            << "transport_mode: udp, no_fragment: 1, hop_enabled: 0, " + head + "udp_remote_hosts: 127.0.0.2:8080:8080 , tcp_remote_hosts: ";
        // Hopping by address lists each server at the fixed port, with no port range.
        QTest::newRow("udp, hop by address, three servers") << three << 0 << true << true << false
            << "transport_mode: udp, no_fragment: 1, hop_enabled: 1, " + head
                   + "udp_remote_hosts: 127.0.0.2:8080:8080 127.0.0.3:8080:8080 127.0.0.4:8080:8080 , tcp_remote_hosts: ";
        // Hopping over ports starts with the first server at the fixed port. The range then
        // follows for both servers, the first included.
        QTest::newRow("udp, hop over ports") << two << 0 << true << false << false
            << "transport_mode: udp, no_fragment: 1, hop_enabled: 1, " + head
                   + "udp_remote_hosts: 127.0.0.2:8080:8080 127.0.0.2:20001:30000 127.0.0.3:20001:30000 , tcp_remote_hosts: ";
        // The fragment flag is true here, yet the line says no_fragment: 1, because TCP does not
        // honour it.
        QTest::newRow("tcp, no hop") << two << 1 << false << false << true
            << "transport_mode: tcp, no_fragment: 1, hop_enabled: 0, " + head + "udp_remote_hosts: , tcp_remote_hosts: 127.0.0.2:443:443 ";
        QTest::newRow("tcp, hop by address") << two << 1 << true << true << false
            << "transport_mode: tcp, no_fragment: 1, hop_enabled: 1, " + head
                   + "udp_remote_hosts: , tcp_remote_hosts: 127.0.0.2:443:443 127.0.0.3:443:443 ";
        QTest::newRow("tcp, hop over ports") << one << 1 << true << false << false
            << "transport_mode: tcp, no_fragment: 1, hop_enabled: 1, " + head
                   + "udp_remote_hosts: , tcp_remote_hosts: 127.0.0.2:443:443 127.0.0.2:15001:20000 ";
        // Hybrid fills both lists and, like TCP, refuses fragments.
        QTest::newRow("hybrid, no hop, fragment refused") << two << 2 << false << false << true
            << "transport_mode: hybrid, no_fragment: 1, hop_enabled: 0, " + head
                   + "udp_remote_hosts: 127.0.0.2:8080:8080 , tcp_remote_hosts: 127.0.0.2:443:443 ";
        QTest::newRow("hybrid, hop by address") << two << 2 << true << true << false
            << "transport_mode: hybrid, no_fragment: 1, hop_enabled: 1, " + head
                   + "udp_remote_hosts: 127.0.0.2:8080:8080 127.0.0.3:8080:8080 , tcp_remote_hosts: 127.0.0.2:443:443 127.0.0.3:443:443 ";
        // The rule for ports applies to each transport separately: first server at its fixed port,
        // then both servers with that transport's own range.
        QTest::newRow("hybrid, hop over ports, two servers") << two << 2 << true << false << false
            << "transport_mode: hybrid, no_fragment: 1, hop_enabled: 1, " + head
                   + "udp_remote_hosts: 127.0.0.2:8080:8080 127.0.0.2:20001:30000 127.0.0.3:20001:30000 , "
                     "tcp_remote_hosts: 127.0.0.2:443:443 127.0.0.2:15001:20000 127.0.0.3:15001:20000 ";
        // Values other than 0 and 1 fall back to hybrid, shown here above the known range and in
        // the next row below it.
        QTest::newRow("mode 7 is hybrid") << one << 7 << false << false << true
            << "transport_mode: hybrid, no_fragment: 1, hop_enabled: 0, " + head
                   + "udp_remote_hosts: 127.0.0.2:8080:8080 , tcp_remote_hosts: 127.0.0.2:443:443 ";
        QTest::newRow("negative mode is hybrid") << one << -1 << false << false << false
            << "transport_mode: hybrid, no_fragment: 1, hop_enabled: 0, " + head
                   + "udp_remote_hosts: 127.0.0.2:8080:8080 , tcp_remote_hosts: 127.0.0.2:443:443 ";
    }
    void describesEngineConfiguration()
    {
        QFETCH(QStringList, servers);
        QFETCH(int, mode);
        QFETCH(bool, hop);
        QFETCH(bool, hopIpOnly);
        QFETCH(bool, fragment);
        QFETCH(QString, line);

        auto *t = new MurkTunnel(info(servers, mode, hop, hopIpOnly, fragment));
        QCOMPARE(t->murkTunnelPortsConfiguration(), line);
        QCOMPARE(t->murkServerIp(), servers.first());
        QCOMPARE(t->murkServerPort(), quint16(1194));
        // The engine gets the normalised mode: 0 and 1 pass through, while 7 and -1 both become 2.
        QCOMPARE(t->engine()->transport_mode, mode == 0 || mode == 1 ? mode : 2);
        finish(t);
        delete t;
    }

    void setsEngineConstants()
    {
        // Undoes the short timings of init(), since this test is about the values used when no
        // test settings apply.
        resetMurkTunnelTestSettings();
        auto *t = new MurkTunnel(info({"127.0.0.2"}, 0, true, false, false, 1300));
        const murk *e = t->engine();
        QCOMPARE(e->request_big_packets, 1300);
        // In milliseconds: 1200000 is 20 minutes between hops.
        QCOMPARE(e->hop_interval, 1200000);
        QCOMPARE(e->handshake_timeout, 6000);
        QCOMPARE(e->handshake_attempts, 5);
        QCOMPARE(e->connection_lost_timeout, 3000);
        QCOMPARE(e->parallel_requests, 2);
        QCOMPARE(e->local_port, 0);
        QVERIFY(e->hop_enabled);
        // The real timings: stop it rather than wait for six attempts.
        finish(t);
        // A stop on request is not an error, even though the handshake had not been answered.
        QCOMPARE(t->tunnelError(), MurkTunnel::NoTunnelError);
        delete t;
    }

    void buffersFollowWindowsRelease_data()
    {
        QTest::addColumn<unsigned>("major");
        QTest::addColumn<unsigned>("minor");
        QTest::addColumn<unsigned>("sp");
        QTest::addColumn<int>("size");
        // 0x60000 is 393216 bytes, or 384 KiB. The rows for 6.1 and 6.2 sit on either side of the
        // switch: up to 6.1 the buffers are set, from 6.2 on they stay 0.
        QTest::newRow("XP SP3") << 5u << 1u << 3u << 0x60000;
        QTest::newRow("7 SP1") << 6u << 1u << 1u << 0x60000;
        QTest::newRow("8") << 6u << 2u << 0u << 0;
        QTest::newRow("10") << 10u << 0u << 0u << 0;
    }
    void buffersFollowWindowsRelease()
    {
        QFETCH(unsigned, major);
        QFETCH(unsigned, minor);
        QFETCH(unsigned, sp);
        QFETCH(int, size);
        // Has to precede the constructor, because the engine's values are read straight after it.
        VeltoPlatform::OsInfo::overrideWindowsVersion(VeltoPlatform::WindowsVersion{major, minor, sp});
        auto *t = new MurkTunnel(info({"127.0.0.2"}, 0, false, false, false));
        QCOMPARE(t->engine()->sndbuf, size);
        QCOMPARE(t->engine()->rcvbuf, size);
        // A single arg() fills both %1 markers, so 393216 gives "sndbuf: 393216, rcvbuf: 393216,".
        QVERIFY(t->murkTunnelPortsConfiguration().contains(QStringLiteral("sndbuf: %1, rcvbuf: %1,").arg(size)));
        finish(t);
        delete t;
    }

    // No version is forced, so the value comes from the platform the test runs on.
    void linuxHasNoLegacyBuffers()
    {
        auto *t = new MurkTunnel(info({"127.0.0.2"}, 0, false, false, false));
        QCOMPARE(t->engine()->sndbuf, 0);
        finish(t);
        delete t;
    }

    // Without an answer the tunnel goes from starting straight to finished.
    void unansweredHandshakeFinishesWithError()
    {
        auto t = std::make_unique<MurkTunnel>(info({"127.0.0.2"}, 0, false, false, false));
        QSignalSpy established(t.get(), &MurkTunnel::established);
        QSignalSpy finished(t.get(), &MurkTunnel::finished);
        QSignalSpy local(t.get(), &MurkTunnel::localConnected);
        QCOMPARE(t->tunnelState(), MurkTunnel::StartingTunnelState);
        // With local port 0 requested, the tunnel has no port to report until it is established.
        QCOMPARE(t->localTunnelPort(), quint16(0));
        QVERIFY(finished.wait(5000));
        QCOMPARE(t->tunnelState(), MurkTunnel::FinishedTunnelState);
        QCOMPARE(t->tunnelError(), MurkTunnel::HandshakeFailedTunnelError);
        QCOMPARE(established.count(), 0);
        QCOMPARE(local.count(), 0);
        // Exactly one finished() matters to an owner that deletes the tunnel on that signal.
        QCOMPARE(finished.count(), 1);
    }

    void emptyServerListFailsAtOnce()
    {
        // Hybrid with hopping, the mode that would fill both host lists, so both must come out
        // empty.
        auto t = std::make_unique<MurkTunnel>(info({}, 2, true, false, false));
        QSignalSpy finished(t.get(), &MurkTunnel::finished);
        QCOMPARE(t->murkServerIp(), QString());
        QVERIFY(t->murkTunnelPortsConfiguration().endsWith(QLatin1String("udp_remote_hosts: , tcp_remote_hosts: ")));
        QVERIFY(finished.wait(2000));
        // An empty list ends with the same error as a server that does not answer, so callers need
        // no separate case.
        QCOMPARE(t->tunnelError(), MurkTunnel::HandshakeFailedTunnelError);
        QCOMPARE(t->tunnelState(), MurkTunnel::FinishedTunnelState);
    }

    // stop() straight after construction (the loop may not exist yet) and twice: one
    // finished(), no error.
    void stopBeforeLoopAndTwice()
    {
        // With the real timings one handshake attempt lasts 6 s, longer than the 5 s wait below,
        // so a finish in time can come only from stop().
        resetMurkTunnelTestSettings();
        // stop() races with the start of the engine's thread, and a single round might meet just
        // one of the possible orders.
        for (int i = 0; i < 20; ++i) {
            auto t = std::make_unique<MurkTunnel>(info({"127.0.0.2"}, 2, false, false, false));
            QSignalSpy finished(t.get(), &MurkTunnel::finished);
            t->stop();
            t->stop();
            QVERIFY(finished.wait(5000));
            // A stop after the end must change nothing: the count below stays at 1 and no error
            // appears.
            t->stop();
            QCOMPARE(t->tunnelError(), MurkTunnel::NoTunnelError);
            QCOMPARE(finished.count(), 1);
        }
    }

    // Deleting a tunnel whose thread still runs stops it and waits.
    void deleteWhileRunning()
    {
        // Under the short timings the engine could end by itself before the delete, and the test
        // would no longer cover a running thread.
        resetMurkTunnelTestSettings();
        auto *t = new MurkTunnel(info({"127.0.0.2"}, 1, true, false, false));
        const murk *engine = t->engine();
        // The thread starts on its own time, so the test polls until it runs. The engine pointer
        // comes from the tunnel and must not be used once the tunnel is deleted.
        QTRY_VERIFY_WITH_TIMEOUT(engine->isRunning(), 5000);
        // No check follows: getting past this line without a hang or a crash is the result.
        delete t;
    }
};

QTEST_GUILESS_MAIN(TestMurkTunnelConfig)
#include "tst_murkengine_tunnelconfig.moc"
