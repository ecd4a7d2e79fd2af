/*
 * Checks that the run-at-startup setting lives in the desktop's autostart entry: load() derives
 * the flag from the entry, and save() writes or removes it. Some tests plant an entry by hand or
 * set the flag, call load() or save() through the access class, and look at the flag or the file.
 * Others call Autostart directly with commands it must keep unchanged and with names and commands
 * it must refuse. Entries are named after the application, so main() sets that name before the
 * tests run.
 */
#include "settingstestaccess.h"

#include "platform/autostart.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

using namespace QVelto;
using S = VeltoSettings;
using Access = VeltoSettingsTestAccess;
using VeltoPlatform::Autostart;

namespace {

QString appName()
{
    return QCoreApplication::applicationName();
}

QString quotedProgram()
{
    return QLatin1Char('"') + QCoreApplication::applicationFilePath() + QLatin1Char('"');
}

// Creates the folder first, since opening a file for writing does not create missing folders.
void writeEntry(const QByteArray &content)
{
    const QString path = Autostart::entryPath(appName());
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QByteArray readEntry()
{
    QFile file(Autostart::entryPath(appName()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class RunAtStartupTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void entryLivesInTheAutostartFolder();
    void readBack_data();
    void readBack();
    void saveWritesAndRemovesTheEntry();
    void commandRoundTrip_data();
    void commandRoundTrip();
    void refusedWrites_data();
    void refusedWrites();
};

// Qt Test runs this before every test function and every data row, so an entry left by one row
// cannot turn the flag on in the next.
void RunAtStartupTest::init()
{
    Access::resetToInitial();
    Access::clearStore();
    Autostart::remove(appName());
}

void RunAtStartupTest::cleanup()
{
    Autostart::remove(appName());
    Access::clearStore();
    Access::resetToInitial();
}

void RunAtStartupTest::entryLivesInTheAutostartFolder()
{
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    QVERIFY(!config.isEmpty());
    QCOMPARE(Autostart::entryPath(appName()), config + QStringLiteral("/autostart/") + appName() + QStringLiteral(".desktop"));
}

void RunAtStartupTest::readBack_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no entry at all
    QTest::addColumn<bool>("on");

    const QByteArray program = QCoreApplication::applicationFilePath().toUtf8();
    const QByteArray head = "[Desktop Entry]\nType=Application\nName=x\n";
    QByteArray backslashed = program;
    // The path /opt/x becomes \\opt\\x in the file, which unescapes to \opt\x and so is not the
    // program's path.
    backslashed.replace('/', "\\\\"); // each "\" escaped as the entry format wants

    QTest::newRow("no entry") << QByteArray() << false;
    QTest::newRow("quoted program") << head + "Exec=\"" + program + "\"\n" << true;
    QTest::newRow("Exec before other keys") << "[Desktop Entry]\nExec=\"" + program + "\"\nType=Application\n" << true;
    QTest::newRow("unquoted") << head + "Exec=" + program + "\n" << false;
    QTest::newRow("backslashes") << head + "Exec=\"" + backslashed + "\"\n" << false;
    QTest::newRow("other letter case") << head + "Exec=\"" + program.toUpper() + "\"\n" << false;
    // The whole command has to match, so one that merely begins with the quoted program reads as
    // off.
    QTest::newRow("trailing argument") << head + "Exec=\"" + program + "\" --hidden\n" << false;
    QTest::newRow("single quotes") << head + "Exec='" + program + "'\n" << false;
    QTest::newRow("other group only") << "[Desktop Action x]\nExec=\"" + program + "\"\n" << false;
    QTest::newRow("no Exec") << head << false;
}

void RunAtStartupTest::readBack()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, on);

    if (!content.isEmpty())
        writeEntry(content);
    // Starts from the opposite value, so the row passes only if load() sets the flag, with or
    // without an entry.
    S::bRunAtSystemStartup_ = !on;
    Access::load();
    QCOMPARE(S::isRunAtSystemStartup(), on);
}

void RunAtStartupTest::saveWritesAndRemovesTheEntry()
{
    S::setRunAtSystemStartup(true);
    Access::save();
    QCOMPARE(Autostart::command(appName()), quotedProgram());
    // The line breaks before Exec and after the closing quote pin the value to a whole line of its
    // own.
    QVERIFY(readEntry().contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
    QVERIFY(readEntry().startsWith("[Desktop Entry]\n"));

    // Changes the member alone; the entry is still there, so load() must turn the flag on again.
    S::setRunAtSystemStartup(false);
    Access::load();
    QVERIFY(S::isRunAtSystemStartup());

    S::setRunAtSystemStartup(false);
    Access::save();
    QVERIFY(!QFileInfo::exists(Autostart::entryPath(appName())));
    Access::load();
    QVERIFY(!S::isRunAtSystemStartup());

    // Saving off without an entry is fine.
    Access::save();
    QVERIFY(!QFileInfo::exists(Autostart::entryPath(appName())));
}

void RunAtStartupTest::commandRoundTrip_data()
{
    QTest::addColumn<QString>("command");

    QTest::newRow("quoted path") << QStringLiteral("\"/opt/kivo/kivo\"");
    QTest::newRow("blank inside") << QStringLiteral("\"/opt/my programs/kivo\"");
    QTest::newRow("leading blank") << QStringLiteral(" \"/opt/kivo\"");
    QTest::newRow("backslashes") << QStringLiteral("\"C:\\Program Files\\kivo.exe\"");
    // Here a backslash is followed by s or n as plain text. If the writer did not escape the
    // backslash, reading could turn the pairs into a blank and a line break.
    QTest::newRow("escape-like text") << QStringLiteral("\"/opt/a\\sb\\n\"");
    QTest::newRow("tab") << QStringLiteral("\"/opt/a\tb\"");
    QTest::newRow("percent and equals") << QStringLiteral("\"/opt/100%=x/kivo\"");
    QTest::newRow("non-ASCII") << QStringLiteral("\"/home/j\u00fcrgen/kivo\"");
}

void RunAtStartupTest::commandRoundTrip()
{
    QFETCH(QString, command);
    QVERIFY(Autostart::write(appName(), command));
    QCOMPARE(Autostart::command(appName()), command);
    // One Exec line, however the command looks.
    QCOMPARE(readEntry().count("\nExec="), 1);
}

void RunAtStartupTest::refusedWrites_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("command");

    QTest::newRow("line break adds a key") << appName() << QStringLiteral("\"/opt/kivo\"\nHidden=true");
    QTest::newRow("carriage return") << appName() << QStringLiteral("\"/opt/kivo\"\r");
    // The length is given because a NUL would otherwise end the text early: 12 units, counting
    // both quotes and the NUL.
    QTest::newRow("NUL") << appName() << QString::fromUtf16(u"\"/opt\0/kivo\"", 12);
    QTest::newRow("empty command") << appName() << QString();
    QTest::newRow("empty name") << QString() << QStringLiteral("\"/opt/kivo\"");
    // Joined to the autostart folder, this name would reach evil.desktop one folder higher, which
    // is why refusedWrites() looks there too.
    QTest::newRow("name with slash") << QStringLiteral("../evil") << QStringLiteral("\"/opt/kivo\"");
    QTest::newRow("name dot-dot") << QStringLiteral("..") << QStringLiteral("\"/opt/kivo\"");
}

void RunAtStartupTest::refusedWrites()
{
    QFETCH(QString, name);
    QFETCH(QString, command);

    QVERIFY(!Autostart::write(name, command));
    // A refused name may have no path at all. The rows that use the application's own name do have
    // one, and init() has removed the file there, so a file found now would come from this write.
    if (!Autostart::entryPath(name).isEmpty())
        QVERIFY(!QFileInfo::exists(Autostart::entryPath(name)));
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QVERIFY(!QFileInfo::exists(config + QStringLiteral("/evil.desktop")));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("VeltoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("settings-runatstartup"));
    RunAtStartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_runatstartup.moc"
