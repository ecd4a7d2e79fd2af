/*
 * Runs DevConSupervisor's install, automatic install, reinstall and uninstall operations against a
 * machine and driver folder built afresh in each test body. A test first lays down packages,
 * adapters and a device console, then creates a supervisor with the driver folder and a status
 * path, and runs one operation while stdout is captured. The outcome is judged from several sides:
 * return code, console lines, the argument lists devcon received, the status file, and the driver
 * kind or adapters left afterwards. Setup has to be complete before the operation starts, because
 * the expected fallbacks depend on which packages and ready adapters it finds.
 */
#include "tapfixture.h"

#include "platform/osinfo.h"
#include "tapwarden/devconsupervisor.h"
#include "tapwarden/tapadapterinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

// These two GUIDs have to differ: the removal tests look adapters up by GUID to tell the removed
// one from the one that must survive.
const QString kReadyStandardGuid = QStringLiteral("{0901AAAA-0000-4000-8000-000000000001}");
const QString kReadyOwnGuid = QStringLiteral("{CAFE0000-0000-4000-8000-000000000002}");
const QString kDriverFolderName = QStringLiteral("app");

// What lies in the standard driver's OemVista package folder.
enum class Package { Good, WrongCase, Missing };

} // namespace

// The macro has to stand at global scope, outside the unnamed namespace. Without it Package could
// not be used as a test data column and fetched again with QFETCH.
Q_DECLARE_METATYPE(Package)

class TestTapInstall : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    // Qt Test pairs a test with its data by the _data suffix, so both names have to change
    // together. The test slot then runs once for each row.
    void installPolicy_data();
    void installPolicy();
    void ownDriverInstall();

    void autoWithReadyOwnAdapterRunsNothing();
    void autoFallsBackToStandardDriver();
    void autoInstallsOwnDriver();
    void autoWithLegacyPolicySkipsOwnDriver();

    void reinstallRemovesStandardDevicesFirst();
    void uninstallRemovesCurrentKind_data();
    void uninstallRemovesCurrentKind();
    void nonZeroDevconCodeFails_data();
    void nonZeroDevconCodeFails();
    void missingDevconFailsEveryOperation_data();
    void missingDevconFailsEveryOperation();

    void noStatusPathWritesOnlyConsole();
    void unwritableStatusFileIsSkipped();
};

// Qt Test calls this slot by its name after each test function and each data row, also when a
// check failed, so OsInfo is reset before the next one starts.
void TestTapInstall::cleanup()
{
    VeltoPlatform::OsInfo::reset();
}

