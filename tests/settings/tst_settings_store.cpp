/*
 * Checks how the settings store turns its file into static members and back. Tests write a raw
 * file or set members, call load() or save() through the access class, and compare members, keys
 * or preset texts; memberOf() lets a loop or a data row address a member by its key. Two driver
 * flags take another path: load() gets them from probes of the TAP registry and device files,
 * which TapFixture replaces with temporary ones. Members, file and default locale are shared by
 * the whole process, so init() and cleanup() restore them around each test.
 */
#include "settingstestaccess.h"

#include "platform/registry.h"
#include "tapwarden/tapadapterinfo.h"
#include "tapwarden/tapregistrykeys.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace QVelto;
using S = VeltoSettings;
using Access = VeltoSettingsTestAccess;
using Config = VeltoOpenVpnConfig;

namespace {

// Compared character by character with the loaded text, so blanks and key order count. These
// defaults are one-line texts, unlike the indented form that the setters write.
const QString kDefaultCommon = QStringLiteral("{\"common_config\": 2}");
const QString kDefaultCustom =
    QStringLiteral("{\"driver\": \"tun\", \"encryption\": false, \"port\": \"random\", \"protocol\": \"udp\"}");

// The member that a key fills, as a variant (enums as ints, the address as text).
QVariant memberOf(const QString &key)
{
    // The map is built once, on the first call, but each lambda reads its member when it is
    // called, so later lookups still see current values. Keys must be spelled exactly as in the
    // file.
    static const QMap<QString, std::function<QVariant()>> members = {
        {"OpenVPNLocalIP", [] { return QVariant(S::openVPNLocalIPStr()); }},
        {"SshTunnelPort", [] { return QVariant(S::sshTunnlePort()); }},
        {"VmsFilePath", [] { return QVariant(S::vmsFilePath()); }},
        {"Language", [] { return QVariant(int(S::lang())); }},
        {"AutoServerSelection", [] { return QVariant(S::isAutoServerSel()); }},
        {"AutoConnect", [] { return QVariant(S::isAutoConnect()); }},
        {"AutoReconnect", [] { return QVariant(S::isAutoReconnect()); }},
        {"ShowHiddenServers", [] { return QVariant(S::isShowHiddenServers()); }},
        {"VpnOverSsh", [] { return QVariant(S::isVpnOverSsh()); }},
        {"ExternalSshTunnel", [] { return QVariant(S::isExternalSshTunnel()); }},
        {"ThrottlingProtection", [] { return QVariant(S::isThrottlingProtection()); }},
        {"ShowUiAnimation", [] { return QVariant(S::showUiAnimation()); }},
        {"IPv6LeakProtection", [] { return QVariant(S::IPv6LeakProtection()); }},
        {"VPNKillSwitch", [] { return QVariant(S::VPNKillSwitch()); }},
        {"MurkFragment", [] { return QVariant(S::murkFragment()); }},
        {"MurkHopIpOnly", [] { return QVariant(S::murkHopIpOnly()); }},
        {"ShadowSocksAutoConfBrowsers", [] { return QVariant(S::getShadowSocksAutomaticallyConfigureBrowsers()); }},
        {"MurkRequestPacketSize", [] { return QVariant(int(S::murkRequestPacketSize())); }},
        {"ShadowSocksLocalProxyPort", [] { return QVariant(int(S::getShadowSocksLocalProxyPort())); }},
        {"LastUsageServerName", [] { return QVariant(S::lastUsageServerName()); }},
        {"LastUsageServerAddress", [] { return QVariant(S::lastUsageServerAddress()); }},
        {"LastVnsHost", [] { return QVariant(S::lastVmsHost()); }},
        {"AnchorNum", [] { return QVariant(S::anchorNum()); }},
        {"MurkProto", [] { return QVariant(int(S::murkProto())); }},
        {"ShadowSocksProxyType", [] { return QVariant(int(S::getShadowSocksProxyType())); }},
        {"OpenVPNConnectionConfugurationType", [] { return QVariant(int(S::ovpnConnectionType())); }},
        {"CommonPortOpenVpnConnectionConfiguration", [] { return QVariant(S::commonOvpnConfig_); }},
        {"CustomPortOpenVpnConnectionConfiguration", [] { return QVariant(S::customOvpnConfig_); }},
        {"SshPortOpenVpnConnectionConfiguration", [] { return QVariant(S::sshOvpnConfig_); }},
    };
    const auto it = members.constFind(key);
    // A key without an entry gives an invalid variant. This is what the two driver keys get, which
    // is why roundTripOfEveryKey() skips them in its comparison.
    return it == members.constEnd() ? QVariant() : (*it)();
}

// Every key save() writes, in its order.
const QStringList kSavedKeys = {
    "VmsFilePath", "OpenVPNLocalIP", "SshTunnelPort", "Language", "AutoServerSelection", "AutoConnect",
    "AutoReconnect", "ShowHiddenServers", "LastUsageServerName", "LastUsageServerAddress", "VpnOverSsh",
    "ExternalSshTunnel", "UseKivoDriver", "DefaultTapDriverInstalled", "ThrottlingProtection", "ShowUiAnimation",
    "IPv6LeakProtection", "VPNKillSwitch", "MurkFragment", "MurkHopIpOnly", "LastVnsHost", "AnchorNum",
    "MurkProto", "MurkRequestPacketSize", "ShadowSocksLocalProxyPort", "OpenVPNConnectionConfugurationType",
    "CommonPortOpenVpnConnectionConfiguration", "CustomPortOpenVpnConnectionConfiguration",
    "SshPortOpenVpnConnectionConfiguration", "ShadowSocksProxyType", "ShadowSocksAutoConfBrowsers"};

// Writes the store's file by hand, one "key=raw value" line each, as a damaged or
// hand-edited file would look.
void writeRawStore(const QString &path, const QStringList &lines)
{
    // clearStore() removes the file, and its folder may not exist yet either; opening the file
    // would not create the folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // QSettings keeps keys that belong to no group in the General section of an INI file, so the
    // lines must stand under this heading to be found by their plain names.
    file.write("[General]\n");
    for (const QString &line : lines)
        file.write(line.toUtf8() + '\n');
}

// Gives one comparable text for a configuration: the compact form has no blanks, and QJsonObject
// keeps its keys sorted, so the order in which they were set does not matter.
QByteArray compact(const Config &config)
{
    return config.toSettingsJson().toJson(QJsonDocument::Compact);
}

// A registry and a device folder of its own, with TAP adapters in them.
class TapFixture
{
public:
    // Redirects both roots for the whole process, so the fixture must exist before load() runs the
    // probes, and two fixtures must not be alive at once.
    TapFixture()
    {
        VeltoPlatform::Registry::setRootPath(dir_.filePath(QStringLiteral("registry")));
        TapAdapterInfo::setDeviceRoot(dir_.filePath(QStringLiteral("devices")));
        QDir().mkpath(TapAdapterInfo::deviceRoot());
    }
    // This body runs before dir_ is destroyed, so the handle is closed and the roots no longer
    // point into the folder when it is deleted. Closing the handle also releases the lock.
    ~TapFixture()
    {
        if (heldFd_ >= 0)
            ::close(heldFd_);
        VeltoPlatform::Registry::setRootPath(QString());
        TapAdapterInfo::setDeviceRoot(QString());
    }

