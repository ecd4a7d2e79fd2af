/*
 * Checks how AppProgram finds a program by its Windows name and runs it: waited for, detached, or
 * prepared for the caller's own QProcess. Most tests start velto_platform_helper in its "args"
 * mode, which writes the arguments it got to a JSON file and exits with a given code; readArgs()
 * reads that file back for comparison. The application folder is state shared through AppProgram,
 * so init() sets it before each test row and cleanup() clears it again.
 */
#include "helperprocess.h"

#include "platform/appprogram.h"
#include "support/common/testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using VeltoPlatform::AppProgram;

namespace {

// The marker for a missing file differs from every list the tests expect, so a program that wrote
// nothing is not mistaken for one that got no arguments.
QStringList readArgs(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no file>")};
    QStringList out;
    for (const QJsonValue &v : QJsonDocument::fromJson(f.readAll()).array())
        out << v.toString();
    return out;
}

} // namespace

class AppProgramTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void windowsNameMapsToProgram_data();
    void windowsNameMapsToProgram();
    void argumentsArriveOneByOne_data();
    void argumentsArriveOneByOne();
    void exitCodeIsReturned_data();
    void exitCodeIsReturned();
    void runsInTheApplicationFolder();
    void timeOutKillsTheProgram();
    void missingOrForeignProgramsDoNotStart_data();
    void missingOrForeignProgramsDoNotStart();
    void detachedStartOutlivesTheCall();
    void preparedProcessReportsItsEnd();

private:
    // One folder serves all tests and rows, so each test uses its own file name in it.
    QTemporaryDir m_scratch;
};

void AppProgramTest::init()
{
    AppProgram::setApplicationDir(VeltoTest::binDir());
}

void AppProgramTest::cleanup()
{
    // Runs after a failed row too, so a temporary folder set by one test does not reach the next.
    AppProgram::setApplicationDir(QString());
}

void AppProgramTest::windowsNameMapsToProgram_data()
{
    QTest::addColumn<QString>("windowsName");
    QTest::addColumn<QString>("program");
    QTest::newRow("exe dropped") << "tapmend.exe" << "tapmend";
    QTest::newRow("upper-case exe") << "PROXYWRIGHT.EXE" << "PROXYWRIGHT";
    QTest::newRow("no exe") << "veltovpnserv" << "veltovpnserv";
    // Just one suffix goes: "tool.exe.exe" becomes "tool.exe", not "tool".
    QTest::newRow("only the last exe") << "tool.exe.exe" << "tool.exe";
    QTest::newRow("exe inside the name") << "my.exe.tool" << "my.exe.tool";
}

void AppProgramTest::windowsNameMapsToProgram()
{
    QFETCH(QString, windowsName);
    QFETCH(QString, program);
    QCOMPARE(AppProgram::programName(windowsName), program);
    QCOMPARE(AppProgram::resolve(windowsName), VeltoTest::binDir() + QLatin1Char('/') + program);
}

void AppProgramTest::argumentsArriveOneByOne_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("blanks") << QStringList{"--reinstall", "tap kivo", "  two  blanks  "};
    QTest::newRow("quotes") << QStringList{"say \"hi\"", "it's", "\"", "'"};
    // Passed through a shell, the first and fifth of these would create files named "pwned" and
    // "out"; the test looks for both afterwards.
    QTest::newRow("shell syntax stays text") << QStringList{"$(touch pwned)", "; rm -rf x", "`id`", "a|b", ">out", "*"};
    QTest::newRow("empty argument kept") << QStringList{"", "-s", ""};
    QTest::newRow("backslashes") << QStringList{"C:\\Program Files\\x", "\\\""};
}

void AppProgramTest::argumentsArriveOneByOne()
{
    QFETCH(QStringList, arguments);
    const QString out = m_scratch.filePath(QStringLiteral("args.json"));
    // Rows share this file. Without the removal, a run that wrote nothing would be compared with
    // the arguments of the row before.
    QFile::remove(out);
    QCOMPARE(AppProgram::run(QStringLiteral("velto_platform_helper.exe"),
                             QStringList{"args", out, "0"} + arguments),
             0);
    QCOMPARE(readArgs(out), arguments);
    // The programs run with the application folder as working directory, so files made by a shell
    // would turn up here.
    QVERIFY(!QFile::exists(VeltoTest::binDir() + QStringLiteral("/pwned")));
    QVERIFY(!QFile::exists(VeltoTest::binDir() + QStringLiteral("/out")));
}

void AppProgramTest::exitCodeIsReturned_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("success") << 0;
    QTest::newRow("failure") << 1;
    // 255 is the largest exit status a Unix process can report, and must not come back as a
    // negative number.
    QTest::newRow("high") << 255;
}

