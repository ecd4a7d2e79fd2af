/*
 * Checks the process-wide Qt message logger by logging through qDebug() and its relatives and
 * reading the file back. init() decides which file receives the messages and a later init() may
 * move them, so each test calls it before it logs. The checks cover file modes, line format,
 * masked password values, refused paths and concurrent writers.
 */
#include "syslogger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

using QSvcCtl::SysLogger;

namespace {

// Reads the mode of a link itself; a missing path gives 0, so a comparison with 0600 or 0700
// fails.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Reads through a handle of its own, so lines still waiting in a buffer of the logger would be
// missing.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

class SysLoggerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void linesLandInAPrivateFile();
    void passwordValuesAreMasked_data();
    void passwordValuesAreMasked();
    void laterInitSwitchesTheFile();
    void existingFileIsAppendedAndNarrowed();
    void unusablePathFails();
    void linesFromThreadsStayWhole();

private:
    QTemporaryDir *m_dir = nullptr;
};

void SysLoggerTest::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
}

void SysLoggerTest::cleanup()
{
    // Comes before the deletion so that no message goes to a file whose folder is already removed.
    SysLogger::shutdown();
    delete m_dir;
    m_dir = nullptr;
}

void SysLoggerTest::linesLandInAPrivateFile()
{
    // The data folder does not exist yet, as on a first start.
    const QString folder = m_dir->filePath(QStringLiteral("data/Kivo/kivo"));
    const QString path = folder + QStringLiteral("/kivo.log");
    QVERIFY(SysLogger::init(path));
    QCOMPARE(SysLogger::logFilePath(), path);
    QCOMPARE(modeOf(folder), mode_t(0700));
    // Missing parent folders get the private mode too, not just the last one.
    QCOMPARE(modeOf(m_dir->filePath(QStringLiteral("data"))), mode_t(0700));
    QCOMPARE(modeOf(path), mode_t(0600));

    qDebug("VeltoApplication::saveSettings() - save settings.");
    qInfo() << "OpenSSL version:" << "OpenSSL 3.0";
    qWarning("Probably db in file x is corrupted. Recreating");
    qCritical("critical line");

    // Each line is in the file as soon as it is logged, with its level and a time stamp.
    const QStringList lines = readAll(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line for each of the four calls: debug messages are kept as well.
    QCOMPARE(lines.size(), 4);
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    for (const QString &line : lines)
        QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
    QVERIFY(lines.at(0).endsWith(QLatin1String("[debug] VeltoApplication::saveSettings() - save settings.")));
    QVERIFY(lines.at(1).endsWith(QLatin1String("[info] OpenSSL version: OpenSSL 3.0")));
    QVERIFY(lines.at(2).contains(QLatin1String("[warning] Probably db")));
    QVERIFY(lines.at(3).contains(QLatin1String("[critical] critical line")));
}

// A value ends at "&", a blank, a quote or the end of the text, and becomes four asterisks
// whatever its length, even when it is empty. The key is matched in upper or lower case and keeps
// its spelling. Without the equals sign nothing changes.
void SysLoggerTest::passwordValuesAreMasked_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged");
    QTest::newRow("url query") << "GET https://127.0.0.1/api/login?user=bob&password=secret&x=1"
                               << "GET https://127.0.0.1/api/login?user=bob&password=****&x=1";
    QTest::newRow("last in text") << "password=secret" << "password=****";
    QTest::newRow("upper case") << "PASSWORD=secret done" << "PASSWORD=**** done";
    QTest::newRow("two of them") << "a?password=secret1 b?password=secret2" << "a?password=**** b?password=****";
    QTest::newRow("quoted") << "url \"x?password=secret\"" << "url \"x?password=****\"";
    QTest::newRow("already masked by the client") << "****AUTH URL****" << "****AUTH URL****";
    QTest::newRow("no value") << "password=" << "password=****";
    QTest::newRow("word alone is fine") << "wrong password" << "wrong password";
}