// Each row: the install policy, what the OemVista and legacy packages hold, whether a
// ready standard adapter exists beforehand; and the expected console steps, return
// code and reported command line. Steps: "vista:<code>" and "legacy:<code>" are devcon
// runs, "nodetect" the line that no ready adapter was found, "done" or "failed:<which>"
// the report.
void TestTapInstall::installPolicy_data()
{
    // Kept as an int and cast to Tap0901Policy in the test, so the rows depend on the enumerator
    // values. As the rows show, 0 goes on to the legacy package when the vista run fails or leaves
    // no ready adapter, 1 goes on only when no adapter is ready, and 2 uses the legacy package
    // alone.
    QTest::addColumn<int>("policy");
    QTest::addColumn<Package>("vista");
    QTest::addColumn<bool>("legacyPresent");
    QTest::addColumn<bool>("readyBefore");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("result");

    using P = Package;
    // Splits at single spaces, and the order of the words is the order of the expected output. A
    // double space would give an empty step, which installPolicy() would take for a failure of the
    // legacy command.
    auto steps = [](const char *s) { return QString::fromLatin1(s).split(QLatin1Char(' ')); };

    QTest::newRow("auto: vista works") << 0 << P::Good << true << false << steps("vista:0 done") << 0;
    // A ready adapter does not stop this policy from trying the legacy package after a failed
    // vista run; it only keeps the "nodetect" line from being printed.
    QTest::newRow("auto: vista fails, adapter ready, legacy runs")
        << 0 << P::Missing << true << true << steps("vista:2 legacy:0 done") << 0;
    QTest::newRow("auto: vista fails, adapter ready, legacy fails")
        << 0 << P::Missing << false << true << steps("vista:2 legacy:2 failed:legacy") << 1;
    QTest::newRow("auto: vista fails, nothing ready")
        << 0 << P::Missing << true << false << steps("vista:2 nodetect legacy:0 done") << 0;
    // The vista run returns 0 here, but the package carries TAP0901 instead of tap0901, and the
    // row expects that no ready adapter is found. Exit code 0 alone is therefore not enough to end
    // the installation.
    QTest::newRow("auto: vista works but no adapter ready")
        << 0 << P::WrongCase << true << false << steps("vista:0 nodetect legacy:0 done") << 0;
    QTest::newRow("auto: nothing works")
        << 0 << P::Missing << false << false << steps("vista:2 nodetect legacy:2 failed:legacy") << 1;

    QTest::newRow("missing: vista works") << 1 << P::Good << true << false << steps("vista:0 done") << 0;
    // The legacy package is present on purpose: the failure shows that it is left alone because an
    // adapter is ready, not because it is missing. The report names the vista command.
    QTest::newRow("missing: vista fails, adapter ready, no legacy")
        << 1 << P::Missing << true << true << steps("vista:2 failed:vista") << 1;
    QTest::newRow("missing: vista fails, nothing ready")
        << 1 << P::Missing << true << false << steps("vista:2 nodetect legacy:0 done") << 0;
    QTest::newRow("missing: vista works but no adapter ready, legacy fails")
        << 1 << P::WrongCase << false << false << steps("vista:0 nodetect legacy:2 failed:legacy") << 1;
    // There is no legacy package, so an unwanted legacy run would return 2 and make the row fail.
    QTest::newRow("missing: vista works while another adapter is ready")
        << 1 << P::Good << false << true << steps("vista:0 done") << 0;

    // The vista package is good in both legacy rows, yet no vista step is expected. In the second
    // row the adapter that was ready beforehand does not turn the failed legacy run into a
    // success.
    QTest::newRow("legacy only") << 2 << P::Good << true << false << steps("legacy:0 done") << 0;
    QTest::newRow("legacy only, legacy fails") << 2 << P::Good << false << true << steps("legacy:2 failed:legacy") << 1;
}

void TestTapInstall::installPolicy()
{
    QFETCH(int, policy);
    QFETCH(Package, vista);
    QFETCH(bool, legacyPresent);
    QFETCH(bool, readyBefore);
    QFETCH(QStringList, steps);
    QFETCH(int, result);

    // Declared first and therefore destroyed last, after the folder and the supervisor that work
    // with paths below it.
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    // With Missing nothing is written, so devcon is pointed at an absent file and the rows expect
    // code 2. WrongCase writes the same file name as Good and differs only in the case of the id.
    if (vista != Package::Missing)
        drivers.writePackage(QStringLiteral("tap0901"), QStringLiteral("OemVista.inf"),
                             vista == Package::Good ? QStringLiteral("tap0901") : QStringLiteral("TAP0901"));
    if (legacyPresent)
        drivers.writePackage(QStringLiteral("tap0901_legacy"), QStringLiteral("OemWin2k.inf"), QStringLiteral("tap0901"));
    if (readyBefore)
        machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tap0901"), kReadyStandardGuid, QStringLiteral("Ethernet"));

    // A longer file from an earlier run must be replaced, not overwritten in part.
    const QString status = machine.path(QStringLiteral("status.json"));
    {
        // The inner scope ends the life of this QFile, which flushes and closes it before the
        // supervisor writes to the same path.
        QFile old(status);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(1000, 'x'));
    }

    DevConSupervisor supervisor(drivers.path(), status);
    supervisor.setTapDriverType(DevConSupervisor::Tap0901);
    supervisor.setTap0901Policy(DevConSupervisor::Tap0901Policy(policy));

    // Capturing begins after the setup and right before the call, so the output to compare comes
    // from the operation itself.
    StdoutCapture capture;
    const int rc = supervisor.installTap();
    const QByteArray output = capture.take();

    // The path is needed even when the package was not written, because the expected command line
    // still names it.
    const QString vistaInf = drivers.packagePath(QStringLiteral("tap0901"), QStringLiteral("OemVista.inf"));
    const QString legacyInf = drivers.packagePath(QStringLiteral("tap0901_legacy"), QStringLiteral("OemWin2k.inf"));
    // Both packages install the same id, tap0901; only the inf path tells the commands apart. The
    // quotes belong to the printed text, while the recorded runs hold the bare arguments.
    auto commandLine = [&](const QString &inf) {
        return QStringLiteral("\"%1\" install \"%2\" tap0901").arg(drivers.devconPath(), inf);
    };

    // Each step is translated into the console lines, the devcon runs and the final status it must
    // cause. For example, "vista:2 nodetect legacy:0 done" gives 2 + 1 + 2 + 1 = 6 lines, two runs
    // and a status that reports success for install.
    QStringList lines;
    QList<QStringList> runs;
    QByteArray expectedStatus;
    for (const QString &step : steps) {
        // "vista:2" splits into "vista" and "2"; a step without a colon, such as "done", leaves
        // the second part empty.
        const QString which = step.section(QLatin1Char(':'), 0, 0);
        const QString arg = step.section(QLatin1Char(':'), 1);
        if (which == QLatin1String("vista") || which == QLatin1String("legacy")) {
            const QString inf = which == QLatin1String("vista") ? vistaInf : legacyInf;
            lines << QStringLiteral("Run: ") + commandLine(inf) << QStringLiteral("devcon return code: ") + arg;
            runs << QStringList{QStringLiteral("install"), inf, QStringLiteral("tap0901")};
        } else if (which == QLatin1String("nodetect")) {
            lines << QStringLiteral("OpenVPN could not detect installed tap0901 driver.");
        } else if (which == QLatin1String("done")) {
            lines << QStringLiteral("Command done: install.");
            expectedStatus = statusDone(QStringLiteral("install"), QStringLiteral("tap0901"));
        } else {
            // The console shows this message between "Error: " and a full stop, while the status
            // file gets it without either.
            const QString message =
                QStringLiteral("Command failed: ") + commandLine(arg == QLatin1String("vista") ? vistaInf : legacyInf);
            lines << QStringLiteral("Error: ") + message + QLatin1Char('.');
            expectedStatus = statusError(message, QStringLiteral("tap0901"));
        }
    }

    QCOMPARE(rc, result);
    QCOMPARE(supervisorLines(output), lines);
    QCOMPARE(machine.devconRuns(), runs);
    QCOMPARE(readFile(status), expectedStatus);
    // installTap() keeps the chosen kind even when it fails; installAutoTap() is the one that may
    // change it.
    QCOMPARE(supervisor.tapDriverType(), DevConSupervisor::Tap0901);
}

