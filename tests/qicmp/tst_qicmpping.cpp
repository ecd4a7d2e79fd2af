// Real echo requests: answers on loopback over raw and datagram sockets, a peer in a network
// namespace that drops or rejects echo requests, cancelling, and the guarantees every
// caller relies on (one completion per request, always delivered later, never inside
// sendAsync()).

#include "qicmpping.h"
#include "support/common/testsupport.h"
#include "support/netns/netns.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

using VeltoTest::NamespaceScope;
using VeltoTest::NetNamespace;

// Lets the enum be stored in a QVariant, which the test data columns and QFETCH need. It has to
// stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(QIcmpPing::SocketKind)

namespace {

// Both addresses get a /24 when the veth pair is set up, so the peer is on the same link and no
// route has to be added.
const QString kNearAddress = QStringLiteral("10.201.0.1");
const QString kPeerAddress = QStringLiteral("10.201.0.2");

// Each emission is recorded as a list of QVariant, and the signal has one argument. The index must
// be below the spy's count, so the tests wait for the completion before they call this.
QIcmpPingCompletedArgs argsAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<QIcmpPingCompletedArgs>();
}

// Takes CAP_NET_RAW out of the calling thread's effective set for its lifetime (it stays
// permitted, so it comes back), as for a user without privileges.
class WithoutRawCapability
{
public:
    // A test must look at ok() afterwards: if the capability could not be dropped, a raw socket
    // would still open and the failure under test would not occur.
    WithoutRawCapability() { ok_ = setRaw(false); }
    ~WithoutRawCapability() { setRaw(true); }
    bool ok() const { return ok_; }

private:
    // Reads the current sets, changes one bit and writes them back, so the other capabilities
    // survive. Setting the bit again works because the permitted set is left alone; the kernel
    // refuses effective bits that are not permitted.
    static bool setRaw(bool on)
    {
        // Process id 0 means the calling thread. Version 3 of the interface splits the 64
        // capability bits over two 32-bit entries, hence the array of two.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return false;
        // CAP_NET_RAW is 13, so this is bit 13 of entry 0. The division and remainder would also
        // find a capability from 32 upwards in entry 1.
        const quint32 bit = 1u << (CAP_NET_RAW % 32);
        if (on)
            data[CAP_NET_RAW / 32].effective |= bit;
        else
            data[CAP_NET_RAW / 32].effective &= ~bit;
        return syscall(SYS_capset, &header, data) == 0;
    }
    bool ok_ = false;
};

} // namespace

// The namespaces are made when a test first asks for them and are kept until cleanupTestCase().
// The peer's firewall rule outlives a test as well, so each test that pings the peer sets the rule
// it needs before sending.
class TestQIcmpPing : public QObject
{
    Q_OBJECT

private:
    // Two namespaces on a veth pair: the pings go out of `near_` to the peer in `far_`.
    std::unique_ptr<NetNamespace> near_;
    std::unique_ptr<NetNamespace> far_;

    bool makeNamespaces()
    {
        if (near_)
            return true;
        near_ = std::make_unique<NetNamespace>(QStringLiteral("pingn"));
        far_ = std::make_unique<NetNamespace>(QStringLiteral("pingf"));
        QString error;
        // The steps stop at the first failure, and the warning prints all three error texts since
        // any of them may hold the reason.
        if (!near_->create() || !far_->create()
            || !VeltoTest::joinWithVeth(*near_, kNearAddress + QStringLiteral("/24"), *far_,
                                        kPeerAddress + QStringLiteral("/24"), {}, {}, &error)) {
            qWarning().noquote() << near_->errorString() << far_->errorString() << error;
            return false;
        }
        // Unprivileged ICMP sockets for every group, in the near namespace only.
        return near_->run({QStringLiteral("sysctl"), QStringLiteral("-q"),
                           QStringLiteral("-w"), QStringLiteral("net.ipv4.ping_group_range=0 2147483647")});
    }

