/*
 * Checks how a supervisor is set up and how installed TAP adapters are listed, compared, tested
 * for readiness and looked up as WMI objects. Tests that need a registry or device files make a
 * TapMachine first, fill it with adapters, and then ask the classes under test what they see.
 * Listing depends on the registry alone, while readiness depends on the device file and on whether
 * another process has it locked. Overrides of the operating system's answers last for the whole
 * process, so cleanup() resets them after each test.
 */
#include "tapfixture.h"

#include "platform/osinfo.h"
#include "platform/registry.h"
#include "tapwarden/devconsupervisor.h"
#include "tapwarden/tapadapterinfo.h"
#include "tapwarden/wbemlocator.h"
#include "tapwarden/wmiobject.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>
#include <optional>

using VeltoPlatform::OsInfo;
using VeltoPlatform::WindowsVersion;

// Qt Test keeps column values in QVariants, so both types must be declared to the meta-type system
// before a test uses them as columns.
Q_DECLARE_METATYPE(std::optional<WindowsVersion>)
Q_DECLARE_METATYPE(TapAdapterInfo)

namespace {
// Each GUID contains letters, so toLower() gives a different string. The tests on case depend on
// this.
const QString kGuidA = QStringLiteral("{11111111-AAAA-4000-8000-000000000001}");
const QString kGuidB = QStringLiteral("{22222222-BBBB-4000-8000-000000000002}");
const QString kGuidC = QStringLiteral("{33333333-CCCC-4000-8000-000000000003}");
const QString kGuidD = QStringLiteral("{44444444-DDDD-4000-8000-000000000004}");
const QString kGuidE = QStringLiteral("{55555555-EEEE-4000-8000-000000000005}");
const QString kGuidF = QStringLiteral("{66666666-FFFF-4000-8000-000000000006}");
const QString kGuidG = QStringLiteral("{77777777-ABCD-4000-8000-000000000007}");
} // namespace

class TestTapAdapters : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void constructorSetsPathsAndTouchesNothing_data();
    void constructorSetsPathsAndTouchesNothing();
    void windows61ChoosesLegacyPolicy_data();
    void windows61ChoosesLegacyPolicy();

    void nothingInstalledListsNothing();
    void adaptersFollowTheNetworkKey();
    void adaptersAreReadAgainOnEveryCall();
    void heldDeviceIsListedButNotReady();
    void readiness_data();
    void readiness();
    void equalityIsCaseSensitive_data();
    void equalityIsCaseSensitive();

    // This is the only test here that uses the shared locator. Its first steps expect that no
    // connection has been made yet, so another test that connects earlier would break them.
    void wmiLookup();
};

void TestTapAdapters::cleanup()
{
    OsInfo::reset();
}

void TestTapAdapters::constructorSetsPathsAndTouchesNothing_data()
{
    QTest::addColumn<bool>("wow64");
    QTest::addColumn<QString>("arch");
    // A 64-bit build on a 64-bit system is "amd64" as much as a 32-bit one under WOW64.
    QTest::newRow("native") << false << (QT_POINTER_SIZE == 8 ? QStringLiteral("amd64") : QStringLiteral("i386"));
    // With WOW64 reported, the answer is "amd64" for either build.
    QTest::newRow("wow64") << true << QStringLiteral("amd64");
}

void TestTapAdapters::constructorSetsPathsAndTouchesNothing()
{
    QFETCH(bool, wow64);
    QFETCH(QString, arch);
    TapMachine machine;
    // The override has to be in place before the supervisor is constructed, so that the
    // constructor already sees it.
    OsInfo::overrideWow64(wow64);

    // The doubled slash is there on purpose: the folder must come back as it was passed, with only
    // the separators made native. A path cleaned up on the way would fail the comparison.
    const QString driverDir = machine.path(QStringLiteral("app//drivers"));
    const QString status = machine.path(QStringLiteral("app/status.json"));
    DevConSupervisor supervisor(driverDir, status);

    QCOMPARE(supervisor.arch(), arch);
    QCOMPARE(supervisor.driverDir(), QDir::toNativeSeparators(driverDir));
    QCOMPARE(supervisor.devConPath(), QDir::toNativeSeparators(driverDir) + QStringLiteral("/devcon/") + arch
                                          + QStringLiteral("/devcon"));
    QCOMPARE(supervisor.statusFile(), status);
    QCOMPARE(supervisor.tapDriverType(), DevConSupervisor::TapKivo);
    QCOMPARE(supervisor.tap0901Policy(), DevConSupervisor::Tap0901AutoFallback);

    // Constructing a supervisor only works out names. Neither its folder nor the registry or
    // device root may appear on disk.
    QVERIFY(!QFileInfo::exists(machine.path(QStringLiteral("app"))));
    QVERIFY(!QFileInfo::exists(machine.registryRoot()));
    QVERIFY(!QFileInfo::exists(machine.deviceRoot()));
}

