/*
 * Checks a registry emulation that keeps each hive in a text file, mostly by writing through one
 * key object and reading through another. Before each test, init() points the process-wide root at
 * a folder in a new temporary directory, and cleanup() resets it, so tests can reuse key names
 * without seeing each other's data. Some tests go below the key class and compare or write the
 * hive file itself, which fixes the file format as well as the behaviour. The last test changes
 * the root on its own and relies on cleanup() like the others.
 */
#include "platform/registry.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>
#include <vector>

using VeltoPlatform::Registry;

class TestRegistryEmulation : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around each test function and around each row of a
    // data-driven one, so each row starts with an empty registry.
    void init();
    void cleanup();

    void valuesKeepTheirType_data();
    void valuesKeepTheirType();
    void subkeysAreListedInCreationOrder();
    void namesIgnoreCaseAndKeepTheirSpelling();
    void removeTakesValuesKeysAndTrees();
    void hivesAreSeparateFiles();
    void unknownHiveReadsEmptyAndWritesNothing();
    void damagedLinesAreSkipped();
    void concurrentWritersLoseNothing();
    void rootSettingReachesChildProcesses();

private:
    QScopedPointer<QTemporaryDir> dir_;
};

void TestRegistryEmulation::init()
{
    dir_.reset(new QTemporaryDir);
    QVERIFY(dir_->isValid());
    // The "reg" folder is only named here, not created. The test for unknown hives relies on this
    // when it checks that the folder is still missing.
    Registry::setRootPath(dir_->filePath(QStringLiteral("reg")));
}

void TestRegistryEmulation::cleanup()
{
    Registry::setRootPath(QString());
}

// Two columns are needed because a number may come back as another type than it was stored with: a
// value that fits in 32 unsigned bits reads as qint64, a larger one as quint64.
void TestRegistryEmulation::valuesKeepTheirType_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("read");

    QTest::newRow("text") << QVariant(QStringLiteral("tapkivo")) << QVariant(QStringLiteral("tapkivo"));
    QTest::newRow("text with quotes, backslashes and line ends")
        << QVariant(QStringLiteral("a \"b\"\\c\nd\re\tf")) << QVariant(QStringLiteral("a \"b\"\\c\nd\re\tf"));
    // In the hive file a number is written as dword: and hex digits without quotes. Text of the
    // same look must stay text.
    QTest::newRow("text that looks like a number") << QVariant(QStringLiteral("dword:00000001"))
                                                   << QVariant(QStringLiteral("dword:00000001"));
    QTest::newRow("non-Latin text") << QVariant(QStringLiteral("Сеть 2")) << QVariant(QStringLiteral("Сеть 2"));
    // Empty text must come back as a string, not as an invalid value, which would mean that
    // nothing is stored.
    QTest::newRow("empty text") << QVariant(QString()) << QVariant(QString());
    QTest::newRow("dword") << QVariant(132) << QVariant(qint64(132));
    // 0xffffffff is 4294967295, the last number that still fits a dword. It must not come back as
    // -1.
    QTest::newRow("largest dword") << QVariant(0xffffffffu) << QVariant(qint64(0xffffffffLL));
    QTest::newRow("qword") << QVariant(qint64(1) << 40) << QVariant(quint64(1) << 40);
    // -1 widened to 64 bits is 18446744073709551615, so it is read as a quint64 and not as the
    // dword 0xffffffff.
    QTest::newRow("negative number") << QVariant(-1) << QVariant(quint64(-1));
    QTest::newRow("bool") << QVariant(true) << QVariant(qint64(1));
}

void TestRegistryEmulation::valuesKeepTheirType()
{
    QFETCH(QVariant, stored);
    QFETCH(QVariant, read);

    QVERIFY(Registry(QStringLiteral("HKEY_CURRENT_USER\\Software\\Test")).setValue(QStringLiteral("v"), stored));
    // A new key object reads the file again.
    const QVariant back = Registry(QStringLiteral("HKEY_CURRENT_USER\\Software\\Test")).value(QStringLiteral("v"));
    // The types are compared on their own because QVariant converts numbers when it compares them:
    // an int 132 and a qint64 132 would be equal.
    QCOMPARE(back.userType(), read.userType());
    QCOMPARE(back, read);
}