    // An adapter of the driver "componentId"; with a device file when withDevice is true.
    void addAdapter(const QString &classKey, const QString &componentId, const QString &guid, bool withDevice)
    {
        // The GUID ties three things together: the driver's class entry, the connection's name and
        // the device file. Class key 0001, for example, yields the connection name "Local Area
        // Connection 0001" under the key of its GUID.
        VeltoPlatform::Registry entry(TapRegistryKeys::networkClass() + QLatin1Char('\\') + classKey);
        entry.setValue(QStringLiteral("ComponentId"), componentId);
        entry.setValue(QStringLiteral("NetCfgInstanceId"), guid);
        VeltoPlatform::Registry connection(TapRegistryKeys::networkConnections() + QLatin1Char('\\') + guid
                                           + QStringLiteral("\\Connection"));
        connection.setValue(QStringLiteral("Name"), QStringLiteral("Local Area Connection ") + classKey);
        if (withDevice) {
            // Opening for writing creates an empty file, and the QFile closes it at the end of the
            // block, so an adapter is not held unless holdDevice() is called.
            QFile device(TapAdapterInfo::devicePath(guid));
            device.open(QIODevice::WriteOnly);
        }
    }

    // Holds the device exclusively, as a running tunnel does.
    bool holdDevice(const QString &guid)
    {
        // The device file must already exist, as the open does not create it. flock() binds the
        // lock to this one open of the file, so a second open conflicts with it even inside the
        // same process. LOCK_NB makes a taken lock return false instead of blocking the test.
        // There is room for one handle, so call this once per fixture.
        heldFd_ = ::open(QFile::encodeName(TapAdapterInfo::devicePath(guid)).constData(), O_RDWR | O_CLOEXEC);
        return heldFd_ >= 0 && ::flock(heldFd_, LOCK_EX | LOCK_NB) == 0;
    }

private:
    QTemporaryDir dir_;
    // Negative means that nothing is held; 0 is a valid descriptor, hence the comparisons with >=
    // 0.
    int heldFd_ = -1;
};

// tapProbes() gives the first GUID to the own driver's adapter and the second to the standard one,
// so the two never share a connection key or a device path.
const QString kGuidA = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
const QString kGuidB = QStringLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");

} // namespace

class SettingsStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emptyStoreGivesDefaults();
    void missingBooleanKeepsMemberPresentOneReplacesIt();
    void roundTripOfEveryKey();
    void savedFileIsPrivate();
    void corruptedValues_data();
    void corruptedValues();
    void languageBecomesDefaultLocale();

    void tapProbes_data();
    void tapProbes();

    void presetFallbacks_data();
    void presetFallbacks();
    void presetSettersWriteIndentedJson();
    void presetTextsSurviveSaveAndLoadAsTheyAre();

    void accessors();
    void paths();

private:
    // Set anew by init(). The file itself does not exist until a test calls save() or
    // writeRawStore().
    QString storePath_;
};

// Runs before each data row too, so every row starts from the initial members and no file.
void SettingsStoreTest::init()
{
    Access::resetToInitial();
    storePath_ = Access::clearStore();
}