    // The peer's answer to echo requests: "drop" or "reject" them; empty answers them.
    bool setPeerRule(const QString &verdict)
    {
        // Deleting the table takes its chain and rule with it, so rules never pile up across
        // tests. The result is ignored because on the first call there is no table to delete.
        far_->run({QStringLiteral("nft"), QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"),
                   QStringLiteral("veltoping")});
        // Without the table nothing filters the echo requests, and the peer's kernel answers them.
        if (verdict.isEmpty())
            return true;
        // Matches echo requests only, so the other traffic between the two namespaces is not
        // affected.
        QStringList rule{QStringLiteral("nft"), QStringLiteral("add"), QStringLiteral("rule"), QStringLiteral("inet"),
                         QStringLiteral("veltoping"), QStringLiteral("input"), QStringLiteral("icmp"),
                         QStringLiteral("type"), QStringLiteral("echo-request")};
        // Any text other than "drop" or the empty one leads to a rejection with an ICMP
        // host-unreachable error.
        if (verdict == QLatin1String("drop"))
            rule << QStringLiteral("drop");
        else
            rule << QStringLiteral("reject") << QStringLiteral("with") << QStringLiteral("icmp")
                 << QStringLiteral("type") << QStringLiteral("host-unreachable");
        // The order matters: a chain needs its table and a rule needs its chain. The chain is
        // hooked into input, where packets addressed to the peer itself arrive.
        return far_->run({QStringLiteral("nft"), QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("inet"),
                          QStringLiteral("veltoping")})
               && far_->run({QStringLiteral("nft"), QStringLiteral("add"), QStringLiteral("chain"), QStringLiteral("inet"),
                             QStringLiteral("veltoping"), QStringLiteral("input"), QStringLiteral("{"),
                             QStringLiteral("type"), QStringLiteral("filter"), QStringLiteral("hook"),
                             QStringLiteral("input"), QStringLiteral("priority"), QStringLiteral("0"),
                             QStringLiteral(";"), QStringLiteral("}")})
               && far_->run(rule);
    }

    // Rows shared by the tests that must hold for both kinds of socket; each of them reads the
    // "kind" column and passes it to setSocketKind().
    static void addKinds()
    {
        QTest::addColumn<QIcmpPing::SocketKind>("kind");
        QTest::newRow("raw socket") << QIcmpPing::RawSocket;
        QTest::newRow("datagram socket") << QIcmpPing::DatagramSocket;
    }

private slots:
    void cleanupTestCase()
    {
        far_.reset();
        near_.reset();
    }

