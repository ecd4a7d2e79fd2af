// The program's start-up and shutdown, run as child processes against their own home folders.

#include "support/common/childprocess.h"
#include "support/common/testsupport.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using VeltoTest::ChildProcess;

namespace {

// A private home folder for one test. The temporary folder is deleted with the object, so it has
// to outlive the processes that use it, and stopService() must run while it still exists.
struct Home {
    QTemporaryDir dir{VeltoTest::testHome() + QStringLiteral("/case-XXXXXX")};
    QString config() const { return dir.path() + QStringLiteral("/config"); }
    QString data() const { return dir.path() + QStringLiteral("/data"); }
    // Follows from the organisation and application names that startupprobe passes to
    // VeltoApplication, "Kivo Service" and "Kivo". If those change, this path and the log path
    // must change with them.
    QString settingsFile() const { return config() + QStringLiteral("/Kivo Service/Kivo.conf"); }
    QString logFile() const { return data() + QStringLiteral("/Kivo Service/Kivo/Kivo.log"); }
    QString serviceRoot() const { return dir.path() + QStringLiteral("/services"); }

    QProcessEnvironment env(const QString &serviceExecutable) const
    {
        // Starts from the caller's environment so that PATH and library paths survive, then
        // replaces what decides where files go. insert() overwrites, so a test can still change
        // single values afterwards.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config());
        env.insert(QStringLiteral("XDG_DATA_HOME"), data());
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path() + QStringLiteral("/run"));
        env.insert(QStringLiteral("VELTO_SERVICE_ROOT"), serviceRoot());
        env.insert(QStringLiteral("VELTO_SERVICE_EXECUTABLE"), serviceExecutable);
        // Lets the programs run without a display. The X display test replaces this value with
        // "xcb".
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    Home()
    {
        QDir().mkpath(dir.path() + QStringLiteral("/run"));
        // The XDG rules require the runtime directory to be accessible to its owner alone, and Qt
        // checks its permissions.
        QFile::setPermissions(dir.path() + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

QString binary(const char *name)
{
    return VeltoTest::binDir() + QLatin1Char('/') + QLatin1String(name);
}

// The service program the run installs: the stand-in service under the service's own name,
// since the service is registered under the name of its program.
QString standInService()
{
    // The static local runs the copy once per test program; later calls just return the path.
    static const QString path = [] {
        const QString dir = VeltoTest::testHome() + QStringLiteral("/servicebin");
        QDir().mkpath(dir);
        const QString target = dir + QStringLiteral("/veltovpnserv");
        // QFile::copy() does not overwrite, so a copy left by an earlier run has to go first.
        QFile::remove(target);
        QFile::copy(binary("velto_standin_service"), target);
        return target;
    }();
    return path;
}

} // namespace

// The tests share one pattern: create a Home, start startupprobe or kivo in it, wait for its end
// or for a line in its log, then examine output, exit code, log and settings. startupprobe serves
// where message boxes must be read or the program has to quit by itself; kivo serves where it must
// keep running until it is stopped from outside.
class StartupTest : public QObject
{
    Q_OBJECT

private slots:
    void failingStartShowsBoxAndExitsNonZero_data();
    void failingStartShowsBoxAndExitsNonZero();
    void startRunsWithLogAndSavesSettingsOnQuit();
    void passwordUrlIsMaskedInTheLog();
    void secondCopyRaisesTheFirstAndExits();
    void killedCopyLeavesNothingThatBlocksTheNextStart();
    void windowAppearsOnAnXDisplay();

private:
    void stopService(const Home &home);
};

void StartupTest::failingStartShowsBoxAndExitsNonZero_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("serviceExecutable");
    QTest::addColumn<QString>("simulateNoSsl");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("settingsSaved");
    QTest::addColumn<bool>("serviceFailsToRun");

    // In this row and the next two the settings file must exist although the start failed. In the
    // mutex row it must not, because a refused copy has to leave the settings alone.
    QTest::newRow("tls library missing") << QStringList() << standInService() << "1"
                                         << "Failed to load OpenSSL." << true << false;
    QTest::newRow("service program missing") << QStringList() << QStringLiteral("/nonexistent/veltovpnserv.exe")
                                             << "0" << "Failed to configure system service." << true << false;
    QTest::newRow("service does not start") << QStringList() << standInService() << "0"
                                            << "Failed to configure system service." << true << true;
    // The probe takes the mutex itself before it starts the application. If it can't, it returns
    // 90 without a box, and the box check below keeps that from passing as the expected refusal.
    QTest::newRow("another copy holds the mutex") << QStringList{QStringLiteral("--hold-mutex")} << standInService()
                                                  << "0" << "Kivo already running." << false << false;
}

void StartupTest::failingStartShowsBoxAndExitsNonZero()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, serviceExecutable);
    QFETCH(QString, simulateNoSsl);
    QFETCH(QString, box);
    QFETCH(bool, settingsSaved);
    QFETCH(bool, serviceFailsToRun);