void AppProgramTest::exitCodeIsReturned()
{
    QFETCH(int, code);
    const QString out = m_scratch.filePath(QStringLiteral("code.json"));
    QCOMPARE(AppProgram::run(QStringLiteral("velto_platform_helper.exe"), {"args", out, QString::number(code)}, 10000),
             code);
}

void AppProgramTest::runsInTheApplicationFolder()
{
    // A relative file name lands in the application folder, the working directory.
    QTemporaryDir appDir;
    // The helper is copied so that the application folder differs from the usual one, and the
    // file's place shows which folder was used.
    QVERIFY(QFile::copy(HelperProcess::helperPath(), appDir.filePath(QStringLiteral("velto_platform_helper"))));
    AppProgram::setApplicationDir(appDir.path());
    // The child inherits this variable, which lets the loader also search the original folder for
    // libraries the copy needs. It is unset before the first comparison, because a failing
    // QCOMPARE returns at once and would leave it set for later tests.
    qputenv("LD_LIBRARY_PATH", QFile::encodeName(VeltoTest::binDir()));
    const int rc = AppProgram::run(QStringLiteral("velto_platform_helper.exe"), {"args", "relative.json", "7", "x"});
    qunsetenv("LD_LIBRARY_PATH");
    QCOMPARE(rc, 7);
    QCOMPARE(readArgs(appDir.filePath(QStringLiteral("relative.json"))), QStringList{"x"});
}

void AppProgramTest::timeOutKillsTheProgram()
{
    // The helper never ends by itself in "hang" mode, so the call can only return through its 200
    // ms limit.
    QCOMPARE(AppProgram::run(QStringLiteral("velto_platform_helper.exe"), {"hang"}, 200), int(AppProgram::TimedOut));
}

void AppProgramTest::missingOrForeignProgramsDoNotStart_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing") << "no_such_tool.exe";
    QTest::newRow("path outside the folder") << "/bin/true";
    QTest::newRow("relative path out of the folder") << "../../../../bin/true";
    QTest::newRow("windows path") << "..\\true.exe";
    QTest::newRow("empty") << "";
    QTest::newRow("not executable") << "CTestTestfile.cmake";
}

void AppProgramTest::missingOrForeignProgramsDoNotStart()
{
    QFETCH(QString, name);
    QTemporaryDir appDir;
    // The file is created without execute permission and exists in every row, so the "not
    // executable" row is refused for its mode and not because the file is missing.
    QFile plain(appDir.filePath(QStringLiteral("CTestTestfile.cmake")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    AppProgram::setApplicationDir(appDir.path());

    QCOMPARE(AppProgram::run(name, {}), int(AppProgram::FailedToStart));
    qint64 pid = 0;
    QVERIFY(!AppProgram::startDetached(name, {}, &pid));
    QProcess process;
    QVERIFY(!AppProgram::prepare(&process, name, {}));
    // A refused prepare() must leave the process without a program, so that a caller who starts it
    // anyway runs nothing.
    QVERIFY(process.program().isEmpty());
}

void AppProgramTest::detachedStartOutlivesTheCall()
{
    const QString out = m_scratch.filePath(QStringLiteral("detached.json"));
    qint64 pid = 0;
    QVERIFY(AppProgram::startDetached(QStringLiteral("velto_platform_helper.exe"), {"args", out, "0", "-e", "1080 -s"}, &pid));
    QVERIFY(pid > 1);
    // There is no QProcess to wait on, so the file is polled. Until it is complete, readArgs()
    // gives the marker or an empty list, and neither matches.
    QTRY_COMPARE_WITH_TIMEOUT(readArgs(out), (QStringList{"-e", "1080 -s"}), 10000);
}

void AppProgramTest::preparedProcessReportsItsEnd()
{
    const QString out = m_scratch.filePath(QStringLiteral("prepared.json"));
    QProcess process;
    QVERIFY(AppProgram::prepare(&process, QStringLiteral("velto_platform_helper.exe"), {"args", out, "3", "--reinstall", "tapkivo"}));
    QCOMPARE(process.workingDirectory(), VeltoTest::binDir());
    // The spy is connected before start(), so the end of a very short run is not missed. The
    // two-argument finished() is chosen because its first argument is the exit code checked below.
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    process.start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toInt(), 3);
    QCOMPARE(readArgs(out), (QStringList{"--reinstall", "tapkivo"}));
}

QTEST_GUILESS_MAIN(AppProgramTest)
#include "tst_appprogram.moc"