void SettingsStoreTest::cleanup()
{
    Access::clearStore();
    Access::resetToInitial();
    // load() also sets the default locale, which resetToInitial() does not touch; without this
    // line a test that loads Arabic would leave it to the tests that follow.
    QLocale::setDefault(QLocale::c());
}

void SettingsStoreTest::emptyStoreGivesDefaults()
{
    // Before load() the presets are empty texts: the common one falls back to preset 2.
    QCOMPARE(S::commonOvpnConfig().commonConf(), Config::Qtn78292UdpConfig);

    Access::load();

    QCOMPARE(S::openVPNLocalIPStr(), QStringLiteral("10.8.0.1"));
    QCOMPARE(S::openVPNLocalIP_, QHostAddress(QStringLiteral("10.8.0.1")).toIPv4Address());
    QCOMPARE(S::sshTunnlePort(), 45777u);
    QCOMPARE(S::vmsFilePath(), QStringLiteral(":/appres/data/vms.xml"));
    QVERIFY(!S::isXmlFeedEnabled());
    QCOMPARE(S::lang(), QLocale::English);
    QVERIFY(S::isAutoServerSel());
    QVERIFY(!S::isAutoConnect());
    QVERIFY(S::isAutoReconnect());
    QVERIFY(!S::isShowHiddenServers());
    QVERIFY(!S::isVpnOverSsh());
    QVERIFY(!S::isExternalSshTunnel());
    QVERIFY(S::isThrottlingProtection());
    QVERIFY(!S::showUiAnimation());
    QVERIFY(!S::IPv6LeakProtection());
    QVERIFY(!S::VPNKillSwitch());
    QVERIFY(S::murkFragment());
    QVERIFY(!S::murkHopIpOnly());
    QVERIFY(S::getShadowSocksAutomaticallyConfigureBrowsers());
    QCOMPARE(S::murkRequestPacketSize(), quint16(500));
    QCOMPARE(S::getShadowSocksLocalProxyPort(), quint16(7755));
    QVERIFY(!S::isRunAtSystemStartup());
    QVERIFY(S::lastUsageServerName().isEmpty());
    QVERIFY(S::lastUsageServerAddress().isEmpty());
    QVERIFY(S::lastVmsHost().isEmpty());
    QCOMPARE(S::anchorNum(), -1);
    QCOMPARE(S::murkProto(), S::MurkUdpProto);
    QCOMPARE(S::getShadowSocksProxyType(), QNetworkProxy::HttpProxy);
    QCOMPARE(S::ovpnConnectionType(), S::MurkConfigConnection);
    QCOMPARE(S::commonOvpnConfig_, kDefaultCommon);
    QCOMPARE(S::customOvpnConfig_, kDefaultCustom);
    // Parsed and printed again before comparing, so the layout of this default is left open, while
    // the two texts above are fixed to the character.
    QCOMPARE(QJsonDocument::fromJson(S::sshOvpnConfig_.toLatin1()).toJson(QJsonDocument::Compact),
             QByteArray(R"({"port":22,"transport":"ssh"})"));
    // No adapters in this test's registry: both probes say no.
    QVERIFY(!S::isUseKivoDriver());
    QVERIFY(!S::isDefaultTapDriverInstalled());
    QVERIFY(!S::isLaunchUpdaterAfterExit());

    // The default preset texts read as the presets' own defaults.
    QCOMPARE(S::commonOvpnConfig().commonConf(), Config::Qtn78292UdpConfig);
    // Each getter parses its text on the call, so this checks that the default text and the
    // configuration class agree on what the words mean.
    const Config custom = S::customOvpnConfig();
    QCOMPARE(custom.commonConf(), Config::CustomConfig);
    QCOMPARE(custom.driverType(), Config::TunDriver);
    QCOMPARE(custom.proto(), Config::UdpProtocol);
    QVERIFY(custom.remotePortIsRandom());
    QCOMPARE(S::sshOvpnConfig().transport(), Config::SshTransport);
    QCOMPARE(S::sshOvpnConfig().remotePort(), quint16(22));

    // Loading touches nothing on disk.
    QVERIFY(!QFileInfo::exists(storePath_));
}

// load() does not reset a boolean whose key is missing. The members are set against their initial
// values (bAutoReconnect_ starts true, bMurkHopIpOnly_ false), so a fallback to those would fail
// the test.
void SettingsStoreTest::missingBooleanKeepsMemberPresentOneReplacesIt()
{
    writeRawStore(storePath_, {"AutoConnect=false", "ShowHiddenServers=true"});
    S::bAutoConnect_ = true;   // present key replaces it
    S::bAutoReconnect_ = false; // missing key keeps it
    S::bMurkHopIpOnly_ = true;  // missing key keeps it
    Access::load();
    QVERIFY(!S::isAutoConnect());
    QVERIFY(S::isShowHiddenServers());
    QVERIFY(!S::isAutoReconnect());
    QVERIFY(S::murkHopIpOnly());
}