void TestTapAdapters::windows61ChoosesLegacyPolicy_data()
{
    // An empty optional stands for a version query that failed. The policy column is the plain
    // number of the enum value.
    QTest::addColumn<std::optional<WindowsVersion>>("version");
    QTest::addColumn<int>("policy");
    QTest::newRow("6.1") << std::optional<WindowsVersion>(WindowsVersion{6, 1, 1}) << 2;
    // The neighbours 6.0 and 6.2 show that exactly 6.1 is matched, and not a range that begins or
    // ends there.
    QTest::newRow("6.0") << std::optional<WindowsVersion>(WindowsVersion{6, 0, 0}) << 0;
    QTest::newRow("6.2") << std::optional<WindowsVersion>(WindowsVersion{6, 2, 0}) << 0;
    QTest::newRow("5.1") << std::optional<WindowsVersion>(WindowsVersion{5, 1, 0}) << 0;
    QTest::newRow("10.0") << std::optional<WindowsVersion>(WindowsVersion{10, 0, 0}) << 0;
    // Without a known version the supervisor takes the same policy as on the systems that need no
    // special case.
    QTest::newRow("query fails") << std::optional<WindowsVersion>() << 0;
}

void TestTapAdapters::windows61ChoosesLegacyPolicy()
{
    QFETCH(std::optional<WindowsVersion>, version);
    QFETCH(int, policy);
    // This comes before the supervisor is made, because the version decides the policy that its
    // constructor picks.
    OsInfo::overrideWindowsVersion(version);
    DevConSupervisor supervisor(QStringLiteral("/nonexistent"), QString());
    QCOMPARE(int(supervisor.tap0901Policy()), policy);

    // Copies carry every member.
    supervisor.setTapDriverType(DevConSupervisor::Tap0901);
    supervisor.setTap0901Policy(DevConSupervisor::Tap0901MissingFallback);
    // The driver type was changed from the constructor's TapKivo, so a copy that started again
    // from the defaults would be noticed.
    DevConSupervisor copy(supervisor);
    QCOMPARE(copy.tapDriverType(), DevConSupervisor::Tap0901);
    QCOMPARE(copy.tap0901Policy(), DevConSupervisor::Tap0901MissingFallback);
    QCOMPARE(copy.devConPath(), supervisor.devConPath());
}

void TestTapAdapters::nothingInstalledListsNothing()
{
    TapMachine machine;
    // No registry folder at all, as on a machine where no driver was ever installed.
    DevConSupervisor own(machine.path(), QString());
    own.setTapDriverType(DevConSupervisor::TapKivo);
    QVERIFY(own.adapters().isEmpty());
    // With no adapter at all the check is false, just as when adapters exist but none is ready.
    QVERIFY(!own.checkOpenVpnAdapters());

    DevConSupervisor standard(machine.path(), QString());
    standard.setTapDriverType(DevConSupervisor::Tap0901);
    QVERIFY(standard.adapters().isEmpty());

    // The probes neither run devcon nor create anything.
    QVERIFY(machine.devconRuns().isEmpty());
    // Reading keys that do not exist must not create the registry folder.
    QVERIFY(!QFileInfo::exists(machine.registryRoot()));
}

