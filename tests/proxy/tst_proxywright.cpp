// The browsers' proxy program: its command lines, the desktop settings it makes through
// gsettings (a stand-in that records its arguments) and the environment file, and its
// exit codes.

#include "support/common/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Relative to the configuration folder, which the tests redirect through XDG_CONFIG_HOME.
const QString EnvFile = QStringLiteral("environment.d/60-kivo-proxy.conf");

// A missing file reads as an empty string, so a gsettings that was never called gives an empty
// list of calls and not an error.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestProxywright : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir_;

    QString toolDir() const { return dir_.filePath(QStringLiteral("tools")); }
    QString configDir() const { return dir_.filePath(QStringLiteral("config")); }
    QString callsPath() const { return dir_.filePath(QStringLiteral("gsettings-calls.txt")); }

    // Writes a shell script under the name gsettings that appends its arguments as one line per
    // call and then exits with the given code. The line is written before the exit, so failing
    // calls are recorded as well.
    void writeGsettings(int exitCode)
    {
        QDir().mkpath(toolDir());
        QFile script(QDir(toolDir()).filePath(QStringLiteral("gsettings")));
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The arguments are joined with spaces, so quoting is not visible in the record. The
        // interpreter is named by its full path and printf is built into the usual shells, which
        // matters because PATH holds nothing but the tools folder when the script runs.
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\nexit %2\n")
                         .arg(callsPath())
                         .arg(exitCode)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Runs the program; its exit code.
    int run(const QStringList &arguments, bool withGsettings)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // PATH is replaced and not extended, so a gsettings installed on the machine cannot be
        // found and its desktop settings stay as they are. The folder named "empty" is not created
        // by these tests, so nothing is found there.
        env.insert(QStringLiteral("PATH"), withGsettings ? toolDir() : dir_.filePath(QStringLiteral("empty")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(VeltoTest::binDir() + QStringLiteral("/proxywright"), arguments);
        if (!process.waitForFinished(20000))
            return -100;
        // A normal exit code on Unix lies between 0 and 255, so -100 for a timeout or failed start
        // and -101 for a crash cannot be mistaken for an answer of the program.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -101;
    }

    QStringList calls() const { return readAll(callsPath()).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

private slots:
    // The tests share one folder, so the records and the environment file of the previous one are
    // removed. The script is written anew because one test replaces it with a failing version.
    void init()
    {
        QVERIFY(dir_.isValid());
        QFile::remove(callsPath());
        QFile::remove(QDir(configDir()).filePath(EnvFile));
        writeGsettings(0);
    }

    // The expected calls are compared as a whole, order included. The mode comes last in both
    // rows, so the desktop switches to the proxy only after host, port and exceptions are in
    // place. Without -s the port serves both http and https, which doubles the host and port
    // calls.
    void setsAndClears_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expectedCalls");
        QTest::addColumn<QStringList>("envLines");
        QTest::newRow("socks")
            << QStringList{"-e", "1080", "-s"}
            << QStringList{"set org.gnome.system.proxy.socks host 127.0.0.1", "set org.gnome.system.proxy.socks port 1080",
                           "set org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']",
                           "set org.gnome.system.proxy mode manual"}
            << QStringList{"all_proxy=socks5://127.0.0.1:1080"};
        QTest::newRow("http")
            << QStringList{"-e", "8118"}
            << QStringList{"set org.gnome.system.proxy.http host 127.0.0.1", "set org.gnome.system.proxy.http port 8118",
                           "set org.gnome.system.proxy.https host 127.0.0.1", "set org.gnome.system.proxy.https port 8118",
                           "set org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']",
                           "set org.gnome.system.proxy mode manual"}
            << QStringList{"http_proxy=http://127.0.0.1:8118", "https_proxy=http://127.0.0.1:8118"};
    }

    void setsAndClears()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expectedCalls);
        QFETCH(QStringList, envLines);
        QCOMPARE(run(arguments, true), 0);
        QCOMPARE(calls(), expectedCalls);
        const QString env = readAll(QDir(configDir()).filePath(EnvFile));
        // The line break is part of the match, so a value that merely begins like the expected
        // one, such as port 10801 for 1080, does not pass.
        for (const QString &line : envLines)
            QVERIFY2(env.contains(line + QLatin1Char('\n')), qPrintable(env));

        // Empties the record, so that the next comparison sees only what the clearing run calls.
        QFile::remove(callsPath());
        QCOMPARE(run({QStringLiteral("-d")}, true), 0);
        QCOMPARE(calls(), QStringList{QStringLiteral("set org.gnome.system.proxy mode none")});
        QVERIFY(!QFile::exists(QDir(configDir()).filePath(EnvFile)));
        // Removing twice is no error.
        QCOMPARE(run({QStringLiteral("-d"), QStringLiteral("-s")}, true), 0);
    }

    // The port rows sit at the edges of 1 to 65535. The row with text after the digits requires
    // the whole argument to be a number, since reading only its beginning would give a valid 80.
    void refusesBadCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("nothing") << QStringList();
        QTest::newRow("port zero") << QStringList{"-e", "0"};
        QTest::newRow("port too big") << QStringList{"-e", "65536"};
        QTest::newRow("port not a number") << QStringList{"-e", "80; rm -rf /"};
        QTest::newRow("negative port") << QStringList{"-e", "-1"};
        QTest::newRow("no port") << QStringList{"-e", "-s"};
        QTest::newRow("unknown option") << QStringList{"-x"};
        QTest::newRow("extra argument") << QStringList{"-d", "now"};
    }

    void refusesBadCommandLines()
    {
        QFETCH(QStringList, arguments);
        QCOMPARE(run(arguments, true), 1);
        // A refused command line must leave no trace: the arguments are checked before the first
        // gsettings call and before the environment file is written.
        QVERIFY(calls().isEmpty());
        QVERIFY(!QFile::exists(QDir(configDir()).filePath(EnvFile)));
    }

    void failingGsettingsIsReported()
    {
        writeGsettings(1);
        // The codes differ so that a caller can tell the cases apart: 1 for a command line that
        // was refused, 2 for desktop settings that could not be made.
        QCOMPARE(run({QStringLiteral("-e"), QStringLiteral("1080"), QStringLiteral("-s")}, true), 2);
    }

    // Without GNOME's settings the environment file alone is the setting.
    void withoutGsettings()
    {
        QCOMPARE(run({QStringLiteral("-e"), QStringLiteral("1080"), QStringLiteral("-s")}, false), 0);
        QVERIFY(calls().isEmpty());
        // The upper-case name is checked here and the lower-case one in the table above, so both
        // spellings have to be in the file; programs differ in which of them they read.
        QVERIFY(readAll(QDir(configDir()).filePath(EnvFile)).contains(QStringLiteral("ALL_PROXY=socks5://127.0.0.1:1080")));
        QCOMPARE(run({QStringLiteral("-d")}, false), 0);
        QVERIFY(!QFile::exists(QDir(configDir()).filePath(EnvFile)));
    }
};

QTEST_GUILESS_MAIN(TestProxywright)
#include "tst_proxywright.moc"