// Sets the members, takes a snapshot through memberOf(), saves, resets and loads, then compares
// key by key. A new stored key needs a value here, an entry in memberOf() and one in kSavedKeys;
// otherwise the key sets differ or the comparison proves nothing.
void SettingsStoreTest::roundTripOfEveryKey()
{
    // Every member away from its initial value.
    S::setOpenVPNLocalIP(QStringLiteral("10.99.1.2"));
    S::setSshTunnelPort(2022);
    S::setVmsFilePath(QStringLiteral("/srv/anchors/vms.xml"));
    S::setLang(QLocale::Arabic);
    S::setAutoServerSel(false);
    S::setAutoConnect(true);
    S::setAutoReconnect(false);
    S::setShowHiddenServers(true);
    S::setVpnOverSsh(true);
    S::setExternalSshTunnel(true);
    // Both flags are saved as true although the test's registry holds no adapter, so the checks
    // after load() expect false in spite of the stored values.
    S::setUseKivoDriver(true);
    S::setDefaultTapDriverInstalled(true);
    S::setThrottlingProtection(false);
    S::bShowUiAnimation_ = true;
    S::setIPv6LeakProtection(true);
    S::setVPNKillSwitch(true);
    S::setMurkFragment(false);
    S::setMurkHopIpOnly(true);
    S::setShadowSocksAutomaticallyConfigureBrowsers(false);
    S::setMurkRequestPacketSize(1200);
    // The highest value that 16 bits can hold; it must come back unchanged rather than be taken as
    // out of range.
    S::setShadowSocksLocalProxyPort(65535);
    S::setLastUsageServerName(QStringLiteral("Amsterdam 3"));
    S::setLastUsageServerAddress(QStringLiteral("127.0.0.5"));
    S::setLastVmsHost(QStringLiteral("anchor.localhost"));
    S::setAnchorNum(7);
    S::setMurkProto(S::MurkHybridProto);
    S::setShadowSocksProxyType(QNetworkProxy::Socks5Proxy);
    S::setOvpnConnectionType(S::SshConfigConnection);
    S::setCommonOvpnConfig(Config(Config::Dns53UdpConfig));
    // Tap over UDP is a valid pair. Tap over TCP is not, and setCustomOvpnConfig() would then
    // leave the old text in place.
    Config custom(Config::TapDriver, Config::UdpProtocol, true);
    // Checked because a refused port would make the later comparison fail for a reason that is
    // hard to see there.
    QVERIFY(custom.trySetRemotePort(26000));
    S::setCustomOvpnConfig(custom);
    Config ssh(Config::SshTransport);
    QVERIFY(ssh.trySetRemotePort(2222));
    S::setSshOvpnConfig(ssh);
    S::setLaunchUpdaterAfterExit(true);

    // Taken before the reset below, which wipes the members that the loaded values are compared
    // with.
    QMap<QString, QVariant> before;
    for (const QString &key : kSavedKeys)
        before.insert(key, memberOf(key));

    Access::save();

    // Exactly the keys of the store, nothing more, and the address written as text.
    {
        // Reads the file without the store, so an error made alike by save() and load() cannot
        // hide. The keys are compared as sets because allKeys() does not return them in the order
        // of kSavedKeys.
        QSettings raw;
        const QStringList keys = raw.allKeys();
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()),
                 QSet<QString>(kSavedKeys.begin(), kSavedKeys.end()));
        QCOMPARE(raw.value(QStringLiteral("OpenVPNLocalIP")).toString(), QStringLiteral("10.99.1.2"));
        // The type is stored as its number, and 2 stands for SshConfigConnection set above.
        QCOMPARE(raw.value(QStringLiteral("OpenVPNConnectionConfugurationType")).toInt(), 2);
    }

    // Without this, the members would still hold the saved values and the comparison would pass
    // even if load() read nothing.
    Access::resetToInitial();
    Access::load();

    for (const QString &key : kSavedKeys) {
        // memberOf() knows neither key, so both sides would be invalid variants and the comparison
        // would say nothing; the flags are checked after the loop instead.
        if (key == QLatin1String("UseKivoDriver") || key == QLatin1String("DefaultTapDriverInstalled"))
            continue;
        QVERIFY2(memberOf(key) == before.value(key), qPrintable(key));
    }
    // The driver flags come from the probes, not from the store; the updater flag is not stored.
    QVERIFY(!S::isUseKivoDriver());
    QVERIFY(!S::isDefaultTapDriverInstalled());
    QVERIFY(!S::isLaunchUpdaterAfterExit());

    // The presets are also checked through their getters, to show that the loaded texts still
    // parse. The custom form keeps its port as text, the SSH form as a number.
    QCOMPARE(compact(S::commonOvpnConfig()), QByteArray(R"({"common_config":4})"));
    QCOMPARE(compact(S::customOvpnConfig()),
             QByteArray(R"({"driver":"tap","encryption":true,"port":"26000","protocol":"udp"})"));
    QCOMPARE(compact(S::sshOvpnConfig()), QByteArray(R"({"port":2222,"transport":"ssh"})"));
}