// The keys are made in the order C, A, B, which no sorting by name would give.
void TestRegistryEmulation::subkeysAreListedInCreationOrder()
{
    Registry net(QStringLiteral("HKLM\\SYSTEM\\Net"));
    QVERIFY(net.subKey(QStringLiteral("{C}")).setValue(QStringLiteral("x"), 1));
    // Writing two levels down makes the keys on the way too. {A} gets no value of its own, yet it
    // is listed and exists.
    QVERIFY(net.subKey(QStringLiteral("{A}\\Connection")).setValue(QStringLiteral("Name"), QStringLiteral("a")));
    QVERIFY(net.subKey(QStringLiteral("{B}")).create());
    // A value added later to the first key does not move it.
    QVERIFY(net.subKey(QStringLiteral("{C}")).setValue(QStringLiteral("y"), 2));

    QCOMPARE(net.childGroups(), QStringList({QStringLiteral("{C}"), QStringLiteral("{A}"), QStringLiteral("{B}")}));
    QCOMPARE(net.subKey(QStringLiteral("{A}")).childGroups(), QStringList{QStringLiteral("Connection")});
    QCOMPARE(net.subKey(QStringLiteral("{C}")).childKeys(), QStringList({QStringLiteral("x"), QStringLiteral("y")}));
    QCOMPARE(Registry(QStringLiteral("HKLM\\SYSTEM")).childGroups(), QStringList{QStringLiteral("Net")});
    QVERIFY(net.subKey(QStringLiteral("{A}")).exists());
    QVERIFY(!net.subKey(QStringLiteral("{D}")).exists());
    // Asking a missing key for its children gives an empty list and no error.
    QVERIFY(net.subKey(QStringLiteral("{D}")).childGroups().isEmpty());
}

