#include "servicecontroller.h"
#include "support/common/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using QSvcCtl::ServiceController;

namespace {

// lstat() looks at a link itself, not at its target. The mask drops the file type bits, so 0100600
// becomes 0600. A path that cannot be read gives 0, which matches none of the expected modes.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// A process that has ended but is not yet reaped keeps its /proc entry with state Z, and counts as
// gone here. In "412 (sleep) S 1" the last parenthesis is at index 10, so the state is read at
// index 12.
bool processExists(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The program name may itself contain parentheses, so the search runs from the end.
    const int close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z';
}

QString readTrimmed(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

} // namespace

class ServiceControllerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fullLifeCycleOnTheStandIn();
    void installResolvesTheExecutable_data();
    void installResolvesTheExecutable();
    void installRefusesAnotherExecutableUnderTheSameName();
    void startOfAMissingExecutableFails();
    void serviceThatDiesAtOnceIsNotStarted();
    void stopEscalatesToKill();
    void foreignPidIsNeitherRunningNorKilled();
    void badNamesAndRecordsAreRefused_data();
    void badNamesAndRecordsAreRefused();
    void foreignServiceFolderIsNotTrusted();

private:
    QString standIn() const { return VeltoTest::binDir() + QStringLiteral("/velto_standin_service"); }
    // A copy of the stand-in under another name in a scratch application folder.
    QString copyStandIn(const QString &fileName);

    // Both folders live for one test function or data row: init() creates them, cleanup() deletes
    // them, and the deletion removes their contents from disk.
    QTemporaryDir *m_root = nullptr;
    QTemporaryDir *m_apps = nullptr;
    // A failed QVERIFY returns from the test at once and may leave a service running; cleanup()
    // kills the processes listed here.
    QList<qint64> m_spawned;
};

void ServiceControllerTest::initTestCase()
{
    // Never the machine's own service folder, whatever a test does.
    QVERIFY(qEnvironmentVariableIsSet("VELTO_SERVICE_ROOT"));
    QVERIFY(QFileInfo(standIn()).isExecutable());
}

void ServiceControllerTest::init()
{
    m_root = new QTemporaryDir;
    m_apps = new QTemporaryDir;
    QVERIFY(m_root->isValid() && m_apps->isValid());
    // The folder is only named, not created: install() has to make it, and the life cycle test
    // checks the mode it gets.
    ServiceController::setServiceRoot(m_root->filePath(QStringLiteral("services")));
    // Undoes the 300 ms that stopEscalatesToKill() leaves behind in the static setting.
    ServiceController::setStopTimeout(5000);
    qunsetenv("VELTO_STANDIN_FAIL");
    qunsetenv("VELTO_STANDIN_IGNORE_TERM");
}

void ServiceControllerTest::cleanup()
{
    for (qint64 pid : qAsConst(m_spawned))
        ::kill(pid_t(pid), SIGKILL);
    m_spawned.clear();
    ServiceController::setServiceRoot(QString());
    delete m_root;
    delete m_apps;
    m_root = m_apps = nullptr;
}

// install() derives the service name from the file name, so the name chosen here is also the one
// to build the controller with. QFile::copy() does not overwrite, hence the removal first. An
// empty string means the copy failed.
QString ServiceControllerTest::copyStandIn(const QString &fileName)
{
    const QString path = m_apps->filePath(fileName);
    QFile::remove(path);
    if (!QFile::copy(standIn(), path))
        return QString();
    return path;
}