void TestTapInstall::ownDriverInstall()
{
    // The policy concerns the standard driver only.
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    drivers.writeAllPackages();
    const QString status = machine.path(QStringLiteral("status.json"));
    // No kind is set here, and the commands expected below show that a new supervisor starts with
    // the own driver, tapkivo.
    DevConSupervisor supervisor(drivers.path(), status);
    supervisor.setTap0901Policy(DevConSupervisor::Tap0901LegacyOnly);

    StdoutCapture capture;
    QCOMPARE(supervisor.installTap(), 0);
    const QString inf = drivers.packagePath(QStringLiteral("tapkivo"), QStringLiteral("OemVista.inf"));
    QCOMPARE(supervisorLines(capture.take()),
             QStringList({QStringLiteral("Run: \"%1\" install \"%2\" tapkivo").arg(drivers.devconPath(), inf),
                          QStringLiteral("devcon return code: 0"), QStringLiteral("Command done: install.")}));
    QCOMPARE(machine.devconRuns(),
             QList<QStringList>({{QStringLiteral("install"), inf, QStringLiteral("tapkivo")}}));
    QCOMPARE(readFile(status), statusDone(QStringLiteral("install"), QStringLiteral("tapkivo")));

    // adapters() is asked after the installation, so the adapter created by the devcon run has to
    // show up without a new supervisor.
    const QList<TapAdapterInfo> installed = supervisor.adapters();
    QCOMPARE(installed.size(), 1);
    QVERIFY(installed.first().isReady());
    QCOMPARE(installed.first().name(), QStringLiteral("Ethernet"));
}

void TestTapInstall::autoWithReadyOwnAdapterRunsNothing()
{
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    drivers.writeAllPackages();
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tapkivo"), kReadyOwnGuid, QStringLiteral("Kivo"));
    const QString status = machine.path(QStringLiteral("status.json"));

    DevConSupervisor supervisor(drivers.path(), status);
    // Starting from the standard kind makes the last check meaningful: finding the ready own
    // adapter has to switch the supervisor to TapKivo.
    supervisor.setTapDriverType(DevConSupervisor::Tap0901);
    StdoutCapture capture;
    QCOMPARE(supervisor.installAutoTap(), 0);
    QCOMPARE(supervisorLines(capture.take()), QStringList{QStringLiteral("OpenVPN detected installed tapkivo driver.")});
    QVERIFY(machine.devconRuns().isEmpty());
    // Nothing was run, so nothing is reported either: a caller gets 0 but must not count on a
    // status file in this case.
    QVERIFY(!QFileInfo::exists(status));
    QCOMPARE(supervisor.tapDriverType(), DevConSupervisor::TapKivo);
}