// Starts with a folder of mode 0755 and a file of mode 0644, and expects 0700 and 0600 after
// save().
void SettingsStoreTest::savedFileIsPrivate()
{
    // A store left world-readable by an earlier version is made private by the next save.
    const QString dir = QFileInfo(storePath_).absolutePath();
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                   | QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                   | QFileDevice::ExeGroup);
    writeRawStore(storePath_, {"AutoConnect=true"});
    QFile::setPermissions(storePath_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                                          | QFileDevice::ReadGroup);

    Access::save();

    const QFileDevice::Permissions ownerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QFileDevice::Permissions ownerDir = ownerFile | QFileDevice::ExeOwner;
    // The mask keeps the nine owner, group and other bits. QFileInfo also reports flags for the
    // current user, which would make the plain comparison below fail.
    const auto fileBits = QFileInfo(storePath_).permissions()
                          & (ownerDir | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                             | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    QCOMPARE(int(fileBits), int(ownerFile));
    const auto dirBits = QFileInfo(dir).permissions()
                         & (ownerDir | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    // The folder keeps its execute bit for the owner, since without it the file inside could not
    // be reached.
    QCOMPARE(int(dirBits), int(ownerDir));
}

// Each row is one line of the file: the raw text goes in unchanged after the key and the equals
// sign, and the member of that key must then equal the expected value.
void SettingsStoreTest::corruptedValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QVariant>("expected");

    // Ports and packet sizes: out of range or no number keep the default instead of
    // wrapping into 16 bits (70000 would otherwise read as 4464).
    QTest::newRow("ssh port 70000") << "SshTunnelPort" << "70000" << QVariant(45777u);
    // The first number past 16 bits, which would wrap to 0; the next row, -1, would wrap to 65535.
    QTest::newRow("ssh port 65536") << "SshTunnelPort" << "65536" << QVariant(45777u);
    QTest::newRow("ssh port -1") << "SshTunnelPort" << "-1" << QVariant(45777u);
    QTest::newRow("ssh port abc") << "SshTunnelPort" << "abc" << QVariant(45777u);
    // QSettings parses these two raw texts itself, the first into a list of strings and the second
    // into a rectangle, so the store meets a variant that is neither text nor a number.
    QTest::newRow("ssh port list") << "SshTunnelPort" << "22, 23" << QVariant(45777u);
    QTest::newRow("ssh port rect") << "SshTunnelPort" << "@Rect(1 2 3 4)" << QVariant(45777u);
    QTest::newRow("ssh port 65535") << "SshTunnelPort" << "65535" << QVariant(65535u);
    QTest::newRow("ssh port 2022") << "SshTunnelPort" << "2022" << QVariant(2022u);
    QTest::newRow("packet size 70000") << "MurkRequestPacketSize" << "70000" << QVariant(500);
    QTest::newRow("packet size -1") << "MurkRequestPacketSize" << "-1" << QVariant(500);
    QTest::newRow("packet size abc") << "MurkRequestPacketSize" << "abc" << QVariant(500);
    // A fraction counts as no number; it is not cut down to 12.
    QTest::newRow("packet size 12.5") << "MurkRequestPacketSize" << "12.5" << QVariant(500);
    QTest::newRow("packet size 1400") << "MurkRequestPacketSize" << "1400" << QVariant(1400);
    QTest::newRow("proxy port 70000") << "ShadowSocksLocalProxyPort" << "70000" << QVariant(7755);
    QTest::newRow("proxy port -1") << "ShadowSocksLocalProxyPort" << "-1" << QVariant(7755);
    QTest::newRow("proxy port abc") << "ShadowSocksLocalProxyPort" << "abc" << QVariant(7755);
    QTest::newRow("proxy port empty") << "ShadowSocksLocalProxyPort" << "" << QVariant(7755);
    // An INI value comes back as text, so the word is not taken for the number 1.
    QTest::newRow("proxy port bool") << "ShadowSocksLocalProxyPort" << "true" << QVariant(7755);
    QTest::newRow("proxy port 1080") << "ShadowSocksLocalProxyPort" << "1080" << QVariant(1080);

    // Accepted numbers run from 0 to 4. The rows test both ends and the first number outside each,
    // 5 and -1; what is refused reads as 3.
    QTest::newRow("connection type 7") << "OpenVPNConnectionConfugurationType" << "7" << QVariant(3);
    QTest::newRow("connection type 5") << "OpenVPNConnectionConfugurationType" << "5" << QVariant(3);
    QTest::newRow("connection type -1") << "OpenVPNConnectionConfugurationType" << "-1" << QVariant(3);
    QTest::newRow("connection type abc") << "OpenVPNConnectionConfugurationType" << "abc" << QVariant(3);
    QTest::newRow("connection type 4") << "OpenVPNConnectionConfugurationType" << "4" << QVariant(4);
    QTest::newRow("connection type 0") << "OpenVPNConnectionConfugurationType" << "0" << QVariant(0);

    // Accepted numbers here are 0 to 2, and everything else in these rows reads as 0. As that is
    // also the initial value, the rows for 1 and 2 show that the key is read at all.
    QTest::newRow("murk proto 5") << "MurkProto" << "5" << QVariant(0);
    QTest::newRow("murk proto -1") << "MurkProto" << "-1" << QVariant(0);
    QTest::newRow("murk proto abc") << "MurkProto" << "abc" << QVariant(0);
    QTest::newRow("murk proto 1") << "MurkProto" << "1" << QVariant(1);
    QTest::newRow("murk proto 2") << "MurkProto" << "2" << QVariant(2);

    // The expected numbers are QLocale::Language values, with 31 for English and 8 for Arabic, so
    // these rows depend on how Qt numbers its languages.
    QTest::newRow("language 0") << "Language" << "0" << QVariant(31);
    QTest::newRow("language abc") << "Language" << "abc" << QVariant(31);
    QTest::newRow("language -5") << "Language" << "-5" << QVariant(31);
    QTest::newRow("language beyond the last") << "Language" << "99999" << QVariant(31);
    QTest::newRow("language 8") << "Language" << "8" << QVariant(8);

    QTest::newRow("anchor abc") << "AnchorNum" << "abc" << QVariant(-1);
    QTest::newRow("anchor 4") << "AnchorNum" << "4" << QVariant(4);
    // Here 3 is QNetworkProxy::HttpProxy. The number 0 is a proxy type of its own and must be
    // kept, while 99 names none and falls back.
    QTest::newRow("proxy type abc") << "ShadowSocksProxyType" << "abc" << QVariant(3);
    QTest::newRow("proxy type 1") << "ShadowSocksProxyType" << "1" << QVariant(1);
    QTest::newRow("proxy type 0") << "ShadowSocksProxyType" << "0" << QVariant(0);
    QTest::newRow("proxy type names none") << "ShadowSocksProxyType" << "99" << QVariant(3);

    // An empty address gives the default, but text that is no IPv4 address becomes the number 0,
    // shown as 0.0.0.0. The two cases must stay distinct.
    QTest::newRow("local ip empty") << "OpenVPNLocalIP" << "" << QVariant(QStringLiteral("10.8.0.1"));
    QTest::newRow("local ip set") << "OpenVPNLocalIP" << "10.1.2.3" << QVariant(QStringLiteral("10.1.2.3"));
    QTest::newRow("local ip garbage") << "OpenVPNLocalIP" << "garbage" << QVariant(QStringLiteral("0.0.0.0"));
    QTest::newRow("local ip IPv6") << "OpenVPNLocalIP" << "::1" << QVariant(QStringLiteral("0.0.0.0"));
    // An empty path counts as no path and gives the built-in resource, unlike the empty preset
    // text in the last row, which is kept.
    QTest::newRow("vms path empty") << "VmsFilePath" << "" << QVariant(QStringLiteral(":/appres/data/vms.xml"));
    QTest::newRow("vms path set") << "VmsFilePath" << "/srv/vms.xml" << QVariant(QStringLiteral("/srv/vms.xml"));

    QTest::newRow("bool true") << "AutoConnect" << "true" << QVariant(true);
    QTest::newRow("bool false") << "AutoServerSelection" << "false" << QVariant(false);
    QTest::newRow("bool 0") << "ShadowSocksAutoConfBrowsers" << "0" << QVariant(false);

    // A preset key that is present is taken as it stands, even when empty.
    QTest::newRow("preset empty") << "CommonPortOpenVpnConnectionConfiguration" << "" << QVariant(QString());
}