    void unusableAddressFailsLater_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("null address") << QString();
        QTest::newRow("host name") << QStringLiteral("server.localhost");
    }

    void unusableAddressFailsLater()
    {
        QFETCH(QString, text);
        // QHostAddress parses literal addresses and does no name lookup, so the host name ends up
        // as a null address just like the empty text.
        const QHostAddress address(text);
        QIcmpPing ping;
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        // A false return does not replace the signal: the completion with an error code still
        // follows, so a caller can do its accounting in one place.
        QVERIFY(!ping.sendAsync(address, 1000));
        QCOMPARE(spy.count(), 0); // never from inside sendAsync()
        QVERIFY(spy.wait(2000));
        const QIcmpPingCompletedArgs args = argsAt(spy, 0);
        QVERIFY(args.error() != 0);
        QVERIFY(!args.reply());
        QVERIFY(!args.isCancelled());
        QCOMPARE(args.targetAddress(), address);
        QVERIFY(!spy.wait(200));
    }

    void receiverMayDeleteThePing()
    {
        // Two completions are outstanding when the first one deletes the sender. The second must
        // then be dropped, and the object must not touch its own members after the emit. The
        // QPointer turns null on deletion and tells the loop below when that has happened.
        auto *ping = new QIcmpPing;
        QPointer<QIcmpPing> guard(ping);
        int calls = 0;
        connect(ping, &QIcmpPing::requestCompleted, this, [&](QIcmpPingCompletedArgs) {
            ++calls;
            delete ping;
        });
        ping->sendAsync(QHostAddress(), 100);
        ping->sendAsync(QHostAddress(), 100);
        QTRY_VERIFY(!guard);
        // Gives a completion that was still queued the chance to arrive, which would raise the
        // count to two.
        QCoreApplication::processEvents();
        QCOMPARE(calls, 1);
    }

    void loopbackAnswers_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("127.0.0.1") << QStringLiteral("127.0.0.1");
        QTest::newRow("127.0.3.77") << QStringLiteral("127.0.3.77");
        QTest::newRow("::1") << QStringLiteral("::1");
        // An IPv4 target in IPv6 notation: it has to be answered, and the completion must still
        // report it in the form the caller used.
        QTest::newRow("IPv4-mapped 127.0.0.1") << QStringLiteral("::ffff:127.0.0.1");
    }

    void loopbackAnswers()
    {
        VELTO_REQUIRE_ROOT();
        QFETCH(QString, address);
        QIcmpPing ping;
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        const QHostAddress target(address);
        QVERIFY(ping.sendAsync(target, 2000));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(ping.pendingCount(), 1);
        QVERIFY(spy.wait(3000));
        const QIcmpPingCompletedArgs args = argsAt(spy, 0);
        QVERIFY(!args.isCancelled());
        QCOMPARE(args.error(), 0);
        QVERIFY(args.reply());
        QCOMPARE(args.reply()->status(), int(QIcmpPingReply::Success));
        QVERIFY(args.reply()->roundtripTime() < 2000);
        // Only required to be a loopback address, not the target itself, whereas targetAddress()
        // below has to match exactly.
        QVERIFY(args.reply()->address().isLoopback());
        QCOMPARE(args.targetAddress(), target); // as the caller named it
        QCOMPARE(ping.pendingCount(), 0);
        QVERIFY(!spy.wait(300)); // exactly one completion
    }

    void everyRequestOfALargeRoundCompletesOnce()
    {
        VELTO_REQUIRE_ROOT();
        QIcmpPing ping;
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        QSet<QString> sent;
        for (int i = 0; i < 1000; ++i) {
            const QString address = QStringLiteral("127.0.%1.%2").arg(10 + i / 200).arg(1 + i % 200);
            sent.insert(address);
            QVERIFY(ping.sendAsync(QHostAddress(address), 5000));
        }
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1000, 8000);
        QSet<QString> answered;
        for (int i = 0; i < spy.count(); ++i) {
            const QIcmpPingCompletedArgs args = argsAt(spy, i);
            QVERIFY2(args.reply() && args.reply()->status() == 0, qPrintable(args.targetAddress().toString()));
            answered.insert(args.targetAddress().toString());
        }
        // With 1000 completions for 1000 different addresses, equal sets mean that no request was
        // answered twice and none was left out.
        QCOMPARE(answered, sent);
        QVERIFY(!spy.wait(300));
    }

    void cancelledBeforeSending()
    {
        VELTO_REQUIRE_ROOT();
        QIcmpPing ping;
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        for (int i = 1; i <= 3; ++i)
            QVERIFY(ping.sendAsync(QHostAddress(QStringLiteral("127.0.0.%1").arg(i)), 1000));
        // The event loop has not run since the requests were queued, so they are cancelled before
        // any answer can be processed.
        ping.cancelAllAsync();
        QCOMPARE(spy.count(), 0);
        // The requests stop counting as pending at once, although their completions are only
        // delivered later.
        QCOMPARE(ping.pendingCount(), 0);
        QTRY_COMPARE(spy.count(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(argsAt(spy, i).isCancelled());
            QVERIFY(!argsAt(spy, i).reply());
        }
        QVERIFY(!spy.wait(1300)); // neither an answer nor a time-out follows
        // The object stays usable.
        QVERIFY(ping.sendAsync(QHostAddress::LocalHost, 1000));
        QVERIFY(spy.wait(2000));
        // Index 3 is the fourth completion; the first three belong to the cancelled requests.
        QCOMPARE(argsAt(spy, 3).reply()->status(), 0);
    }

    void noSocketWarnsAndFailsEveryRequest()
    {
        VELTO_REQUIRE_ROOT();
        QVERIFY(makeNamespaces());
        NetNamespace plain(QStringLiteral("pingp")); // its ping_group_range admits no group
        QVERIFY2(plain.create(), qPrintable(plain.errorString()));
        QIcmpPing ping;
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        {
            // Both calls have to be made inside this block, where neither kind of socket is
            // permitted. The guards end before the completions are awaited, in reverse order, so
            // the capability comes back first.
            NamespaceScope scope(plain);
            QVERIFY(scope.ok());
            WithoutRawCapability unprivileged;
            QVERIFY(unprivileged.ok());
            // Has to be registered before the first call. It swallows one matching warning, and
            // the test fails if that warning does not come.
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("^QIcmpPing: no ICMP socket can be opened: "
                                                                   "datagram socket: .*ping_group_range.*; "
                                                                   "raw socket: .*CAP_NET_RAW")));
            QVERIFY(!ping.sendAsync(QHostAddress::LocalHost, 1000));
            QVERIFY(!ping.sendAsync(QHostAddress::LocalHost, 1000)); // warned once only
        }
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE(spy.count(), 2);
        for (int i = 0; i < 2; ++i) {
            // Linux refuses a raw socket without the capability with EPERM and a datagram socket
            // for a group outside the range with EACCES; either may be the one reported.
            QVERIFY(argsAt(spy, i).error() == EPERM || argsAt(spy, i).error() == EACCES);
            QVERIFY(!argsAt(spy, i).reply());
        }
    }

    void peerAnswers_data() { addKinds(); }

    void peerAnswers()
    {
        VELTO_REQUIRE_ROOT();
        QFETCH(QIcmpPing::SocketKind, kind);
        QVERIFY(makeNamespaces());
        // Removes a drop or reject rule that an earlier test may have left in the peer.
        QVERIFY(setPeerRule(QString()));
        // A socket belongs to the network namespace its thread is in when it is opened, so the
        // scope must be entered before sendAsync().
        NamespaceScope scope(*near_);
        QVERIFY(scope.ok());
        QIcmpPing ping;
        ping.setSocketKind(kind);
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        QVERIFY(ping.sendAsync(QHostAddress(kPeerAddress), 3000));
        // Checks that the requested kind is really in use; with a silent change to the other kind
        // both rows would test the same thing.
        QCOMPARE(ping.openSocketKind(QAbstractSocket::IPv4Protocol), kind);
        QVERIFY(spy.wait(4000));
        QVERIFY(argsAt(spy, 0).reply());
        QCOMPARE(argsAt(spy, 0).reply()->status(), int(QIcmpPingReply::Success));
        QCOMPARE(argsAt(spy, 0).reply()->address(), QHostAddress(kPeerAddress));
    }

    void droppedEchoTimesOut_data() { addKinds(); }

    void droppedEchoTimesOut()
    {
        VELTO_REQUIRE_ROOT();
        QFETCH(QIcmpPing::SocketKind, kind);
        QVERIFY(makeNamespaces());
        QVERIFY(setPeerRule(QStringLiteral("drop")));
        NamespaceScope scope(*near_);
        QVERIFY(scope.ok());
        QIcmpPing ping;
        ping.setSocketKind(kind);
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(ping.sendAsync(QHostAddress(kPeerAddress), 700));
        // Sent second but completed first: completions follow the answers, not the order of
        // sending, and a request that waits does not hold up another.
        QVERIFY(ping.sendAsync(QHostAddress::LocalHost, 700)); // answered meanwhile
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 3000);
        // Leaves 50 ms below the 700 ms limit for timers that fire slightly early.
        QVERIFY(clock.elapsed() >= 650);
        const QIcmpPingCompletedArgs answered = argsAt(spy, 0);
        const QIcmpPingCompletedArgs timedOut = argsAt(spy, 1);
        QCOMPARE(answered.targetAddress(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(answered.reply()->status(), 0);
        QCOMPARE(timedOut.targetAddress(), QHostAddress(kPeerAddress));
        // A time-out carries a reply object with its own status, while cancelled requests and
        // failed sends have none. Callers must tell these cases apart before they use the reply.
        QVERIFY(timedOut.reply());
        QCOMPARE(timedOut.reply()->status(), int(QIcmpPingReply::TimedOut));
        QVERIFY(!spy.wait(300));
    }

    void rejectedEchoReportsUnreachable_data() { addKinds(); }

    void rejectedEchoReportsUnreachable()
    {
        VELTO_REQUIRE_ROOT();
        QFETCH(QIcmpPing::SocketKind, kind);
        QVERIFY(makeNamespaces());
        QVERIFY(setPeerRule(QStringLiteral("reject")));
        NamespaceScope scope(*near_);
        QVERIFY(scope.ok());
        QIcmpPing ping;
        ping.setSocketKind(kind);
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        QVERIFY(ping.sendAsync(QHostAddress(kPeerAddress), 3000));
        QVERIFY(spy.wait(2500)); // well before the time-out
        const QIcmpPingCompletedArgs args = argsAt(spy, 0);
        QVERIFY(args.reply());
        QCOMPARE(args.reply()->status(), int(QIcmpPingReply::DestinationUnreachable));
        // The peer itself sends the rejection, so the reply's address is the target's here.
        QCOMPARE(args.reply()->address(), QHostAddress(kPeerAddress));
        QVERIFY(!spy.wait(300));
    }

    void cancelWhileWaitingForAnAnswer_data() { addKinds(); }

    void cancelWhileWaitingForAnAnswer()
    {
        VELTO_REQUIRE_ROOT();
        QFETCH(QIcmpPing::SocketKind, kind);
        QVERIFY(makeNamespaces());
        QVERIFY(setPeerRule(QStringLiteral("drop")));
        NamespaceScope scope(*near_);
        QVERIFY(scope.ok());
        QIcmpPing ping;
        ping.setSocketKind(kind);
        QSignalSpy spy(&ping, &QIcmpPing::requestCompleted);
        QVERIFY(ping.sendAsync(QHostAddress(kPeerAddress), 800));
        // Runs the event loop for 200 ms so that the request is on its way when it is cancelled,
        // which sets this case apart from cancelledBeforeSending().
        QVERIFY(!spy.wait(200)); // sent, and no answer comes
        ping.cancelAllAsync();
        QVERIFY(spy.wait(1000));
        QVERIFY(argsAt(spy, 0).isCancelled());
        QCOMPARE(argsAt(spy, 0).targetAddress(), QHostAddress(kPeerAddress));
        // The 800 ms limit counts from sending, so this further second reaches well past the
        // moment the time-out would have been reported.
        QVERIFY(!spy.wait(1000)); // no time-out after the cancel
    }
};

QTEST_GUILESS_MAIN(TestQIcmpPing)
#include "tst_qicmpping.moc"
