/*
 * Starts real helper processes and reads the lines they print to test how instances of one program
 * find and notify each other. A primary prints its socket path, a later start prints whether it
 * sent its notice, and the primary then prints a running count. Each test reads the first
 * primary's role line before it starts another instance, since otherwise the two could compete for
 * the role.
 */
#include "helperprocess.h"

#include "support/common/testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The flags the client passes: System | SecondaryNotification | ExcludeAppVersion | ExcludeAppPath.
const QString kClientFlags = QStringLiteral("0x1e");
// Lacks the notification and path bits: a later start sends no notice, and a copy in another
// folder forms a group of its own.
const QString kUserFlags = QStringLiteral("0x1");

// The helper takes its arguments by position: flags 0x1 with the defaults give "single 0x1 0
// 1000".
std::unique_ptr<HelperProcess> startInstance(const QString &flags, bool allowSecondary = false,
                                             int timeoutMs = 1000, const QString &program = QString())
{
    return std::make_unique<HelperProcess>(
        QStringList{QStringLiteral("single"), flags, allowSecondary ? QStringLiteral("1") : QStringLiteral("0"),
                    QString::number(timeoutMs)},
        program);
}

// The socket path that a primary printed ("primary <path>"), empty otherwise.
QString primarySocket(const QString &line)
{
    // "primary " is eight characters long, so "primary /run/x" gives "/run/x". The tests take an
    // empty result as a start that did not become primary.
    return line.startsWith(QLatin1String("primary ")) ? line.mid(8) : QString();
}

} // namespace

class SingleApplicationTest : public QObject
{
    Q_OBJECT

private slots:
    void secondInstanceNotifiesPrimary();
    void notificationFitsTheClientsBudget();
    void killedPrimaryDoesNotBlockNextStart();
    void secondaryNeverBecomesPrimary();
    void allowedSecondaryStaysQuietWithoutNotificationFlag();
    void appPathDecidesTheInstanceGroup_data();
    void appPathDecidesTheInstanceGroup();
    void garbageOnSocketIsNoNotice();
};

void SingleApplicationTest::secondInstanceNotifiesPrimary()
{
    auto primary = startInstance(kClientFlags);
    const QString socket = primarySocket(primary->nextLine());
    QVERIFY(!socket.isEmpty());
    QVERIFY(socket.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));

    auto second = startInstance(kClientFlags);
    QCOMPARE(second->nextLine(), QStringLiteral("secondary notified"));
    QCOMPARE(second->waitForExit(), 0);
    QCOMPARE(primary->nextLine(), QStringLiteral("instanceStarted 1"));

    // Every later start is announced, not only the first.
    auto third = startInstance(kClientFlags);
    QCOMPARE(third->nextLine(), QStringLiteral("secondary notified"));
    QCOMPARE(primary->nextLine(), QStringLiteral("instanceStarted 2"));
}

// startInstance() allows 1000 ms by default. Here the second instance gets 100 ms, and both ends
// must still report that the notice went through.
void SingleApplicationTest::notificationFitsTheClientsBudget()
{
    auto primary = startInstance(kClientFlags);
    QVERIFY(!primarySocket(primary->nextLine()).isEmpty());
    // The client gives the notice 100 ms.
    auto second = startInstance(kClientFlags, false, 100);
    QCOMPARE(second->nextLine(), QStringLiteral("secondary notified"));
    QCOMPARE(primary->nextLine(), QStringLiteral("instanceStarted 1"));
}

void SingleApplicationTest::killedPrimaryDoesNotBlockNextStart()
{
    auto primary = startInstance(kClientFlags);
    const QString socket = primarySocket(primary->nextLine());
    QVERIFY(!socket.isEmpty());
    primary->killHard();
    QVERIFY2(QFileInfo::exists(socket), "a killed primary leaves its socket file behind");

    auto next = startInstance(kClientFlags);
    // The flags are equal, so the next start arrives at the same path and must take it over
    // although the old file is still there.
    QCOMPARE(primarySocket(next->nextLine()), socket);

    // The new primary listens on the path again: a later start reaches it.
    auto second = startInstance(kClientFlags);
    QCOMPARE(second->nextLine(), QStringLiteral("secondary notified"));
    QCOMPARE(next->nextLine(), QStringLiteral("instanceStarted 1"));
}