void SettingsStoreTest::corruptedValues()
{
    QFETCH(QString, key);
    QFETCH(QString, raw);
    QFETCH(QVariant, expected);

    writeRawStore(storePath_, {key + QLatin1Char('=') + raw});
    Access::load();
    const QVariant actual = memberOf(key);
    // The message shows both values, and Qt Test adds the row's name, so a failure tells which key
    // and raw text caused it.
    QVERIFY2(actual == expected, qPrintable(actual.toString() + QStringLiteral(" != ") + expected.toString()));
}

// load() has an effect beyond the store's members: it makes the loaded language the default for
// each QLocale constructed afterwards.
void SettingsStoreTest::languageBecomesDefaultLocale()
{
    writeRawStore(storePath_, {"Language=8"});
    Access::load();
    QCOMPARE(S::lang(), QLocale::Arabic);
    QCOMPARE(QLocale().language(), QLocale::Arabic);
}

// The own driver counts when its id matches exactly, its device file exists and nobody holds that
// device. For the standard driver the registry entry is enough.
void SettingsStoreTest::tapProbes_data()
{
    QTest::addColumn<QString>("ownDriver");  // "", "ready", "missing device", "held", "wrong case"
    QTest::addColumn<bool>("standardAdapter");
    QTest::addColumn<bool>("useOwn");
    QTest::addColumn<bool>("standardInstalled");

    QTest::newRow("nothing installed") << "" << false << false << false;
    QTest::newRow("own driver ready") << "ready" << false << true << false;
    QTest::newRow("own driver without device") << "missing device" << false << false << false;
    QTest::newRow("own driver held by a tunnel") << "held" << false << false << false;
    QTest::newRow("own driver id in other case") << "wrong case" << false << false << false;
    QTest::newRow("standard adapter only") << "" << true << false << true;
    QTest::newRow("both") << "ready" << true << true << true;
}