    Home home;
    QProcessEnvironment env = home.env(serviceExecutable);
    env.insert(QStringLiteral("VELTO_SIMULATE_NO_OPENSSL"), simulateNoSsl);
    if (serviceFailsToRun)
        env.insert(QStringLiteral("VELTO_STANDIN_FAIL"), QStringLiteral("1")); // the service ends at once
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(binary("startupprobe"), arguments);
    QVERIFY(probe.waitForFinished(30000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    // A crash can also give a non-zero code, so a normal exit is required separately.
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QVERIFY2(probe.exitCode() != 0, qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("box: ") + box), qPrintable(out));
    // The probe prints one "box: " line for each message box text, so a second box shown after the
    // first would fail here.
    QCOMPARE(out.count(QStringLiteral("box: ")), 1);
    QCOMPARE(QFile::exists(home.settingsFile()), settingsSaved);
    stopService(home);
}

void StartupTest::startRunsWithLogAndSavesSettingsOnQuit()
{
    Home home;
    QProcess probe;
    probe.setProcessEnvironment(home.env(standInService()));
    // The probe asks for quit through a 50 ms timer, so this run passes through the event loop and
    // the regular shutdown.
    probe.start(binary("startupprobe"), {QStringLiteral("--quit-after-start")});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    QVERIFY(!QString::fromUtf8(probe.readAllStandardOutput()).contains(QStringLiteral("box: ")));

    const QString log = VeltoTest::readFile(home.logFile());
    QVERIFY2(log.contains(QStringLiteral("OpenSSL version: ")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("VeltoApplication::saveSettings() - save settings.")));
    QFileInfo logInfo(home.logFile());
    // Masks out the two read bits and compares with no permissions at all: the log must not be
    // readable by the group or by others.
    QCOMPARE(logInfo.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

    // Opened by explicit path and format, because this process doesn't have the child's XDG
    // variables. The child has ended by now, so its settings are on disk.
    QSettings saved(home.settingsFile(), QSettings::IniFormat);
    // toInt() gives 0 for a missing key, so a setting that was not saved fails as well as a wrong
    // one.
    QCOMPARE(saved.value(QStringLiteral("OpenVPNConnectionConfugurationType")).toInt(), 3);
    QCOMPARE(saved.value(QStringLiteral("ShadowSocksLocalProxyPort")).toInt(), 7755);
    stopService(home);
}

void StartupTest::passwordUrlIsMaskedInTheLog()
{
    Home home;
    // An unusual text, so that finding it in the log can only mean the password got there.
    const QString secret = QStringLiteral("s3cr3t-P4ss");
    QProcess probe;
    probe.setProcessEnvironment(home.env(standInService()));
    probe.start(binary("startupprobe"),
                {QStringLiteral("--quit-after-start"), QStringLiteral("--log-url"),
                 QStringLiteral("https://127.0.0.1:8443/api/login/?username=demo&password=") + secret});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    const QString log = VeltoTest::readFile(home.logFile());
    // Checked first because the absence of the password alone would prove nothing: a log without
    // the request line would pass that check too.
    QVERIFY2(log.contains(QStringLiteral("startupprobe - request ****AUTH URL****")), qPrintable(log));
    QVERIFY(!log.contains(secret));
    stopService(home);
}

void StartupTest::secondCopyRaisesTheFirstAndExits()
{
    Home home;
    ChildProcess first;
    QVERIFY(first.start(binary("kivo"), {}, home.env(standInService())));
    // The first copy has to be in its event loop before the second starts; otherwise the result
    // would depend on which one got further.
    QVERIFY2(VeltoTest::waitForFileText(home.logFile(), QStringLiteral("event loop started"), 20000),
             qPrintable(VeltoTest::readFile(home.logFile())));

    QProcess second;
    // The same home, so both copies share settings, runtime directory and log path.
    second.setProcessEnvironment(home.env(standInService()));
    second.start(binary("kivo"), QStringList());
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    // Handing over to a running copy counts as success, unlike the mutex row above, where the
    // start ends with a box and a non-zero code.
    QCOMPARE(second.exitCode(), 0);
    // Waited for rather than read once, since the line may reach the log after the second copy has
    // ended.
    QVERIFY(VeltoTest::waitForFileText(home.logFile(), QStringLiteral("another copy was started"), 10000));
    QCOMPARE(first.process().state(), QProcess::Running);

    // Not a valid success code, so the comparison fails if terminate() doesn't fill it in. The
    // settings are read after this point because the check is about what the shutdown saved.
    int exitCode = -1;
    QVERIFY(first.terminate(20000, &exitCode));
    QCOMPARE(exitCode, 0);
    QSettings saved(home.settingsFile(), QSettings::IniFormat);
    QVERIFY(saved.contains(QStringLiteral("VmsFilePath")));
    stopService(home);
}

void StartupTest::killedCopyLeavesNothingThatBlocksTheNextStart()
{
    Home home;
    {
        // The inner block destroys this object before the next copy starts. The home stays the
        // same, so the next start meets whatever files the killed copy left.
        ChildProcess crashed;
        QVERIFY(crashed.start(binary("kivo"), {}, home.env(standInService())));
        QVERIFY(VeltoTest::waitForFileText(home.logFile(), QStringLiteral("event loop started"), 20000));
        crashed.kill(); // SIGKILL: no clean-up runs
    }
    // The old log already contains "event loop started". Without removing it, the wait below would
    // succeed at once, whether or not the new copy got that far.
    QFile::remove(home.logFile());
    ChildProcess next;
    QVERIFY(next.start(binary("kivo"), {}, home.env(standInService())));
    QVERIFY2(VeltoTest::waitForFileText(home.logFile(), QStringLiteral("event loop started"), 20000),
             qPrintable(VeltoTest::readFile(home.logFile())));
    int exitCode = -1;
    QVERIFY(next.terminate(20000, &exitCode));
    QCOMPARE(exitCode, 0);
    stopService(home);
}

void StartupTest::windowAppearsOnAnXDisplay()
{
    VELTO_REQUIRE_PROGRAM("/usr/bin/Xvfb");
    // A display of our own; Xvfb writes the display number it chose to the pipe.
    ChildProcess xvfb;
    // File descriptor 1 is standard output, so the display number arrives through QProcess.
    // Letting Xvfb choose avoids a clash with displays already in use.
    QVERIFY(xvfb.start(QStringLiteral("/usr/bin/Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")}));
    QVERIFY(xvfb.process().waitForReadyRead(20000));
    // Xvfb writes the bare number and a line feed: "99\n" becomes ":99".
    const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.process().readLine()).trimmed();