// Eight class entries are written and only two may be listed as tapkivo adapters. The others each
// miss one condition: the exact component id, a connection name, the same GUID spelling in both
// places, or a Connection key.
void TestTapAdapters::adaptersFollowTheNetworkKey()
{
    TapMachine machine;
    // Class entries, in this order; the network key lists the GUIDs in the order the
    // adapters' connections were made, F before A.
    machine.addAdapter(QStringLiteral("0005"), QStringLiteral("tapkivo"), kGuidF, QStringLiteral("Kivo 2"));
    // Registry names ignore case, but the component id is a value and is compared exactly, so
    // TAPKIVO is no match for tapkivo.
    machine.addAdapter(QStringLiteral("0001"), QStringLiteral("TAPKIVO"), kGuidB, QStringLiteral("Wrong case"));
    machine.addAdapter(QStringLiteral("0002"), QStringLiteral("tapkivo"), kGuidC, QString()); // no Connection\Name
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tapkivo"), kGuidA, QStringLiteral("Kivo"));
    machine.addAdapter(QStringLiteral("0004"), QStringLiteral("tap0901"), kGuidE, QStringLiteral("Standard"));
    {
        // A connection whose GUID differs from the class entry's only in case.
        VeltoPlatform::Registry device(QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                                      "{4D36E972-E325-11CE-BFC1-08002BE10318}\\0006"));
        QVERIFY(device.setValue(QStringLiteral("ComponentId"), QStringLiteral("tapkivo")));
        QVERIFY(device.setValue(QStringLiteral("NetCfgInstanceId"), kGuidG));
        // The registry would find this key under either spelling. The adapter is still left out,
        // because the GUID listed under the network key is compared with the class entry's as
        // text.
        VeltoPlatform::Registry conn(QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Network\\"
                                                    "{4D36E972-E325-11CE-BFC1-08002BE10318}\\")
                                     + kGuidG.toLower() + QStringLiteral("\\Connection"));
        QVERIFY(conn.setValue(QStringLiteral("Name"), QStringLiteral("Lower-case GUID")));
        // A class entry with no ComponentId, and one with a Network key but no Connection.
        VeltoPlatform::Registry bare(device.path().replace(QStringLiteral("0006"), QStringLiteral("0007")));
        QVERIFY(bare.setValue(QStringLiteral("NetCfgInstanceId"), kGuidD));
        VeltoPlatform::Registry noConnection(device.path().replace(QStringLiteral("0006"), QStringLiteral("0008")));
        QVERIFY(noConnection.setValue(QStringLiteral("ComponentId"), QStringLiteral("tapkivo")));
        QVERIFY(noConnection.setValue(QStringLiteral("NetCfgInstanceId"), kGuidD));
        // This gives the GUID a network key with a Name under "Other", so finding a Name somewhere
        // below the GUID is not enough; it has to be under Connection.
        QVERIFY(VeltoPlatform::Registry(conn.path().replace(kGuidG.toLower() + QStringLiteral("\\Connection"), kGuidD)
                                            + QStringLiteral("\\Other"))
                    .setValue(QStringLiteral("Name"), QStringLiteral("not a connection")));
    }

    DevConSupervisor supervisor(machine.path(), QString());
    // Class entry 0000 belongs to A and 0005 to F, yet F comes first, since its connection was
    // written first.
    QCOMPARE(supervisor.adapters(), QList<TapAdapterInfo>({TapAdapterInfo(QStringLiteral("Kivo 2"), kGuidF),
                                                           TapAdapterInfo(QStringLiteral("Kivo"), kGuidA)}));

    // The same supervisor now looks for the other driver, so the component id is chosen on each
    // call and not at construction.
    supervisor.setTapDriverType(DevConSupervisor::Tap0901);
    QCOMPARE(supervisor.adapters(), QList<TapAdapterInfo>({TapAdapterInfo(QStringLiteral("Standard"), kGuidE)}));
    // Every kind other than 0 is the standard driver.
    supervisor.setTapDriverType(static_cast<DevConSupervisor::TapDriverType>(7));
    // The one adapter is again the tap0901 one. The value 7 is outside the named kinds and must
    // not give an empty list.
    QCOMPARE(supervisor.adapters().size(), 1);
}

// One supervisor is asked before and after the adapter appears, so a list remembered from the
// first call would fail here.
void TestTapAdapters::adaptersAreReadAgainOnEveryCall()
{
    TapMachine machine;
    DevConSupervisor supervisor(machine.path(), QString());
    QVERIFY(supervisor.adapters().isEmpty());
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tapkivo"), kGuidA, QStringLiteral("Kivo"));
    QCOMPARE(supervisor.adapters().size(), 1);
    // addAdapter() also made a free device file by default, and this is what lets the check
    // succeed.
    QVERIFY(supervisor.checkOpenVpnAdapters());
}