void ServiceControllerTest::fullLifeCycleOnTheStandIn()
{
    const QString exe = copyStandIn(QStringLiteral("veltovpnserv"));
    QVERIFY(!exe.isEmpty());
    const QString portFile = m_apps->filePath(QStringLiteral("port"));
    const QString pidFile = m_apps->filePath(QStringLiteral("own.pid"));

    // Built before anything is installed and used to the end, so its answers have to follow the
    // current state, not the moment of construction.
    ServiceController service(QStringLiteral("veltovpnserv"));
    QVERIFY(!service.isInstalled());
    QVERIFY(!service.isRunning());
    QVERIFY(!service.start());

    // The client names the Windows file; the file without ".exe" is registered.
    QVERIFY(ServiceController::install(m_apps->filePath(QStringLiteral("veltovpnserv.exe")),
                                       {"--port", "0", "--port-file", portFile, "--pid-file", pidFile}));
    QVERIFY(service.isInstalled());
    QCOMPARE(service.executablePath(), QFileInfo(exe).canonicalFilePath());
    QVERIFY(!service.isRunning());
    // Installing the same again is no error.
    QVERIFY(ServiceController::install(exe, {"--port", "0", "--port-file", portFile, "--pid-file", pidFile}));

    const QString root = ServiceController::serviceRoot();
    QCOMPARE(modeOf(root), mode_t(0700));
    QCOMPARE(modeOf(root + QStringLiteral("/veltovpnserv.json")), mode_t(0600));

    QVERIFY(service.start());
    QVERIFY(service.isRunning());
    const qint64 pid = service.processId();
    m_spawned << pid;
    QVERIFY(pid > 1);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(portFile), 10000);
    QCOMPARE(readTrimmed(pidFile).toLongLong(), pid);
    QCOMPARE(modeOf(root + QStringLiteral("/veltovpnserv.pid")), mode_t(0600));

    // It is a live service: it answers on its loopback port.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(readTrimmed(portFile).toUInt()));
    QVERIFY(socket.waitForConnected(5000));
    socket.write("{\"command\":\"setup_kill_switch\"}\n");
    QTRY_VERIFY_WITH_TIMEOUT(socket.canReadLine(), 5000);
    QCOMPARE(socket.readLine().trimmed(), QByteArray("{\"status\":\"ok\"}"));
    socket.close();

    // A second controller of the same name sees the same state; a second start is no error.
    ServiceController other(QStringLiteral("veltovpnserv"));
    QVERIFY(other.isRunning());
    QVERIFY(other.start());
    QCOMPARE(other.processId(), pid);

    QVERIFY(service.stop());
    QVERIFY(!service.isRunning());
    QVERIFY(!processExists(pid));
    QVERIFY2(!QFile::exists(pidFile), "SIGTERM lets the service end in order");
    QVERIFY(service.isInstalled());
    QVERIFY(service.stop());

    // It starts again after a stop, then uninstall stops it and removes the record.
    QVERIFY(service.start());
    const qint64 second = service.processId();
    m_spawned << second;
    QVERIFY(second > 1 && second != pid);
    QVERIFY(service.uninstall());
    QVERIFY(!service.isInstalled());
    QVERIFY(!service.isRunning());
    QVERIFY(!processExists(second));
    QVERIFY(QDir(root).entryList({QStringLiteral("veltovpnserv.json"), QStringLiteral("veltovpnserv.pid")}).isEmpty());
    QVERIFY(!service.uninstall());
}

// An existing .exe file is used as it stands, yet its service name drops the suffix: tool.exe is
// registered as tool. For other.exe neither that file nor one called other exists, so install()
// fails.
void ServiceControllerTest::installResolvesTheExecutable_data()
{
    QTest::addColumn<QString>("onDisk");
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("serviceName");
    QTest::newRow("exe dropped") << "veltovpnserv" << "veltovpnserv.exe" << true << "veltovpnserv";
    QTest::newRow("plain path") << "veltovpnserv" << "veltovpnserv" << true << "veltovpnserv";
    QTest::newRow("real exe file") << "tool.exe" << "tool.exe" << true << "tool";
    QTest::newRow("missing file") << "veltovpnserv" << "other.exe" << false << "other";
    QTest::newRow("missing without exe") << "veltovpnserv" << "absent" << false << "absent";
    QTest::newRow("folder") << "veltovpnserv" << "" << false << "";
}

void ServiceControllerTest::installResolvesTheExecutable()
{
    QFETCH(QString, onDisk);
    QFETCH(QString, given);
    QFETCH(bool, installed);
    QFETCH(QString, serviceName);
    QVERIFY(!copyStandIn(onDisk).isEmpty());
    QCOMPARE(ServiceController::install(m_apps->filePath(given)), installed);
    if (!serviceName.isEmpty())
        QCOMPARE(ServiceController(serviceName).isInstalled(), installed);
}

// Both files are called veltovpnserv and so map to one service name. The second install() must
// fail and leave the first record alone, which the path check confirms.
void ServiceControllerTest::installRefusesAnotherExecutableUnderTheSameName()
{
    const QString first = copyStandIn(QStringLiteral("veltovpnserv"));
    QVERIFY(ServiceController::install(first));
    QTemporaryDir elsewhere;
    const QString second = elsewhere.filePath(QStringLiteral("veltovpnserv"));
    QVERIFY(QFile::copy(standIn(), second));
    QVERIFY(!ServiceController::install(second));
    QCOMPARE(ServiceController(QStringLiteral("veltovpnserv")).executablePath(), QFileInfo(first).canonicalFilePath());

    // A program that others may rewrite is not taken as a service.
    const QString open = copyStandIn(QStringLiteral("openservice"));
    // Mode 0777 gives group and others write access; apart from its name, only this sets the file
    // apart from the accepted copy.
    QVERIFY(::chmod(QFile::encodeName(open).constData(), 0777) == 0);
    QVERIFY(!ServiceController::install(open));
}

// Being installed depends on the record, not on the executable: with the file gone the service
// still counts as installed, cannot start, and can still be uninstalled.
void ServiceControllerTest::startOfAMissingExecutableFails()
{
    const QString exe = copyStandIn(QStringLiteral("veltovpnserv"));
    QVERIFY(ServiceController::install(exe));
    QVERIFY(QFile::remove(exe));
    ServiceController service(QStringLiteral("veltovpnserv"));
    QVERIFY(service.isInstalled());
    QVERIFY(!service.start());
    QVERIFY(!service.isRunning());
    QVERIFY(service.uninstall());
}