// Keys and values are found whatever the case, and lists show the spelling used when the name was
// first stored. Forward slashes and the short or long hive name lead to the same key.
void TestRegistryEmulation::namesIgnoreCaseAndKeepTheirSpelling()
{
    QVERIFY(Registry(QStringLiteral("HKLM/Software/Vendor")).setValue(QStringLiteral("ComponentId"), QStringLiteral("tap0901")));
    const Registry other(QStringLiteral("hkey_local_machine\\SOFTWARE\\vendor"));
    QCOMPARE(other.value(QStringLiteral("componentid")).toString(), QStringLiteral("tap0901"));
    QCOMPARE(other.childKeys(), QStringList{QStringLiteral("ComponentId")});
    QCOMPARE(Registry(QStringLiteral("HKLM\\software")).childGroups(), QStringList{QStringLiteral("Vendor")});
    // path() writes the hive name in its long upper-case form but leaves the rest as this object
    // was given it: "vendor", not the stored "Vendor".
    QCOMPARE(other.path(), QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\vendor"));

    // Setting a value under another spelling replaces it.
    QVERIFY(Registry(QStringLiteral("HKLM\\SOFTWARE\\VENDOR")).setValue(QStringLiteral("COMPONENTID"), QStringLiteral("x")));
    // This key object was made, and had already read the value, before the write above. It must
    // see the new content, so it may not hold on to what it read.
    QCOMPARE(other.childKeys().size(), 1);
    QCOMPARE(other.value(QStringLiteral("ComponentId")).toString(), QStringLiteral("x"));
}

// One method removes three things: a value by name, a subkey with all below it, or, with an empty
// name, the key itself.
void TestRegistryEmulation::removeTakesValuesKeysAndTrees()
{
    Registry root(QStringLiteral("HKLM\\Class"));
    QVERIFY(root.subKey(QStringLiteral("0000")).setValue(QStringLiteral("a"), 1));
    QVERIFY(root.subKey(QStringLiteral("0000")).setValue(QStringLiteral("b"), 2));
    QVERIFY(root.subKey(QStringLiteral("0001\\Deep\\Deeper")).setValue(QStringLiteral("c"), 3));
    QVERIFY(root.subKey(QStringLiteral("0002")).setValue(QStringLiteral("d"), 4));
    // A key whose name only starts like the removed one stays.
    QVERIFY(root.subKey(QStringLiteral("00010")).setValue(QStringLiteral("e"), 5));

    // The value was stored as "a", so removal ignores case too.
    QVERIFY(root.subKey(QStringLiteral("0000")).remove(QStringLiteral("A")));
    QCOMPARE(root.subKey(QStringLiteral("0000")).childKeys(), QStringList{QStringLiteral("b")});

    // 0001 holds no values, only two nested levels of keys, and all of them go. A plain comparison
    // of name beginnings would also take 00010.
    QVERIFY(root.remove(QStringLiteral("0001")));
    QCOMPARE(root.childGroups(), QStringList({QStringLiteral("0000"), QStringLiteral("0002"), QStringLiteral("00010")}));

    QVERIFY(root.subKey(QStringLiteral("0002")).remove(QString()));
    QCOMPARE(root.childGroups(), QStringList({QStringLiteral("0000"), QStringLiteral("00010")}));
    QCOMPARE(root.subKey(QStringLiteral("00010")).value(QStringLiteral("e")), QVariant(qint64(5)));

    QVERIFY(!root.subKey(QStringLiteral("0000")).contains(QStringLiteral("a")));
    // The default is returned for a removed value, so nothing of the old 1 is left.
    QCOMPARE(root.subKey(QStringLiteral("0000")).value(QStringLiteral("a"), QStringLiteral("none")).toString(),
             QStringLiteral("none"));
}

void TestRegistryEmulation::hivesAreSeparateFiles()
{
    QVERIFY(Registry(QStringLiteral("HKEY_LOCAL_MACHINE\\K")).setValue(QStringLiteral("v"), QStringLiteral("machine")));
    QVERIFY(Registry(QStringLiteral("HKCU\\K")).setValue(QStringLiteral("v"), QStringLiteral("user")));

    QCOMPARE(Registry(QStringLiteral("HKLM\\K")).value(QStringLiteral("v")).toString(), QStringLiteral("machine"));
    QCOMPARE(Registry(QStringLiteral("HKEY_CURRENT_USER\\K")).value(QStringLiteral("v")).toString(), QStringLiteral("user"));

    // Two hives were written under a long and a short name and read under the other form. Exactly
    // two files, with long names, show that both forms share one file.
    QDir root(Registry::rootPath());
    QCOMPARE(root.entryList({QStringLiteral("*.ini")}, QDir::Files, QDir::Name),
             QStringList({QStringLiteral("HKEY_CURRENT_USER.ini"), QStringLiteral("HKEY_LOCAL_MACHINE.ini")}));
    // The folder is the user's alone.
    QCOMPARE(QFileInfo(Registry::rootPath()).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

    const QByteArray machine = [] {
        QFile f(Registry::hiveFilePath(QStringLiteral("HKLM")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // The section name leaves out the hive, which the file name already tells. Names and text are
    // quoted, lines end with LF, and an empty line closes the key.
    QCOMPARE(machine, QByteArray("[K]\n\"v\"=\"machine\"\n\n"));
}

void TestRegistryEmulation::unknownHiveReadsEmptyAndWritesNothing()
{
    // The paths stand for an unknown hive name, no path, and a path that starts with a key instead
    // of a hive.
    for (const QString &path : {QStringLiteral("HKEY_NOWHERE\\K"), QStringLiteral(""), QStringLiteral("SOFTWARE\\K")}) {
        Registry key(path);
        QVERIFY2(!key.isValid(), qPrintable(path));
        QVERIFY(!key.setValue(QStringLiteral("v"), 1));
        QVERIFY(!key.create());
        QVERIFY(key.childGroups().isEmpty());
        QVERIFY(!key.value(QStringLiteral("v")).isValid());
    }
    // The root folder must not appear even though writes were tried: the refusal comes before
    // anything is created.
    QVERIFY(!QDir(Registry::rootPath()).exists());

    // Nothing lands in the user's settings folders either, as a native-format QSettings
    // would leave there on this system.
    QDirIterator it(QDir::homePath(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY2(!it.next().contains(QLatin1String("HKEY_")), qPrintable(it.filePath()));
}

void TestRegistryEmulation::damagedLinesAreSkipped()
{
    // The root folder has to be made by hand, because no registry write has created it here.
    QVERIFY(QDir().mkpath(Registry::rootPath()));
    QFile hive(Registry::hiveFilePath(QStringLiteral("HKLM")));
    QVERIFY(hive.open(QIODevice::WriteOnly));
    // One bad line must cost only itself. The orphan has no key to belong to, "Unterminated=" is
    // followed by x instead of an equals sign, xyz is not hex, and 123456789 has nine digits where
    // a dword holds eight. "Count" comes after all of these and must still land in [Good]; its
    // 0000000a is 10.
    hive.write("\"orphan\"=\"before any key\"\n"
               "; a comment\r\n"
               "[Good]\r\n"
               "\"Name\"=\"kept\"\r\n"
               "\"Unterminated=\"x\n"
               "\"Number\"=dword:xyz\n"
               "\"Huge\"=dword:123456789\n"
               "garbage line\n"
               "\"Count\"=dword:0000000a\n"
               "[]\n"
               "[Other]\n"
               "@=\"default\"\n");
    // Closing flushes the buffered text, so the key objects below read the whole file.
    hive.close();

    const Registry good(QStringLiteral("HKLM\\Good"));
    QCOMPARE(good.childKeys(), QStringList({QStringLiteral("Name"), QStringLiteral("Count")}));
    QCOMPARE(good.value(QStringLiteral("Name")).toString(), QStringLiteral("kept"));
    QCOMPARE(good.value(QStringLiteral("Count")), QVariant(qint64(10)));
    // The line that starts with @ is the key's default value, which is read with an empty name.
    QCOMPARE(Registry(QStringLiteral("HKLM\\Other")).value(QString()).toString(), QStringLiteral("default"));
    // The nameless section [] adds no key to the list.
    QCOMPARE(Registry(QStringLiteral("HKLM")).childGroups(), QStringList({QStringLiteral("Good"), QStringLiteral("Other")}));
}

// Four threads store 20 values each, from w0_0 to w3_19, so no name is used twice and 80 must
// remain. A writer that saved the file from an outdated reading would drop another's values and
// lower the count.
void TestRegistryEmulation::concurrentWritersLoseNothing()
{
    constexpr int kWriters = 4;
    constexpr int kValues = 20;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            Registry key(QStringLiteral("HKLM\\Shared"));
            for (int i = 0; i < kValues; ++i)
                key.setValue(QStringLiteral("w%1_%2").arg(w).arg(i), i);
        });
    }
    // All writers must have ended before the values are counted and before cleanup() changes the
    // root.
    for (std::thread &t : writers)
        t.join();
    QCOMPARE(Registry(QStringLiteral("HKLM\\Shared")).childKeys().size(), kWriters * kValues);
}

void TestRegistryEmulation::rootSettingReachesChildProcesses()
{
    // The root goes into an environment variable, which child processes inherit, so a program
    // started by a test uses the same registry.
    const QString root = dir_->filePath(QStringLiteral("other"));
    Registry::setRootPath(root);
    QCOMPARE(Registry::rootPath(), root);
    QCOMPARE(qEnvironmentVariable("VELTO_REGISTRY_ROOT"), root);
    QCOMPARE(Registry::hiveFilePath(QStringLiteral("hkcu")), root + QStringLiteral("/HKEY_CURRENT_USER.ini"));
    // An unknown hive has no file, and the empty path says so.
    QVERIFY(Registry::hiveFilePath(QStringLiteral("HKEY_NOWHERE")).isEmpty());

    // Back to the default: the environment as the process found it (unset under CTest),
    // then the per-user data folder.
    Registry::setRootPath(QString());
    QVERIFY(!qEnvironmentVariableIsSet("VELTO_REGISTRY_ROOT"));
    QVERIFY(Registry::rootPath().startsWith(QDir::homePath()));
    QVERIFY(Registry::rootPath().endsWith(QStringLiteral("/registry")));
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// after it.
QTEST_GUILESS_MAIN(TestRegistryEmulation)
#include "tst_registryemulation.moc"