void TestTapAdapters::heldDeviceIsListedButNotReady()
{
    TapMachine machine;
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tapkivo"), kGuidA, QStringLiteral("Kivo"));
    DevConSupervisor supervisor(machine.path(), QString());
    QVERIFY(supervisor.checkOpenVpnAdapters());

    {
        // The inner block sets how long the tunnel lives: its destructor at the closing brace ends
        // the child and frees the lock.
        DeviceHolder tunnel(TapAdapterInfo::devicePath(kGuidA));
        // Without this wait the checks below could run before the child has the lock and find the
        // device free.
        QVERIFY(tunnel.waitHeld());
        const QList<TapAdapterInfo> listed = supervisor.adapters();
        // The adapter stays in the list because the registry has not changed. Only its readiness
        // differs, and as it is the single adapter the overall check turns false.
        QCOMPARE(listed.size(), 1);
        QVERIFY(!listed.first().isReady());
        QVERIFY(!supervisor.checkOpenVpnAdapters());
    }
    // Free again once the tunnel has gone.
    QTRY_VERIFY(TapAdapterInfo(QStringLiteral("Kivo"), kGuidA).isReady());
}

void TestTapAdapters::readiness_data()
{
    QTest::addColumn<QString>("guid");
    QTest::addColumn<QString>("deviceFile"); // created under the device root; empty: none
    QTest::addColumn<bool>("ready");

    QTest::newRow("free device") << kGuidA << kGuidA + QStringLiteral(".tap") << true;
    // The file name is in lower case as well, because the GUID is used as spelled and the file
    // system tells the cases apart.
    QTest::newRow("lower-case hex") << kGuidA.toLower() << kGuidA.toLower() + QStringLiteral(".tap") << true;
    QTest::newRow("no device") << kGuidA << QString() << false;
    // The device root is not empty here, so the file must be the adapter's own and not just any
    // device.
    QTest::newRow("device of another adapter") << kGuidA << kGuidB + QStringLiteral(".tap") << false;
    // Names that are no GUID never reach the file system, whatever lies there.
    QTest::newRow("path outside the root") << QStringLiteral("../escape") << QStringLiteral("../escape.tap") << false;
    // A GUID with braces has 38 characters; leaving out the first and the last gives 36. The
    // matching file does exist, so only the check of the name can make this false. The rows below
    // work the same way.
    QTest::newRow("no braces") << kGuidA.mid(1, 36) << kGuidA.mid(1, 36) + QStringLiteral(".tap") << false;
    QTest::newRow("trailing text") << kGuidA + QStringLiteral("x") << kGuidA + QStringLiteral("x.tap") << false;
    // G is not a hex digit, although the length, braces and dashes are all right.
    QTest::newRow("not hex") << QStringLiteral("{1111111G-AAAA-4000-8000-000000000001}")
                             << QStringLiteral("{1111111G-AAAA-4000-8000-000000000001}.tap") << false;
    QTest::newRow("empty") << QString() << QStringLiteral(".tap") << false;
}