    Home home;
    QProcessEnvironment env = home.env(standInService());
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Declared after xvfb and therefore destroyed before it, so the display outlasts its client.
    ChildProcess kivo;
    QVERIFY(kivo.start(binary("kivo"), {}, env));
    QVERIFY2(VeltoTest::waitForFileText(home.logFile(), QStringLiteral("event loop started"), 20000),
             qPrintable(VeltoTest::readFile(home.logFile())));

    // The window is mapped with the program's title.
    QString tree;
    // The log line doesn't guarantee that the window is already in the tree, so it is polled: up
    // to 50 times with 100 ms between, about five seconds plus the run time of xwininfo. The
    // quotes belong to the search text, so a title such as "Kivo Service" does not match.
    for (int attempt = 0; attempt < 50 && !tree.contains(QStringLiteral("\"Kivo\"")); ++attempt) {
        QProcess xwininfo;
        xwininfo.setProcessEnvironment(env);
        xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
        QVERIFY(xwininfo.waitForFinished(10000));
        tree = QString::fromUtf8(xwininfo.readAllStandardOutput());
        if (!tree.contains(QStringLiteral("\"Kivo\"")))
            QTest::qWait(100); // the window manager-less display maps asynchronously
    }
    QVERIFY2(tree.contains(QStringLiteral("\"Kivo\"")), qPrintable(tree));

    // Optional: a picture is taken only if the variable names a file, and while the window is
    // still open. Its outcome does not affect the test.
    const QString shot = qEnvironmentVariable("VELTO_SCREENSHOT");
    if (!shot.isEmpty()) {
        QProcess grab;
        grab.setProcessEnvironment(env);
        grab.start(binary("velto_screenshot"), {shot});
        grab.waitForFinished(10000);
    }
    int exitCode = -1;
    QVERIFY(kivo.terminate(20000, &exitCode));
    QCOMPARE(exitCode, 0);
    stopService(home);
}

void StartupTest::stopService(const Home &home)
{
    // The stand-in service the run installed and started: stop it through its pid file.
    QDir services(home.serviceRoot());
    // A service folder that was not created gives an empty list, so this can also be called after
    // a start that failed early.
    for (const QString &pidFile : services.entryList({QStringLiteral("*.pid")}, QDir::Files)) {
        bool ok = false;
        const qint64 pid = VeltoTest::readFile(services.filePath(pidFile)).trimmed().toLongLong(&ok);
        // The sign matters: kill() with 0 would signal the test's own process group, and with -1
        // every process it may signal. An empty or non-numeric file leaves ok false and is
        // skipped.
        if (ok && pid > 0)
            ::kill(pid_t(pid), SIGKILL);
    }
}

// The test process needs no GUI itself; the child processes get their platform from the
// environment.
QTEST_GUILESS_MAIN(StartupTest)
#include "tst_startup.moc"