void TestTapInstall::autoFallsBackToStandardDriver()
{
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    // Only the standard package is written, so the own driver's run ends with code 2 and sets off
    // the fallback. The overall result is still 0, since it comes from the second installation.
    drivers.writePackage(QStringLiteral("tap0901"), QStringLiteral("OemVista.inf"), QStringLiteral("tap0901"));
    const QString status = machine.path(QStringLiteral("status.json"));

    DevConSupervisor supervisor(drivers.path(), status);
    StdoutCapture capture;
    QCOMPARE(supervisor.installAutoTap(), 0);

    const QString ownInf = drivers.packagePath(QStringLiteral("tapkivo"), QStringLiteral("OemVista.inf"));
    const QString vistaInf = drivers.packagePath(QStringLiteral("tap0901"), QStringLiteral("OemVista.inf"));
    const QString ownCommand = QStringLiteral("\"%1\" install \"%2\" tapkivo").arg(drivers.devconPath(), ownInf);
    QCOMPARE(supervisorLines(capture.take()),
             QStringList({QStringLiteral("Run: ") + ownCommand, QStringLiteral("devcon return code: 2"),
                          QStringLiteral("Error: Command failed: ") + ownCommand + QLatin1Char('.'),
                          QStringLiteral("OpenVPN could not detect installed tapkivo driver. Installing default driver..."),
                          QStringLiteral("Run: \"%1\" install \"%2\" tap0901").arg(drivers.devconPath(), vistaInf),
                          QStringLiteral("devcon return code: 0"), QStringLiteral("Command done: install.")}));
    QCOMPARE(machine.devconRuns(), QList<QStringList>({{QStringLiteral("install"), ownInf, QStringLiteral("tapkivo")},
                                                       {QStringLiteral("install"), vistaInf, QStringLiteral("tap0901")}}));
    // The last report wins, and the kind stays changed.
    QCOMPARE(readFile(status), statusDone(QStringLiteral("install"), QStringLiteral("tap0901")));
    QCOMPARE(supervisor.tapDriverType(), DevConSupervisor::Tap0901);
    QVERIFY(supervisor.checkOpenVpnAdapters());
}

void TestTapInstall::autoInstallsOwnDriver()
{
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    drivers.writeAllPackages();
    const QString status = machine.path(QStringLiteral("status.json"));

    DevConSupervisor supervisor(drivers.path(), status);
    StdoutCapture capture;
    QCOMPARE(supervisor.installAutoTap(), 0);
    const QStringList lines = supervisorLines(capture.take());
    // The first two lines, the command and its return code, are left out here because
    // ownDriverInstall() compares them in full. The closing "Installed tapkivo driver." line comes
    // from the automatic path; a plain installTap() does not print it.
    QCOMPARE(lines.mid(2), QStringList({QStringLiteral("Command done: install."), QStringLiteral("Installed tapkivo driver.")}));
    // A single run proves that the standard driver is not tried once the own one is installed.
    QCOMPARE(machine.devconRuns().size(), 1);
    QCOMPARE(readFile(status), statusDone(QStringLiteral("install"), QStringLiteral("tapkivo")));
    QCOMPARE(supervisor.tapDriverType(), DevConSupervisor::TapKivo);
}

void TestTapInstall::autoWithLegacyPolicySkipsOwnDriver()
{
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    drivers.writeAllPackages();
    // Even a ready own adapter is not looked at.
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tapkivo"), kReadyOwnGuid, QStringLiteral("Kivo"));
    const QString status = machine.path(QStringLiteral("status.json"));

    DevConSupervisor supervisor(drivers.path(), status);
    supervisor.setTap0901Policy(DevConSupervisor::Tap0901LegacyOnly);
    StdoutCapture capture;
    QCOMPARE(supervisor.installAutoTap(), 0);
    // The output is taken but not compared; the recorded runs below already show that only the
    // legacy package was used.
    capture.take();
    const QString legacyInf = drivers.packagePath(QStringLiteral("tap0901_legacy"), QStringLiteral("OemWin2k.inf"));
    QCOMPARE(machine.devconRuns(), QList<QStringList>({{QStringLiteral("install"), legacyInf, QStringLiteral("tap0901")}}));
    QCOMPARE(readFile(status), statusDone(QStringLiteral("install"), QStringLiteral("tap0901")));
    QCOMPARE(supervisor.tapDriverType(), DevConSupervisor::Tap0901);
}

