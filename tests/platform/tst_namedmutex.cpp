/*
 * Checks that a NamedMutex has one holder at a time, within a process and between processes, and
 * that its lock files are kept in a private folder. Rival holders are either a second object here
 * or a HelperProcess, whose "held" or "busy" line tells the test when the attempt is over. The
 * folder tests steer runtimeDirectory() through XDG_RUNTIME_DIR and TMPDIR, which belong to the
 * whole process, so an EnvGuard restores each of them.
 */
#include "helperprocess.h"

#include "platform/namedmutex.h"
#include "support/common/testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using VeltoPlatform::NamedMutex;

namespace {

// Puts an environment variable back when the scope ends.
class EnvGuard
{
public:
    // Whether the variable was set is kept apart from its value, because an unset variable and an
    // empty one both read as empty. The name is kept as a pointer and must outlive the guard; the
    // tests pass literals.
    explicit EnvGuard(const char *name)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name)) {}
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_value;
};

// The permission bits of the path itself, with the file type masked off. lstat() does not follow
// links, so a link is not judged by its target. A failure gives 0, which matches none of the modes
// the tests expect.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace

class NamedMutexTest : public QObject
{
    Q_OBJECT

private slots:
    void secondHolderInSameProcessIsRefused();
    void invalidNamesAreRefused_data();
    void invalidNamesAreRefused();
    void mutexHeldByChildBlocksUntilChildIsKilled();
    void programsStartedByHolderDoNotKeepTheMutex();
    void fallbackFolderIsPrivate();
    void fallbackFolderOfAnotherUserIsRefused();
};

void NamedMutexTest::secondHolderInSameProcessIsRefused()
{
    // Two objects share one name, so the refusal below shows that the lock belongs to an object
    // and not to the process.
    NamedMutex first(QStringLiteral("ivelto_global_mtext"));
    NamedMutex second(QStringLiteral("ivelto_global_mtext"));
    QVERIFY(first.tryAcquire());
    QVERIFY(first.isHeld());
    QVERIFY2(!first.tryAcquire(), "a holder asking again gets false");
    QVERIFY(!second.tryAcquire());

    first.release();
    QVERIFY(!first.isHeld());
    QVERIFY(second.tryAcquire());
    second.release();

    // The file stays behind, and does not keep anybody out.
    QVERIFY(QFileInfo::exists(first.lockFilePath()));
    QCOMPARE(modeOf(first.lockFilePath()), mode_t(0600));
    QVERIFY(first.tryAcquire());
}

void NamedMutexTest::invalidNamesAreRefused_data()
{
    // The name becomes part of a file name in the runtime folder, so a separator or a dot name
    // could lead out of it.
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << QString();
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("dot dot") << QStringLiteral("..");
    QTest::newRow("slash") << QStringLiteral("a/b");
    QTest::newRow("parent path") << QStringLiteral("../escape");
    QTest::newRow("absolute") << QStringLiteral("/tmp/escape");
    QTest::newRow("windows namespace") << QStringLiteral("Global\\ivelto");
    QTest::newRow("newline") << QStringLiteral("a\nb");
    // The explicit length of 3 keeps the nul and the "b"; without it the string would end after
    // "a" and be a valid name.
    QTest::newRow("nul") << QString::fromUtf8("a\0b", 3);
    QTest::newRow("too long") << QString(201, QLatin1Char('m'));
}