void TestTapAdapters::readiness()
{
    QFETCH(QString, guid);
    QFETCH(QString, deviceFile);
    QFETCH(bool, ready);
    TapMachine machine;
    // A new machine has no device root yet, and the file below can only be made in an existing
    // folder.
    QVERIFY(QDir().mkpath(machine.deviceRoot()));
    if (!deviceFile.isEmpty()) {
        // The file is made directly and not with createDevice(), since a row may need a name that
        // does not match its GUID. The "../escape.tap" row lands beside the device root, still
        // inside the machine's temporary folder.
        QFile file(machine.deviceRoot() + QLatin1Char('/') + deviceFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QCOMPARE(TapAdapterInfo(QStringLiteral("Adapter"), guid).isReady(), ready);
}

void TestTapAdapters::equalityIsCaseSensitive_data()
{
    QTest::addColumn<TapAdapterInfo>("a");
    QTest::addColumn<TapAdapterInfo>("b");
    QTest::addColumn<bool>("equal");
    const QString name = QStringLiteral("Ethernet 2");
    QTest::newRow("same") << TapAdapterInfo(name, kGuidA) << TapAdapterInfo(name, kGuidA) << true;
    // A default-made adapter equals one made from two null strings.
    QTest::newRow("empty") << TapAdapterInfo() << TapAdapterInfo(QString(), QString()) << true;
    // Each of the next rows changes a single field, so both the name and the GUID are shown to
    // count, and with their case.
    QTest::newRow("guid case") << TapAdapterInfo(name, kGuidA) << TapAdapterInfo(name, kGuidA.toLower()) << false;
    QTest::newRow("name case") << TapAdapterInfo(name, kGuidA) << TapAdapterInfo(name.toLower(), kGuidA) << false;
    QTest::newRow("other guid") << TapAdapterInfo(name, kGuidA) << TapAdapterInfo(name, kGuidB) << false;
}

void TestTapAdapters::equalityIsCaseSensitive()
{
    QFETCH(TapAdapterInfo, a);
    QFETCH(TapAdapterInfo, b);
    QFETCH(bool, equal);
    // Both operators are called, because each could go wrong without the other.
    QCOMPARE(a == b, equal);
    QCOMPARE(a != b, !equal);
}

void TestTapAdapters::wmiLookup()
{
    // The shared locator lives for the whole process, so its life is told in order here.
    TapMachine machine;
    const TapAdapterInfo adapter(QStringLiteral("Kivo"), kGuidA);

    // No registry at all: no locator.
    QTest::ignoreMessage(QtDebugMsg, "WbemScripting.SWbemLocator not created");
    // An expected message must be announced before the call that logs it, and the test fails if it
    // never comes. So these lines check the logged reason as well as the null result.
    QVERIFY(!WbemLocator::instance());
    QTest::ignoreMessage(QtDebugMsg, "WbemScripting.SWbemLocator not created");
    // The adapter reaches WMI through the same locator, so it logs the same message and returns
    // null too.
    QVERIFY(!adapter.wmiNetworkAdapter());

    // A registry folder without the machine hive: no service.
    QVERIFY(QDir().mkpath(machine.registryRoot()));
    // The folder now exists but holds no machine hive, so the attempt gets one step further and
    // fails with another message.
    QTest::ignoreMessage(QtDebugMsg, "WMIService not created");
    QVERIFY(!WbemLocator::instance());

    // Failures left nothing behind: the next call connects.
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tapkivo"), kGuidA, QStringLiteral("Kivo"));
    // Adding the adapters writes the machine hive, which was the last thing the connection lacked.
    machine.addAdapter(QStringLiteral("0001"), QStringLiteral("tap0901"), kGuidB, QStringLiteral("Standard"));
    WbemLocator *locator = WbemLocator::instance();
    QVERIFY(locator);
    // Later calls must return the same object instead of connecting again.
    QCOMPARE(WbemLocator::instance(), locator);
    QCOMPARE(WbemLocator::instance_, locator);

    // Each lookup returns an object that the caller has to delete, hence the unique_ptr. The
    // missing parent checked below confirms that nobody else owns it.
    std::unique_ptr<WmiObject> found(adapter.wmiNetworkAdapter());
    QVERIFY(found);
    QVERIFY(!found->isNull());
    QVERIFY(!found->parent());
    QCOMPARE(found->className(), QStringLiteral("Win32_NetworkAdapter"));
    QCOMPARE(found->dynamicCall("GUID").toString(), kGuidA);
    // The properties come from the registry entries made above: the connection's name and, as the
    // service name, the component id.
    QCOMPARE(found->dynamicCall("NetConnectionID").toString(), QStringLiteral("Kivo"));
    QCOMPARE(found->dynamicCall("ServiceName").toString(), QStringLiteral("tapkivo"));

    std::unique_ptr<WmiObject> second(locator->networkAdapterByGuid(kGuidB));
    QVERIFY(second);
    QCOMPARE(second->dynamicCall("NetConnectionID").toString(), QStringLiteral("Standard"));

    // The lookup compares the GUID exactly. Another case, a GUID that was never added, and an
    // empty one all give null, so nothing needs deleting here.
    QVERIFY(!locator->networkAdapterByGuid(kGuidA.toLower()));
    QVERIFY(!locator->networkAdapterByGuid(kGuidC));
    QVERIFY(!locator->networkAdapterByGuid(QString()));
}

QTEST_GUILESS_MAIN(TestTapAdapters)
#include "tst_tapadapters.moc"