void SettingsStoreTest::tapProbes()
{
    QFETCH(QString, ownDriver);
    QFETCH(bool, standardAdapter);
    QFETCH(bool, useOwn);
    QFETCH(bool, standardInstalled);

    // Must come before load(). As a local object it is torn down even when a failed check returns
    // early, so the roots do not stay redirected for later tests.
    TapFixture tap;
    if (!ownDriver.isEmpty()) {
        // The ids differ only in letter case, so this row fails if the probe compares them without
        // regard to case.
        const QString id = ownDriver == QLatin1String("wrong case") ? QStringLiteral("TapKivo") : QStringLiteral("tapkivo");
        tap.addAdapter(QStringLiteral("0001"), id, kGuidA, ownDriver != QLatin1String("missing device"));
        // Comes after addAdapter(), which creates the device file that holdDevice() opens. The
        // handle stays open until the fixture goes, so the device is still locked during load().
        if (ownDriver == QLatin1String("held"))
            QVERIFY(tap.holdDevice(kGuidA));
    }
    // The standard driver's adapter has no device file: presence alone counts for it.
    if (standardAdapter)
        tap.addAdapter(QStringLiteral("0002"), QStringLiteral("tap0901"), kGuidB, false);

    // The stored flags say the opposite of what the probes find; the probes win.
    writeRawStore(storePath_, {QStringLiteral("UseKivoDriver=%1").arg(useOwn ? "false" : "true"),
                               QStringLiteral("DefaultTapDriverInstalled=%1").arg(standardInstalled ? "false" : "true")});
    Access::load();
    QCOMPARE(S::isUseKivoDriver(), useOwn);
    QCOMPARE(S::isDefaultTapDriverInstalled(), standardInstalled);
}

// The text goes straight into the preset's member, without the file. The expected JSON lists its
// keys in alphabetical order, as compact() prints them.
void SettingsStoreTest::presetFallbacks_data()
{
    QTest::addColumn<QString>("preset"); // common, custom, ssh
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected"); // compact settings JSON of the result

    const QByteArray customFallback = R"({"driver":"tun","encryption":false,"port":"random","protocol":"udp"})";
    QTest::newRow("common empty") << "common" << "" << QByteArray(R"({"common_config":2})");
    // The key has no quotes and the brace is not closed, so parsing fails and the 4 is not picked
    // up.
    QTest::newRow("common not JSON") << "common" << "{common_config: 4" << QByteArray(R"({"common_config":2})");
    QTest::newRow("common 7") << "common" << R"({"common_config": 7})" << QByteArray(R"({"common_config":2})");
    QTest::newRow("common -1") << "common" << R"({"common_config": -1})" << QByteArray(R"({"common_config":2})");
    QTest::newRow("common 4") << "common" << R"({"common_config": 4})" << QByteArray(R"({"common_config":4})");
    // The common preset also accepts the custom form; the absent encryption key reads as false.
    QTest::newRow("common holding a custom form") << "common" << R"({"driver":"tap","protocol":"udp","port":"1194"})"
                                                  << QByteArray(R"({"driver":"tap","encryption":false,"port":"1194","protocol":"udp"})");
    // Each value is known on its own, but tap over TCP is not a valid pair. The whole text is then
    // dropped, the driver included, and the result is tun over UDP.
    QTest::newRow("custom tap tcp") << "custom" << R"({"driver": "tap", "protocol": "tcp"})" << customFallback;
    // Valid JSON, but an array holds no keys to read.
    QTest::newRow("custom array") << "custom" << "[]" << customFallback;
    QTest::newRow("custom empty") << "custom" << "" << customFallback;
    QTest::newRow("custom tun tcp strong 16000") << "custom"
                                                 << R"({"driver":"tun","protocol":"tcp","encryption":true,"port":"16000"})"
                                                 << QByteArray(R"({"driver":"tun","encryption":true,"port":"16000","protocol":"tcp"})");
    // Cut to 16 bits, 80000 would read as 14464; instead the port stays random.
    QTest::newRow("custom port 80000 stays drawn") << "custom" << R"({"driver":"tun","protocol":"udp","port":"80000"})"
                                                   << customFallback;
    QTest::newRow("ssh empty") << "ssh" << "" << QByteArray(R"({"port":22,"transport":"ssh"})");
    QTest::newRow("ssh 2222") << "ssh" << R"({"transport": "ssh", "port": 2222})"
                              << QByteArray(R"({"port":2222,"transport":"ssh"})");
    // SSH does not take every port that fits 16 bits: 80 is refused and 22 stays, while 2222 above
    // is accepted.
    QTest::newRow("ssh 80") << "ssh" << R"({"transport": "ssh", "port": 80})"
                            << QByteArray(R"({"port":22,"transport":"ssh"})");
    QTest::newRow("ssh invalid common") << "ssh" << R"({"common_config": 9})"
                                        << QByteArray(R"({"port":22,"transport":"ssh"})");
}

void SettingsStoreTest::presetFallbacks()
{
    QFETCH(QString, preset);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    Config config(Config::CustomConfig);
    if (preset == QLatin1String("common")) {
        S::commonOvpnConfig_ = text;
        config = S::commonOvpnConfig();
    } else if (preset == QLatin1String("custom")) {
        S::customOvpnConfig_ = text;
        config = S::customOvpnConfig();
    } else {
        S::sshOvpnConfig_ = text;
        config = S::sshOvpnConfig();
    }
    // Whatever the text was, the getter hands out a usable configuration, so callers need not
    // check for bad text themselves.
    QVERIFY(config.isValid());
    QCOMPARE(compact(config), expected);
    // Reading never rewrites the bad text.
    QCOMPARE(preset == QLatin1String("common") ? S::commonOvpnConfig_
             : preset == QLatin1String("custom") ? S::customOvpnConfig_ : S::sshOvpnConfig_,
             text);
}