void SysLoggerTest::passwordValuesAreMasked()
{
    QFETCH(QString, message);
    QFETCH(QString, logged);
    const QString path = m_dir->filePath(QStringLiteral("mask.log"));
    QVERIFY(SysLogger::init(path));
    // A streamed QString is otherwise put in quotes with its inner quotes escaped, and the quoted
    // row would no longer match.
    qWarning().noquote() << message;
    const QString text = readAll(path);
    QVERIFY2(text.trimmed().endsWith(logged), qPrintable(text));
    QVERIFY(!text.contains(QLatin1String("secret")));
}

// Both files are searched for both messages, so a logger that wrote to old and new at once would
// fail too. The folder b does not exist beforehand; init() has to create it.
void SysLoggerTest::laterInitSwitchesTheFile()
{
    const QString first = m_dir->filePath(QStringLiteral("first.log"));
    const QString second = m_dir->filePath(QStringLiteral("b/second.log"));
    QVERIFY(SysLogger::init(first));
    qInfo("to the first file");
    QVERIFY(SysLogger::init(second));
    qInfo("to the second file");
    QVERIFY(readAll(first).contains(QLatin1String("to the first file")));
    QVERIFY(!readAll(first).contains(QLatin1String("to the second file")));
    QVERIFY(readAll(second).contains(QLatin1String("to the second file")));
    QVERIFY(!readAll(second).contains(QLatin1String("to the first file")));
}

void SysLoggerTest::existingFileIsAppendedAndNarrowed()
{
    const QString path = m_dir->filePath(QStringLiteral("old.log"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("earlier run\n");
    old.close();
    // Sets the wide mode explicitly, since the umask could already have made the file narrower.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);

    QVERIFY(SysLogger::init(path));
    qInfo("this run");
    QCOMPARE(modeOf(path), mode_t(0600));
    const QString text = readAll(path);
    QVERIFY(text.startsWith(QLatin1String("earlier run\n")));
    QVERIFY(text.contains(QLatin1String("this run")));
}

void SysLoggerTest::unusablePathFails()
{
    const QString good = m_dir->filePath(QStringLiteral("good.log"));
    // A working log has to be open first: each refused init() below must leave it in use.
    QVERIFY(SysLogger::init(good));

    // A folder in the way, an empty path, and a link planted where the log goes.
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("isadir.log"))));
    QVERIFY(!SysLogger::init(m_dir->filePath(QStringLiteral("isadir.log"))));
    QVERIFY(!SysLogger::init(QString()));
    QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("target")), m_dir->filePath(QStringLiteral("link.log"))));
    QVERIFY(!SysLogger::init(m_dir->filePath(QStringLiteral("link.log"))));
    // The link points to nothing yet. Opening the log through it would create the target, so its
    // absence shows that init() did not follow the link.
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("target"))));

    // The earlier file keeps receiving the messages.
    QCOMPARE(SysLogger::logFilePath(), good);
    qInfo("still here");
    QVERIFY(readAll(good).contains(QLatin1String("still here")));
}

// Four threads with 200 lines each must give 800 lines. Two messages run together would lower the
// count or spoil an ending, and the endings also show that masking holds under concurrent use.
void SysLoggerTest::linesFromThreadsStayWhole()
{
    const QString path = m_dir->filePath(QStringLiteral("threads.log"));
    QVERIFY(SysLogger::init(path));
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads << QThread::create([t] {
            for (int i = 0; i < kLines; ++i)
                qInfo("thread %d line %d password=hidden end", t, i);
        });
        threads.last()->start();
    }
    for (QThread *t : threads) {
        // The file is read only after the threads have ended; one still running would make the
        // count come out short.
        QVERIFY(t->wait(20000));
        delete t;
    }
    const QStringList lines = readAll(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), kThreads * kLines);
    for (const QString &line : lines)
        QVERIFY2(line.endsWith(QLatin1String("password=**** end")), qPrintable(line));
}

QTEST_GUILESS_MAIN(SysLoggerTest)
#include "tst_syslogger.moc"