void TestTapInstall::reinstallRemovesStandardDevicesFirst()
{
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    drivers.writeAllPackages();
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tap0901"), kReadyStandardGuid, QStringLiteral("Standard"));
    machine.addAdapter(QStringLiteral("0001"), QStringLiteral("tapkivo"), kReadyOwnGuid, QStringLiteral("Kivo"));
    const QString status = machine.path(QStringLiteral("status.json"));

    DevConSupervisor supervisor(drivers.path(), status);
    supervisor.setTapDriverType(DevConSupervisor::TapKivo);
    StdoutCapture capture;
    // The removal names tap0901 although the current kind is TapKivo, and the existing own adapter
    // stays, so one old and one new adapter make the two counted at the end. Both devcon runs
    // share one report, "reinstall" for tapkivo.
    QCOMPARE(supervisor.reinstallTap(), 0);

    const QString ownInf = drivers.packagePath(QStringLiteral("tapkivo"), QStringLiteral("OemVista.inf"));
    QCOMPARE(supervisorLines(capture.take()),
             QStringList({QStringLiteral("Run: \"%1\" remove tap0901").arg(drivers.devconPath()),
                          QStringLiteral("devcon return code: 0"),
                          QStringLiteral("Run: \"%1\" install \"%2\" tapkivo").arg(drivers.devconPath(), ownInf),
                          QStringLiteral("devcon return code: 0"), QStringLiteral("Command done: reinstall.")}));
    QCOMPARE(machine.devconRuns(), QList<QStringList>({{QStringLiteral("remove"), QStringLiteral("tap0901")},
                                                       {QStringLiteral("install"), ownInf, QStringLiteral("tapkivo")}}));
    QCOMPARE(readFile(status), statusDone(QStringLiteral("reinstall"), QStringLiteral("tapkivo")));

    // The standard adapter and its device are gone; the own driver has two adapters now.
    DevConSupervisor standard(drivers.path(), QString());
    // A second supervisor looks at the standard kind, so the first keeps TapKivo for the count
    // below. The device path is checked separately because the adapter list and the device both
    // have to be gone.
    standard.setTapDriverType(DevConSupervisor::Tap0901);
    QVERIFY(standard.adapters().isEmpty());
    QVERIFY(!QFileInfo::exists(TapAdapterInfo::devicePath(kReadyStandardGuid)));
    QCOMPARE(supervisor.adapters().size(), 2);
}

void TestTapInstall::uninstallRemovesCurrentKind_data()
{
    // Cast to TapDriverType in the test: 0 has to be the own driver and 1 the standard one, or the
    // hardware ids in the rows no longer match.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("hardwareId");
    // The GUID of the other driver's adapter, which the removal must not touch.
    QTest::addColumn<QString>("survivor");
    QTest::newRow("own") << 0 << QStringLiteral("tapkivo") << kReadyStandardGuid;
    QTest::newRow("standard") << 1 << QStringLiteral("tap0901") << kReadyOwnGuid;
}

void TestTapInstall::uninstallRemovesCurrentKind()
{
    QFETCH(int, kind);
    QFETCH(QString, hardwareId);
    QFETCH(QString, survivor);
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    // No package is written, since removal passes only a hardware id to devcon and needs no inf
    // file.
    drivers.linkDevcon();
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tap0901"), kReadyStandardGuid, QStringLiteral("Standard"));
    machine.addAdapter(QStringLiteral("0001"), QStringLiteral("tapkivo"), kReadyOwnGuid, QStringLiteral("Kivo"));
    const QString status = machine.path(QStringLiteral("status.json"));

    DevConSupervisor supervisor(drivers.path(), status);
    supervisor.setTapDriverType(DevConSupervisor::TapDriverType(kind));
    StdoutCapture capture;
    QCOMPARE(supervisor.uninstallTap(), 0);
    QCOMPARE(supervisorLines(capture.take()),
             QStringList({QStringLiteral("Run: \"%1\" remove %2").arg(drivers.devconPath(), hardwareId),
                          QStringLiteral("devcon return code: 0"), QStringLiteral("Command done: uninstall.")}));
    QCOMPARE(readFile(status), statusDone(QStringLiteral("uninstall"), hardwareId));
    QVERIFY(supervisor.adapters().isEmpty());
    // The supervisor lists only the kind just removed, so the survivor is checked through an
    // adapter object built from its GUID; the name is left empty because readiness does not need
    // it here.
    QVERIFY(TapAdapterInfo(QString(), survivor).isReady());
}