// The setters store the indented form of the JSON, with four blanks, sorted keys and a final line
// break. The exact text matters because it is what save() writes to the file.
void SettingsStoreTest::presetSettersWriteIndentedJson()
{
    S::setCommonOvpnConfig(Config(Config::Dns53UdpConfig));
    QCOMPARE(S::commonOvpnConfig_, QStringLiteral("{\n    \"common_config\": 4\n}\n"));
    QCOMPARE(S::commonOvpnConfig().commonConf(), Config::Dns53UdpConfig);

    Config ssh(Config::SshTransport);
    QVERIFY(ssh.trySetRemotePort(2222));
    S::setSshOvpnConfig(ssh);
    QCOMPARE(S::sshOvpnConfig_, QStringLiteral("{\n    \"port\": 2222,\n    \"transport\": \"ssh\"\n}\n"));

    // A configuration that is not valid leaves the text alone.
    const QString before = S::customOvpnConfig_ = QStringLiteral("{\"port\": \"12000\"}");
    // Both configurations are refused: tap over TCP is no valid pair, and 7 lies outside the
    // common presets. The first would otherwise replace the short text above, the second the
    // preset 4 set at the start.
    S::setCustomOvpnConfig(Config(Config::TapDriver, Config::TcpProtocol, false));
    S::setCommonOvpnConfig(Config(static_cast<Config::CommonConfigurationType>(7)));
    QCOMPARE(S::customOvpnConfig_, before);
    QCOMPARE(S::commonOvpnConfig().commonConf(), Config::Dns53UdpConfig);
}

// save() and load() carry the preset texts without parsing them; bad text is replaced by a
// fallback only when a getter reads it, and the member keeps what it had.
void SettingsStoreTest::presetTextsSurviveSaveAndLoadAsTheyAre()
{
    S::commonOvpnConfig_ = QStringLiteral("not json at all");
    S::customOvpnConfig_ = QString();
    S::setSshOvpnConfig(Config(Config::SshTransport));
    const QString ssh = S::sshOvpnConfig_;
    Access::save();
    Access::resetToInitial();
    Access::load();
    QCOMPARE(S::commonOvpnConfig_, QStringLiteral("not json at all"));
    // An empty text is stored as a present key, so it comes back empty instead of as the default
    // text.
    QCOMPARE(S::customOvpnConfig_, QString());
    QCOMPARE(S::sshOvpnConfig_, ssh);
    // The text that is no JSON now reads as preset 2, the same result as for an empty one.
    QCOMPARE(S::commonOvpnConfig().commonConf(), Config::Qtn78292UdpConfig);
}

void SettingsStoreTest::accessors()
{
    S::setOpenVPNLocalIP(QStringLiteral("192.168.7.1"));
    QCOMPARE(S::openVPNLocalIPStr(), QStringLiteral("192.168.7.1"));
    S::setOpenVPNLocalIP(QStringLiteral("not an address"));
    QCOMPARE(S::openVPNLocalIP_, 0u);
    // The setter also takes the number itself, highest byte first: 0A, 00, 00, 01 gives 10.0.0.1.
    S::setOpenVPNLocalIP(0x0A000001u);
    QCOMPARE(S::openVPNLocalIPStr(), QStringLiteral("10.0.0.1"));

    // The feed counts as enabled while the path differs from the built-in resource, so restoring
    // the default path also turns it off.
    S::setVmsFilePath(QStringLiteral("/srv/vms.xml"));
    QVERIFY(S::isXmlFeedEnabled());
    S::setDefaultVmsFilePath();
    QCOMPARE(S::vmsFilePath(), QStringLiteral(":/appres/data/vms.xml"));
    QVERIFY(!S::isXmlFeedEnabled());
}

// The program, log and plugin paths follow the current folder at the moment of the call, so the
// test moves into a temporary folder to have a known one.
void SettingsStoreTest::paths()
{
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    // Read back instead of using dir.path(), since the system may report the same folder under
    // another path, for instance when a link is involved.
    const QString cwd = QDir::currentPath();
    const QString program = S::pathToOpenVPN();
    const QString log = S::openVPNLogFilePath();
    const QString plugins = S::pathToPlugins();
    // Restored before the first comparison: a failed QCOMPARE returns at once and would leave the
    // process in a folder that is about to be deleted.
    QDir::setCurrent(previous);

    QCOMPARE(program, cwd + QStringLiteral("/openvpn"));
    // The log path comes with its double quotes included, unlike the other paths here.
    QCOMPARE(log, QLatin1Char('"') + cwd + QStringLiteral("/log.txt\""));
    QCOMPARE(plugins, cwd + QStringLiteral("/plugins"));
    // A Qt resource path, which does not depend on the current folder and so can be checked after
    // moving back.
    QCOMPARE(S::pathToTranslations(), QStringLiteral(":/appres/trans"));
    QVERIFY(!S::isUpdateDownloaded());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // These names choose the file that QSettings opens, so they must be set before the first test
    // runs. The application name is this program's own, which keeps its file apart from that of
    // the run-at-startup tests.
    QCoreApplication::setOrganizationName(QStringLiteral("VeltoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("settings-store"));
    SettingsStoreTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_store.moc"
