/*
 * Runs the tapmend executable as a child process against a simulated machine and checks what it
 * leaves behind: exit code, console lines, status file and the recorded devcon calls. A test first
 * builds its own TapMachine, because the child takes its environment at the moment it starts, and
 * then passes the machine to runTapmend(). Expected command lines are rebuilt through
 * DevConSupervisor instead of being written out. The exit codes expected are 0 for a completed
 * reinstall, 1 for a failed command and 2 for a refused command line.
 */
#include "tapfixture.h"

#include "support/common/testsupport.h"
#include "tapwarden/devconsupervisor.h"
#include "tapwarden/tapadapterinfo.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

namespace {
// Marks the adapter planted before a repair. Finding a different GUID afterwards proves that the
// adapter was replaced and not just kept.
const QString kStandardGuid = QStringLiteral("{0901BBBB-0000-4000-8000-000000000001}");
}

// The repair tool as the client runs it: a child process in the application folder.
class TestTapMend : public QObject
{
    Q_OBJECT

private slots:
    void reinstallSucceeds_data();
    void reinstallSucceeds();
    void reinstallFailureIsReported();
    void badCommandLineIsRefused_data();
    void badCommandLineIsRefused();

private:
    struct Run {
        // Stays -1 when the tool does not finish or crashes, so such a run cannot match an
        // expected 0, 1 or 2.
        int exitCode = -1;
        QByteArray output;
        QByteArray errors;
    };
    Run runTapmend(const TapMachine &machine, const QStringList &args);
    QString tapmend() const { return VeltoTest::binDir() + QStringLiteral("/tapmend"); }
    QString devcon() const;
};

QString TestTapMend::devcon() const
{
    // Asking the supervisor for the path keeps the expected command text in step with its own way
    // of locating devcon.
    DevConSupervisor probe(VeltoTest::binDir(), QString());
    return probe.devConPath();
}

TestTapMend::Run TestTapMend::runTapmend(const TapMachine &machine, const QStringList &args)
{
    QProcess process;
    process.setProgram(tapmend());
    process.setArguments(args);
    // The tests pass a bare file name after --statusfile and then look for it under
    // machine.path(), so the child has to start there.
    process.setWorkingDirectory(machine.path());
    // TapMachine has exported the registry, device root and devcon log.
    process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    process.start();
    Run run;
    // Also false when the program could not be started. The caller then gets the default Run, with
    // exit code -1 and no output.
    if (!process.waitForFinished(60000))
        return run;
    // QProcess gives no valid exit code after a crash, so a crash is mapped to -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}

void TestTapMend::reinstallSucceeds_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("package");
    QTest::newRow("own driver")
        << QStringList{"--reinstall", "tapkivo", "--statusfile", "tapmend_status.json"} << "tapkivo" << "tapkivo";
    // Split from "--statusfile  tapmend_status.json" with its two blanks.
    QTest::newRow("standard driver, empty word before the file")
        << QStringList{"--reinstall", "tap0901", "--statusfile", "", "tapmend_status.json"} << "tap0901" << "tap0901";
    QTest::newRow("status file first")
        << QStringList{"--statusfile", "tapmend_status.json", "--reinstall", "tapkivo"} << "tapkivo" << "tapkivo";
}