void ServiceControllerTest::serviceThatDiesAtOnceIsNotStarted()
{
    const QString exe = copyStandIn(QStringLiteral("veltovpnserv"));
    QVERIFY(ServiceController::install(exe, {"--fail"}));
    ServiceController service(QStringLiteral("veltovpnserv"));
    // start() has to notice the early exit, so launching the process is not enough for it to
    // return true.
    QVERIFY(!service.start());
    QVERIFY(!service.isRunning());
    QVERIFY(!QFile::exists(ServiceController::serviceRoot() + QStringLiteral("/veltovpnserv.pid")));
    // Its output is kept in the service's log.
    QVERIFY(readTrimmed(ServiceController::serviceRoot() + QStringLiteral("/veltovpnserv.log")).contains(QLatin1String("failing on purpose")));
}

void ServiceControllerTest::stopEscalatesToKill()
{
    const QString exe = copyStandIn(QStringLiteral("stubborn"));
    QVERIFY(ServiceController::install(exe, {"--ignore-term"}));
    ServiceController service(QStringLiteral("stubborn"));
    QVERIFY(service.start());
    const qint64 pid = service.processId();
    m_spawned << pid;
    ServiceController::setStopTimeout(300);
    QVERIFY(service.stop());
    QVERIFY(!processExists(pid));
    QVERIFY(!service.isRunning());
}

void ServiceControllerTest::foreignPidIsNeitherRunningNorKilled()
{
    const QString exe = copyStandIn(QStringLiteral("veltovpnserv"));
    QVERIFY(ServiceController::install(exe));
    // The pid file names a live process of another program (a pid that was reused).
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(other.waitForStarted());
    QFile pid(ServiceController::serviceRoot() + QStringLiteral("/veltovpnserv.pid"));
    QVERIFY(pid.open(QIODevice::WriteOnly));
    pid.write(QByteArray::number(other.processId()) + '\n');
    pid.close();

    ServiceController service(QStringLiteral("veltovpnserv"));
    QVERIFY(!service.isRunning());
    // With no process of its own to end, stop() succeeds and leaves the pid named in the file
    // alone.
    QVERIFY(service.stop());
    QVERIFY(service.uninstall());
    QCOMPARE(other.state(), QProcess::Running);
    QVERIFY(processExists(other.processId()));
    other.kill();
    other.waitForFinished();
}

// An empty record means that no file is written and the name alone must be refused. The last three
// rows are valid JSON with one wrong field each: a different name, a relative executable, a number
// as argument.
void ServiceControllerTest::badNamesAndRecordsAreRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("record");
    QTest::newRow("path in name") << "../escape" << QByteArray();
    QTest::newRow("hidden name") << ".veltovpnserv" << QByteArray();
    QTest::newRow("blank in name") << "velto vpn" << QByteArray();
    QTest::newRow("not json") << "veltovpnserv" << QByteArray("garbage");
    QTest::newRow("other name") << "veltovpnserv" << QByteArray(R"({"name":"x","executable":"/bin/sleep","arguments":[]})");
    QTest::newRow("relative executable") << "veltovpnserv" << QByteArray(R"({"name":"veltovpnserv","executable":"sleep","arguments":[]})");
    QTest::newRow("argument not text") << "veltovpnserv" << QByteArray(R"({"name":"veltovpnserv","executable":"/bin/sleep","arguments":[30]})");
}

void ServiceControllerTest::badNamesAndRecordsAreRefused()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, record);
    const QString root = ServiceController::serviceRoot();
    QVERIFY(QDir().mkpath(root));
    // mkpath() follows the umask. Mode 0700 keeps the folder from being the reason for a refusal
    // that should come from the name or the record.
    QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!record.isEmpty()) {
        QFile f(root + QLatin1Char('/') + name + QStringLiteral(".json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(record);
    }
    ServiceController service(name);
    QVERIFY(!service.isInstalled());
    QVERIFY(!service.start());
    QVERIFY(!service.isRunning());
    QVERIFY(!service.uninstall());
}

void ServiceControllerTest::foreignServiceFolderIsNotTrusted()
{
    VELTO_REQUIRE_ROOT();
    const QString exe = copyStandIn(QStringLiteral("veltovpnserv"));
    QVERIFY(ServiceController::install(exe));
    // Somebody else owns the folder now: its records could name any program.
    const QString root = ServiceController::serviceRoot();
    QVERIFY(::chown(QFile::encodeName(root).constData(), 65534, 65534) == 0);
    ServiceController service(QStringLiteral("veltovpnserv"));
    QVERIFY(!service.isInstalled());
    QVERIFY(!service.start());
    QVERIFY(!ServiceController::install(copyStandIn(QStringLiteral("another"))));
    QVERIFY(::chown(QFile::encodeName(root).constData(), ::geteuid(), ::getegid()) == 0);
    // The same object accepts the record again without a new install(), so ownership is checked at
    // each call and the record was left intact.
    QVERIFY(service.isInstalled());
}

QTEST_GUILESS_MAIN(ServiceControllerTest)
#include "tst_servicecontroller.moc"