// A device console that is another program: its exit code 1, or a file that cannot be
// started at all.
void TestTapInstall::nonZeroDevconCodeFails_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("startable");
    // Held as text because it is pasted straight into the expected "devcon return code: " line.
    // The code -2 is expected when the program could not be started, and the "Run: " line is still
    // printed before it.
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("reported"); // the command line of the report

    QTest::newRow("install, code 1") << "install" << true << "1" << "install";
    QTest::newRow("install, cannot start") << "install" << false << "-2" << "install";
    // A failed removal ends the reinstall, so the report names the remove command and the install
    // command is never run.
    QTest::newRow("reinstall, removal code 1") << "reinstall" << true << "1" << "remove";
    QTest::newRow("uninstall, code 1") << "uninstall" << true << "1" << "remove";
    QTest::newRow("uninstall, cannot start") << "uninstall" << false << "-2" << "remove";
}

void TestTapInstall::nonZeroDevconCodeFails()
{
    QFETCH(QString, operation);
    QFETCH(bool, startable);
    QFETCH(QString, code);
    QFETCH(QString, reported);
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.writeAllPackages();
    if (startable) {
        // /bin/false ignores its arguments and exits with 1, so these rows need a Unix-like
        // system.
        drivers.linkDevcon(QStringLiteral("/bin/false"));
    } else {
        // linkDevcon() is not called in this branch, so the folder for the device console is
        // created by hand. The file has to exist, or the operation would stop at the "does not
        // exist" error that missingDevconFailsEveryOperation() covers.
        QVERIFY(QDir().mkpath(QFileInfo(drivers.devconPath()).absolutePath()));
        QFile notAProgram(drivers.devconPath());
        QVERIFY(notAProgram.open(QIODevice::WriteOnly));
        notAProgram.write("not a program\n");
    }
    const QString status = machine.path(QStringLiteral("status.json"));
    DevConSupervisor supervisor(drivers.path(), status);

    StdoutCapture capture;
    // A value that no operation is expected to return, so it cannot be mistaken for a real result.
    int rc = -100;
    if (operation == QLatin1String("install"))
        rc = supervisor.installTap();
    else if (operation == QLatin1String("reinstall"))
        rc = supervisor.reinstallTap();
    else
        rc = supervisor.uninstallTap();
    const QStringList lines = supervisorLines(capture.take());

    // The removed id depends on the operation: reinstall removes tap0901 even though the current
    // kind is the own driver, while uninstall removes the current kind, tapkivo.
    const QString command = reported == QLatin1String("install")
        ? QStringLiteral("\"%1\" install \"%2\" tapkivo")
              .arg(drivers.devconPath(), drivers.packagePath(QStringLiteral("tapkivo"), QStringLiteral("OemVista.inf")))
        : QStringLiteral("\"%1\" remove %2")
              .arg(drivers.devconPath(), operation == QLatin1String("reinstall") ? QStringLiteral("tap0901")
                                                                                 : QStringLiteral("tapkivo"));
    QCOMPARE(rc, 1);
    // Comparing the whole list also proves that nothing follows the first failure, such as the
    // second half of a reinstall.
    QCOMPARE(lines, QStringList({QStringLiteral("Run: ") + command, QStringLiteral("devcon return code: ") + code,
                                 QStringLiteral("Error: Command failed: ") + command + QLatin1Char('.')}));
    // The status names the supervisor's current kind, not the id in the failed command: the
    // reinstall row fails on "remove tap0901" and still reports tapkivo.
    QCOMPARE(readFile(status), statusError(QStringLiteral("Command failed: ") + command, QStringLiteral("tapkivo")));
}