void TestTapMend::reinstallSucceeds()
{
    QFETCH(QStringList, args);
    QFETCH(QString, driver);
    QFETCH(QString, package);
    TapMachine machine;
    // Every row starts with a standard adapter, so the removal step has something to remove even
    // when the other driver is installed next.
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tap0901"), kStandardGuid, QStringLiteral("Old"));

    const Run run = runTapmend(machine, args);
    QCOMPARE(run.exitCode, 0);

    DevConSupervisor installed(VeltoTest::binDir(), QString());
    const QString inf = VeltoTest::binDir() + QLatin1Char('/') + package + QLatin1Char('/') + installed.arch()
        + QStringLiteral("/OemVista.inf");
    // Fixes the order as well as the text: tap0901 is removed first, whichever driver the row then
    // installs.
    QCOMPARE(supervisorLines(run.output),
             QStringList({QStringLiteral("Run: \"%1\" remove tap0901").arg(devcon()),
                          QStringLiteral("devcon return code: 0"),
                          QStringLiteral("Run: \"%1\" install \"%2\" %3").arg(devcon(), inf, driver),
                          QStringLiteral("devcon return code: 0"), QStringLiteral("Command done: reinstall.")}));
    QCOMPARE(readFile(machine.path(QStringLiteral("tapmend_status.json"))), statusDone(QStringLiteral("reinstall"), driver));
    // Compares the arguments as devcon received them, one by one, which the quoted command in the
    // printed line cannot show.
    QCOMPARE(machine.devconRuns(), QList<QStringList>({{QStringLiteral("remove"), QStringLiteral("tap0901")},
                                                       {QStringLiteral("install"), inf, driver}}));

    // The old standard adapter went; one adapter of the repaired driver is ready.
    installed.setTapDriverType(driver == QLatin1String("tapkivo") ? DevConSupervisor::TapKivo : DevConSupervisor::Tap0901);
    const QList<TapAdapterInfo> adapters = installed.adapters();
    QCOMPARE(adapters.size(), 1);
    QVERIFY(adapters.first().guid() != kStandardGuid);
    QVERIFY(adapters.first().isReady());
}

void TestTapMend::reinstallFailureIsReported()
{
    TapMachine machine;
    // A device root that cannot be made: the driver installs but no device can be created.
    {
        // Opening for writing creates an ordinary file at the path where the device folder would
        // have to be.
        QFile blocker(machine.deviceRoot());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const Run run = runTapmend(machine, {"--reinstall", "tapkivo", "--statusfile", "tapmend_status.json"});
    QCOMPARE(run.exitCode, 1);

    DevConSupervisor layout(VeltoTest::binDir(), QString());
    const QString inf = VeltoTest::binDir() + QStringLiteral("/tapkivo/") + layout.arch() + QStringLiteral("/OemVista.inf");
    const QString command = QStringLiteral("\"%1\" install \"%2\" tapkivo").arg(devcon(), inf);
    const QStringList lines = supervisorLines(run.output);
    // Skips the first two lines, which belong to the removal step, and compares the failed
    // installation alone.
    QCOMPARE(lines.mid(2), QStringList({QStringLiteral("Run: ") + command, QStringLiteral("devcon return code: 2"),
                                        QStringLiteral("Error: Command failed: ") + command + QLatin1Char('.')}));
    // The message expected here has neither the "Error: " prefix nor the closing full stop of the
    // console line.
    QCOMPARE(readFile(machine.path(QStringLiteral("tapmend_status.json"))),
             statusError(QStringLiteral("Command failed: ") + command, QStringLiteral("tapkivo")));
    // devcon left nothing half-installed.
    QVERIFY(layout.adapters().isEmpty());
}

void TestTapMend::badCommandLineIsRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("nothing") << QStringList{};
    QTest::newRow("unknown driver") << QStringList{"--reinstall", "tap0902", "--statusfile", "tapmend_status.json"};
    QTest::newRow("driver missing") << QStringList{"--statusfile", "tapmend_status.json", "--reinstall"};
    QTest::newRow("unknown option") << QStringList{"--uninstall", "tapkivo", "--statusfile", "tapmend_status.json"};
    QTest::newRow("status file only") << QStringList{"--statusfile", "tapmend_status.json"};
}

void TestTapMend::badCommandLineIsRefused()
{
    QFETCH(QStringList, args);
    TapMachine machine;
    const Run run = runTapmend(machine, args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.errors.contains("Usage: tapmend"));
    // Refusal has to come before any effect: no devcon call and no status file, even in the rows
    // that name a status file correctly.
    QVERIFY(machine.devconRuns().isEmpty());
    QVERIFY(!QFileInfo::exists(machine.path(QStringLiteral("tapmend_status.json"))));
}

QTEST_GUILESS_MAIN(TestTapMend)
#include "tst_tapmend.moc"