void NamedMutexTest::invalidNamesAreRefused()
{
    QFETCH(QString, name);
    // Listed before the mutex is constructed, so a file left by either the constructor or
    // tryAcquire() would show up in the comparison below.
    const QStringList before = QDir(NamedMutex::runtimeDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    NamedMutex mutex(name);
    QVERIFY(!NamedMutex::isValidName(name));
    QVERIFY(!mutex.tryAcquire());
    QVERIFY(mutex.lockFilePath().isEmpty());
    QCOMPARE(QDir(NamedMutex::runtimeDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/escape.mutex")));
}

void NamedMutexTest::mutexHeldByChildBlocksUntilChildIsKilled()
{
    const QString name = QStringLiteral("held-by-child");
    HelperProcess child({QStringLiteral("mutex-hold"), name});
    QVERIFY(child.started());
    // Waiting for this line makes sure the child has the mutex before this process asks for it.
    QCOMPARE(child.nextLine(), QStringLiteral("held"));

    NamedMutex mutex(name);
    QVERIFY(!mutex.tryAcquire());

    // Returns once the child has been reaped, so the attempt below does not race with its end.
    child.killHard();
    QVERIFY(QFileInfo::exists(mutex.lockFilePath()));
    QVERIFY2(mutex.tryAcquire(), "the file of a killed holder must not block");

    // And now the child is the one that is kept out.
    HelperProcess late({QStringLiteral("mutex-hold"), name});
    QCOMPARE(late.nextLine(), QStringLiteral("busy"));
    // The helper exits with 1 after "busy"; it does not wait for the mutex to come free.
    QCOMPARE(late.waitForExit(), 1);
}

void NamedMutexTest::programsStartedByHolderDoNotKeepTheMutex()
{
    const QString name = QStringLiteral("holder-with-grandchild");
    HelperProcess child({QStringLiteral("mutex-hold-spawn"), name});
    const QString line = child.nextLine();
    QVERIFY2(line.startsWith(QLatin1String("held ")), qPrintable(line));
    // Skips the five characters of "held ", so "held 4321" gives 4321. Text that is no number
    // gives 0, which the next check stops: kill() with pid 0 would signal this test's own process
    // group.
    const pid_t grandchild = pid_t(line.mid(5).toLongLong());
    QVERIFY(grandchild > 1);
    // Ends the detached "sleep" on every way out of the function, including the early return of a
    // failed check.
    struct Reaper {
        pid_t pid;
        ~Reaper() { ::kill(pid, SIGKILL); }
    } reaper{grandchild};
    // Signal 0 is not delivered and just tests that the process exists. The grandchild has to be
    // alive here, or the test would prove nothing about inherited locks.
    QCOMPARE(::kill(grandchild, 0), 0);

    child.killHard();
    NamedMutex mutex(name);
    QVERIFY2(mutex.tryAcquire(), "the lock must die with its holder, not live on in the programs it started");
}

void NamedMutexTest::fallbackFolderIsPrivate()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Declared after the temporary folder, so the variables are restored before the folder they
    // point to is removed.
    EnvGuard xdg("XDG_RUNTIME_DIR");
    EnvGuard tmpdir("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));

    // For user id 1000 this is "velto-1000" inside the temporary folder.
    const QString expected = tmp.path() + QStringLiteral("/velto-%1").arg(::geteuid());
    // The call also creates the folder, whose mode is read next.
    QCOMPARE(NamedMutex::runtimeDirectory(), expected);
    QCOMPARE(modeOf(expected), mode_t(0700));

    // A folder of ours that was left open is narrowed before use.
    QVERIFY(::chmod(QFile::encodeName(expected).constData(), 0777) == 0);
    NamedMutex mutex(QStringLiteral("fallback"));
    QVERIFY(mutex.tryAcquire());
    QCOMPARE(mutex.lockFilePath(), expected + QStringLiteral("/fallback.mutex"));
    QCOMPARE(modeOf(expected), mode_t(0700));

    // An XDG_RUNTIME_DIR that others can enter is not used.
    QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("open")));
    QVERIFY(::chmod(QFile::encodeName(tmp.path() + QStringLiteral("/open")).constData(), 0755) == 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(tmp.path() + QStringLiteral("/open")));
    QCOMPARE(NamedMutex::runtimeDirectory(), expected);
}

void NamedMutexTest::fallbackFolderOfAnotherUserIsRefused()
{
    // Giving a folder to another user with chown() takes root.
    VELTO_REQUIRE_ROOT();
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    EnvGuard xdg("XDG_RUNTIME_DIR");
    EnvGuard tmpdir("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));

    // Somebody else made the folder first (in a shared /tmp anybody can): it is not used.
    const QString planted = tmp.path() + QStringLiteral("/velto-%1").arg(::geteuid());
    QVERIFY(QDir().mkdir(planted));
    QVERIFY(::chown(QFile::encodeName(planted).constData(), 65534, 65534) == 0);
    QVERIFY(NamedMutex::runtimeDirectory().isEmpty());
    NamedMutex mutex(QStringLiteral("planted"));
    QVERIFY(!mutex.tryAcquire());
    // The refused mutex must not have written into the folder either; rmdir() below also needs it
    // empty.
    QVERIFY(!QFileInfo::exists(planted + QStringLiteral("/planted.mutex")));

    // Nor is a link to a folder of ours.
    QVERIFY(QDir().rmdir(planted));
    QVERIFY(QDir().mkdir(tmp.path() + QStringLiteral("/real")));
    // The target belongs to this user, so a check that followed the link would accept it. The link
    // itself has to be noticed.
    QVERIFY(QFile::link(tmp.path() + QStringLiteral("/real"), planted));
    QVERIFY(NamedMutex::runtimeDirectory().isEmpty());
}

QTEST_GUILESS_MAIN(NamedMutexTest)
#include "tst_namedmutex.moc"