void SingleApplicationTest::secondaryNeverBecomesPrimary()
{
    auto primary = startInstance(kClientFlags);
    QVERIFY(!primarySocket(primary->nextLine()).isEmpty());

    // Two later starts at once: both secondary, neither takes over.
    auto a = startInstance(kClientFlags);
    // Started before the line of a is read, so the two can run side by side.
    auto b = startInstance(kClientFlags);
    QCOMPARE(a->nextLine(), QStringLiteral("secondary notified"));
    QCOMPARE(b->nextLine(), QStringLiteral("secondary notified"));
    // The primary numbers the notices as they arrive, so the counts hold whichever of the two came
    // first.
    QCOMPARE(primary->nextLine(), QStringLiteral("instanceStarted 1"));
    QCOMPARE(primary->nextLine(), QStringLiteral("instanceStarted 2"));
}

// A quiet start leaves no line at the primary to wait for. Its silence is proved by the next
// notice, which must still carry the count 1. Flags 0x5 add just the notification bit to 0x1, and
// that instance must reach the same primary, so the bit does not separate groups.
void SingleApplicationTest::allowedSecondaryStaysQuietWithoutNotificationFlag()
{
    auto primary = startInstance(kUserFlags, true);
    QVERIFY(!primarySocket(primary->nextLine()).isEmpty());
    auto second = startInstance(kUserFlags, true);
    QCOMPARE(second->nextLine(), QStringLiteral("secondary unnotified"));
    QCOMPARE(second->waitForExit(), 0);

    // The first notice the primary counts is the one of the instance that asked for it.
    auto noisy = startInstance(QStringLiteral("0x5"), true); // User | SecondaryNotification
    QCOMPARE(noisy->nextLine(), QStringLiteral("secondary notified"));
    QCOMPARE(primary->nextLine(), QStringLiteral("instanceStarted 1"));
}

void SingleApplicationTest::appPathDecidesTheInstanceGroup_data()
{
    QTest::addColumn<QString>("flags");
    QTest::addColumn<QString>("copyRole");
    QTest::newRow("path excluded: a copy elsewhere is the same program") << kClientFlags << QStringLiteral("secondary notified");
    QTest::newRow("path included: a copy elsewhere is another program") << kUserFlags << QStringLiteral("primary");
}

void SingleApplicationTest::appPathDecidesTheInstanceGroup()
{
    QFETCH(QString, flags);
    QFETCH(QString, copyRole);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.path() + QStringLiteral("/velto_platform_helper");
    QVERIFY(QFile::copy(HelperProcess::helperPath(), copy));

    auto primary = startInstance(flags);
    QVERIFY(!primarySocket(primary->nextLine()).isEmpty());

    // The copy finds the project's libraries through the search path, not beside itself.
    qputenv("LD_LIBRARY_PATH", QFile::encodeName(VeltoTest::binDir()));
    auto other = startInstance(flags, false, 1000, copy);
    // The variable is needed only while the copy starts; left set, it could reach the helpers of
    // later tests.
    qunsetenv("LD_LIBRARY_PATH");
    const QString line = other->nextLine();
    // A primary prints its socket path after the role, so only the start of the line is compared.
    QVERIFY2(line.startsWith(copyRole), qPrintable(line));
}

void SingleApplicationTest::garbageOnSocketIsNoNotice()
{
    auto primary = startInstance(kClientFlags);
    const QString socketPath = primarySocket(primary->nextLine());
    QVERIFY(!socketPath.isEmpty());

    QLocalSocket junk;
    junk.connectToServer(socketPath);
    QVERIFY(junk.waitForConnected(2000));
    junk.write(QByteArray(200, 'x') + '\n');
    QVERIFY(junk.waitForBytesWritten(2000));
    // The test never closes this connection, so the primary has to drop it. Waiting for that makes
    // sure the junk was dealt with before the real notice is sent.
    QTRY_COMPARE_WITH_TIMEOUT(junk.state(), QLocalSocket::UnconnectedState, 5000);

    // The primary still serves a real notice afterwards, and it is the first one counted.
    auto second = startInstance(kClientFlags);
    QCOMPARE(second->nextLine(), QStringLiteral("secondary notified"));
    QCOMPARE(primary->nextLine(), QStringLiteral("instanceStarted 1"));
}

QTEST_GUILESS_MAIN(SingleApplicationTest)
#include "tst_singleapplication.moc"