void TestTapInstall::missingDevconFailsEveryOperation_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("errors");      // how many times the missing file is reported
    QTest::addColumn<QString>("reported"); // the driver of the last report
    QTest::newRow("install") << "install" << 0 << 1 << "tapkivo";
    QTest::newRow("install standard") << "install" << 1 << 1 << "tap0901";
    // Tries the own driver, then the standard one.
    QTest::newRow("installAuto") << "installAuto" << 0 << 2 << "tap0901";
    QTest::newRow("reinstall") << "reinstall" << 0 << 1 << "tapkivo";
    QTest::newRow("uninstall standard") << "uninstall" << 1 << 1 << "tap0901";
}

void TestTapInstall::missingDevconFailsEveryOperation()
{
    QFETCH(QString, operation);
    QFETCH(int, kind);
    QFETCH(int, errors);
    QFETCH(QString, reported);
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.writeAllPackages(); // everything but the device console
    const QString status = machine.path(QStringLiteral("status.json"));
    DevConSupervisor supervisor(drivers.path(), status);
    supervisor.setTapDriverType(DevConSupervisor::TapDriverType(kind));

    StdoutCapture capture;
    int rc = -100;
    // The names have to match those in the data rows exactly, as any other text ends up in
    // uninstallTap().
    if (operation == QLatin1String("install"))
        rc = supervisor.installTap();
    else if (operation == QLatin1String("installAuto"))
        rc = supervisor.installAutoTap();
    else if (operation == QLatin1String("reinstall"))
        rc = supervisor.reinstallTap();
    else
        rc = supervisor.uninstallTap();
    const QStringList lines = supervisorLines(capture.take());

    const QString message = QStringLiteral("File [%1] does not exist").arg(drivers.devconPath());
    QCOMPARE(rc, 1);
    QStringList expectedErrors;
    for (int i = 0; i < errors; ++i)
        expectedErrors << QStringLiteral("Error: ") + message + QLatin1Char('.');
    // Only the error lines are compared, because the automatic installation also prints other
    // lines between its two attempts. Its row expects the same error twice, once for each driver.
    QCOMPARE(lines.filter(QStringLiteral("Error: ")), expectedErrors);
    // The missing file is noticed before a command line is printed, so there must be neither a
    // "Run: " line nor a recorded run.
    QVERIFY(lines.filter(QStringLiteral("Run: ")).isEmpty());
    QVERIFY(machine.devconRuns().isEmpty());
    // The file holds one report only. After the two failed attempts of installAuto it is the
    // second one, for tap0901.
    QCOMPARE(readFile(status), statusError(message, reported));
}

void TestTapInstall::noStatusPathWritesOnlyConsole()
{
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    drivers.writeAllPackages();
    // Listed after the setup, so that only files created by the operation count as new.
    // QDir::Files leaves out subfolders, and with them the contents of the driver folder.
    const QStringList before = QDir(machine.path()).entryList(QDir::Files);
    // The working directory is watched too, because a file opened by a bare relative name would
    // land there and not in the machine's folder.
    const QStringList cwdBefore = QDir::current().entryList(QDir::Files);

    DevConSupervisor supervisor(drivers.path(), QString());
    StdoutCapture capture;
    QCOMPARE(supervisor.installTap(), 0);
    QVERIFY(supervisorLines(capture.take()).contains(QStringLiteral("Command done: install.")));
    // Only the device console's log is new.
    QCOMPARE(QDir(machine.path()).entryList(QDir::Files), QStringList(before) << QStringLiteral("devcon.log"));
    QCOMPARE(QDir::current().entryList(QDir::Files), cwdBefore);
}

void TestTapInstall::unwritableStatusFileIsSkipped()
{
    TapMachine machine;
    DriverFolder drivers(machine.path(kDriverFolderName));
    drivers.linkDevcon();
    drivers.writeAllPackages();
    // None of the parent folders exist, so the file cannot be opened for writing unless somebody
    // creates them first.
    const QString status = machine.path(QStringLiteral("no/such/folder/status.json"));

    DevConSupervisor supervisor(drivers.path(), status);
    StdoutCapture capture;
    // A report that cannot be written does not change the result: the driver is installed, 0 is
    // returned and the console still ends with the success line. The last check shows that the
    // missing folders are not created for it.
    QCOMPARE(supervisor.installTap(), 0);
    QCOMPARE(supervisorLines(capture.take()).last(), QStringLiteral("Command done: install."));
    QVERIFY(!QFileInfo::exists(status));
}

// Provides a main() with a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestTapInstall)
#include "tst_tapinstall.moc"
