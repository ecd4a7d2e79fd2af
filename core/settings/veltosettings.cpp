/*
 * Holds the application's settings as static members, shared by the whole process, and copies them
 * to and from QSettings. Load fills them once the application object and its names exist, and save
 * writes them back. The three OpenVPN configurations are kept as JSON text and turned into objects
 * on each request, with a built-in one as fallback. The driver flags and the start-with-system
 * flag are taken from the machine's real state at load, not from the stored values. Nothing here
 * locks, so callers on several threads must coordinate themselves.
 */
#include "settings/veltosettings.h"

#include "common/portrange.h"
#include "platform/autostart.h"
#include "tapwarden/devconsupervisor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>


namespace QVelto {

quint32 VeltoSettings::openVPNLocalIP_ = 0;
unsigned int VeltoSettings::sshTunnelPort_ = 45777;
QString VeltoSettings::vmsFilePath_;
QLocale::Language VeltoSettings::lang_ = QLocale::English;
bool VeltoSettings::bAutoServerSel_ = true;
bool VeltoSettings::bAutoConnect_ = false;
bool VeltoSettings::bAutoReconnect_ = true;
bool VeltoSettings::bShowHiddenServers_ = false;
bool VeltoSettings::bVpnOverSsh_ = false;
bool VeltoSettings::bExternalSshTunnel_ = false;
bool VeltoSettings::bUseKivoDriver_ = true;
bool VeltoSettings::bDefaultTapDriverInstalled_ = false;
bool VeltoSettings::bThrottlingProtection_ = true;
bool VeltoSettings::bShowUiAnimation_ = false;
bool VeltoSettings::bIPv6LeakProtection_ = false;
bool VeltoSettings::bVPNKillSwitch_ = false;
bool VeltoSettings::bMurkFragment_ = true;
bool VeltoSettings::bMurkHopIpOnly_ = false;
bool VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_ = true;
quint16 VeltoSettings::murkRequestPacketSize_ = 500;
quint16 VeltoSettings::shadowSocksLocalProxyPort_ = 7755;
bool VeltoSettings::bRunAtSystemStartup_ = false;
QString VeltoSettings::lastUsageServerName_;
QString VeltoSettings::lastUsageServerAddress_;
QString VeltoSettings::lastVmsHost_;
int VeltoSettings::anchorNum_ = -1;
VeltoSettings::MurkProto VeltoSettings::murkProto_ = VeltoSettings::MurkUdpProto;
QNetworkProxy::ProxyType VeltoSettings::shadowSocksProxyType_ = QNetworkProxy::HttpProxy;
VeltoSettings::OpenVpnConnectionType VeltoSettings::ovpnConnectionType_ = VeltoSettings::MurkConfigConnection;
// Empty until load runs. Empty text is not valid JSON, so the getters return their fallback
// configurations until then.
QString VeltoSettings::commonOvpnConfig_;
QString VeltoSettings::customOvpnConfig_;
QString VeltoSettings::sshOvpnConfig_;
// Neither loaded nor saved, so it lasts only for the current run.
bool VeltoSettings::bLaunchUpdaterAfterExit_ = false;

namespace {

// Default texts in the shapes VeltoOpenVpnConfig::fromSettingsJson reads. They describe the same
// configurations as the fallbacks in the three getters below, so change both together.
const QString kDefaultCommonConfig = QStringLiteral("{\"common_config\": 2}");
const QString kDefaultCustomConfig =
    QStringLiteral("{\"driver\": \"tun\", \"encryption\": false, \"port\": \"random\", \"protocol\": \"udp\"}");
const QString kDefaultSshConfig = QStringLiteral("{\"port\": 22, \"transport\": \"ssh\"}");

// A whole number stored under the key; nullopt when the key is absent or holds no number.
std::optional<int> storedInt(const QSettings &settings, const QString &key)
{
    // Asked first so that a missing key stays distinct from a stored 0.
    if (!settings.contains(key))
        return std::nullopt;
    bool ok = false;
    const int n = settings.value(key).toInt(&ok);
    // Text such as "12abc" fails as a whole instead of yielding 12.
    if (!ok)
        return std::nullopt;
    return n;
}

// A port or 16-bit size stored under the key; nullopt when absent, of a wrong type or
// outside 0..65535, so the member keeps what it holds.
std::optional<quint16> storedPort(const QSettings &settings, const QString &key)
{
    if (!settings.contains(key))
        return std::nullopt;
    return portFromVariant(settings.value(key));
}

// True as soon as one adapter of the Kivo type reports itself ready; an adapter that is present
// but not ready does not count.
bool probeKivoTapAdapterReady()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    DevConSupervisor supervisor(appDir, appDir + QDir::separator() + QStringLiteral("some_file.json"));
    // The type must be chosen before the adapters are asked for, since it selects which driver's
    // adapters are meant.
    supervisor.setTapDriverType(DevConSupervisor::TapKivo);
    const QList<TapAdapterInfo> adapters = supervisor.adapters();
    for (const TapAdapterInfo &adapter : adapters) {
        if (adapter.isReady())
            return true;
    }
    return false;
}

// Unlike the Kivo probe, this one asks only whether an adapter exists, not whether it is ready.
bool probeDefaultTapAdapterPresent()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    DevConSupervisor supervisor(appDir, appDir + QDir::separator() + QStringLiteral("some_file.json"));
    supervisor.setTapDriverType(DevConSupervisor::Tap0901);
    return !supervisor.adapters().isEmpty();
}

// Gives the fallback in two cases: the text is no JSON, or it is JSON that yields an invalid
// configuration, such as {"common_config": 9}. The caller therefore gets a usable object as long
// as the fallback is valid.
VeltoOpenVpnConfig presetFromText(const QString &text, const VeltoOpenVpnConfig &fallback)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toLatin1(), &error);
    if (error.error != QJsonParseError::NoError)
        return fallback;
    const VeltoOpenVpnConfig config = VeltoOpenVpnConfig::fromSettingsJson(document);
    return config.isValid() ? config : fallback;
}

// An invalid configuration is dropped silently and the earlier text stays, so a bad choice cannot
// replace a working one. Only memory changes here; save writes it to disk.
void storePreset(QString &text, const VeltoOpenVpnConfig &config)
{
    if (!config.isValid())
        return;
    text = QString::fromLatin1(config.toSettingsJson().toJson());
}

// The settings file may later hold the account's secrets: only the user may enter its
// folder, which is closed before anything is written, and read the file itself.
void restrictFolderToOwner(const QString &filePath)
{
    if (filePath.isEmpty())
        return;
    const QString dir = QFileInfo(filePath).absolutePath();
    // The folder has to exist before its permissions can be set, which on a first run it may not.
    QDir().mkpath(dir);
    // On a folder the execute right is what allows entering it; without it the owner could not
    // open the settings file.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void restrictFileToOwner(const QString &filePath)
{
    if (filePath.isEmpty() || !QFileInfo::exists(filePath))
        return;
    QFile::setPermissions(filePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

// A path into the Qt resources built into the program, so it can be read but not written.
QString VeltoSettings::builtInVmsFilePath()
{
    return QStringLiteral(":/appres/data/vms.xml");
}

QString VeltoSettings::openVPNLocalIPStr()
{
    return QHostAddress(openVPNLocalIP_).toString();
}

// Text that is no IP address is not reported; it sets the address to 0.
void VeltoSettings::setOpenVPNLocalIP(const QString &address)
{
    openVPNLocalIP_ = QHostAddress(address).toIPv4Address();
}

// Without the key the member keeps its value, so its default survives. Stored text counts as false
// when it is empty, "0" or "false", and as true otherwise.
void VeltoSettings::loadBoolValue(const QString &key, bool &member, const QSettings &settings)
{
    if (settings.contains(key))
        member = settings.value(key).toBool();
}

// Handles a missing or bad entry in one of three ways: keep the current value, use a fixed
// default, or, for the last server and host, become empty. Calling it again therefore does not
// reset all members to their initial values.
void VeltoSettings::load()
{
    // Finds its storage through the organisation and application names set on QCoreApplication, so
    // those must be set before this runs.
    QSettings settings;

    QString localIp = settings.value(QStringLiteral("OpenVPNLocalIP")).toString();
    if (localIp.isEmpty())
        localIp = QStringLiteral("10.8.0.1");
    openVPNLocalIP_ = QHostAddress(localIp).toIPv4Address();

    if (const auto port = storedPort(settings, QStringLiteral("SshTunnelPort")))
        sshTunnelPort_ = *port;

    vmsFilePath_ = settings.value(QStringLiteral("VmsFilePath")).toString();
    // An empty entry is treated like a missing one, so the path is never empty after loading.
    if (vmsFilePath_.isEmpty())
        vmsFilePath_ = builtInVmsFilePath();

    // 0 (absent, no number) and values that name no language become English.
    const int language = storedInt(settings, QStringLiteral("Language")).value_or(0);
    lang_ = (language <= 0 || language > QLocale::LastLanguage) ? QLocale::English
                                                                : static_cast<QLocale::Language>(language);
    // Changes the default for the whole process: each QLocale made without arguments afterwards
    // uses this language.
    QLocale::setDefault(QLocale(lang_, QLocale::AnyCountry));

    loadBoolValue(QStringLiteral("AutoServerSelection"), bAutoServerSel_, settings);
    loadBoolValue(QStringLiteral("AutoConnect"), bAutoConnect_, settings);
    loadBoolValue(QStringLiteral("AutoReconnect"), bAutoReconnect_, settings);
    loadBoolValue(QStringLiteral("ShowHiddenServers"), bShowHiddenServers_, settings);
    loadBoolValue(QStringLiteral("VpnOverSsh"), bVpnOverSsh_, settings);
    loadBoolValue(QStringLiteral("ExternalSshTunnel"), bExternalSshTunnel_, settings);
    loadBoolValue(QStringLiteral("UseKivoDriver"), bUseKivoDriver_, settings);
    loadBoolValue(QStringLiteral("DefaultTapDriverInstalled"), bDefaultTapDriverInstalled_, settings);
    loadBoolValue(QStringLiteral("ThrottlingProtection"), bThrottlingProtection_, settings);
    loadBoolValue(QStringLiteral("ShowUiAnimation"), bShowUiAnimation_, settings);
    loadBoolValue(QStringLiteral("IPv6LeakProtection"), bIPv6LeakProtection_, settings);
    loadBoolValue(QStringLiteral("VPNKillSwitch"), bVPNKillSwitch_, settings);
    loadBoolValue(QStringLiteral("MurkFragment"), bMurkFragment_, settings);
    loadBoolValue(QStringLiteral("MurkHopIpOnly"), bMurkHopIpOnly_, settings);
    loadBoolValue(QStringLiteral("ShadowSocksAutoConfBrowsers"), shadowSocksAutomaticallyConfigureBrowsers_, settings);

    if (const auto size = storedPort(settings, QStringLiteral("MurkRequestPacketSize")))
        murkRequestPacketSize_ = *size;
    if (const auto port = storedPort(settings, QStringLiteral("ShadowSocksLocalProxyPort")))
        shadowSocksLocalProxyPort_ = *port;

    // The stored driver flags are never used: the adapters are looked at every time.
    bUseKivoDriver_ = probeKivoTapAdapterReady();
    bDefaultTapDriverInstalled_ = probeDefaultTapAdapterPresent();

    // There is no settings key for this flag; it is read from the system's autostart entry, which
    // the user may have changed elsewhere.
    bRunAtSystemStartup_ = loadRunAtSystemStartup();

    lastUsageServerName_ = settings.value(QStringLiteral("LastUsageServerName")).toString();
    lastUsageServerAddress_ = settings.value(QStringLiteral("LastUsageServerAddress")).toString();
    // Save uses this same key text. Changing it in only one place would lose the stored host.
    lastVmsHost_ = settings.value(QStringLiteral("LastVnsHost")).toString();

    anchorNum_ = storedInt(settings, QStringLiteral("AnchorNum")).value_or(anchorNum_);

    const int murkProto = storedInt(settings, QStringLiteral("MurkProto")).value_or(murkProto_);
    // An unknown number becomes UDP here, while an unknown connection type or proxy kind keeps the
    // current value. For a missing key the current protocol is passed through.
    murkProto_ = murkProto == MurkTcpProto ? MurkTcpProto
                 : murkProto == MurkHybridProto ? MurkHybridProto
                                                : MurkUdpProto;

    // Any proxy kind is taken; a number that names none keeps the current one.
    const int proxyType = storedInt(settings, QStringLiteral("ShadowSocksProxyType")).value_or(shadowSocksProxyType_);
    if (proxyType >= QNetworkProxy::DefaultProxy && proxyType <= QNetworkProxy::FtpCachingProxy)
        shadowSocksProxyType_ = static_cast<QNetworkProxy::ProxyType>(proxyType);

    loadOpenVpnConnectionSetting(settings);
}

void VeltoSettings::loadOpenVpnConnectionSetting(const QSettings &settings)
{
    const int type = storedInt(settings, QStringLiteral("OpenVPNConnectionConfugurationType"))
                         .value_or(ovpnConnectionType_);
    // Valid types are 0 to 4. The cast to unsigned turns negative numbers into large ones, so one
    // comparison refuses both sides.
    if (static_cast<unsigned>(type) < 5)
        ovpnConnectionType_ = static_cast<OpenVpnConnectionType>(type);

    // The three texts are taken unchecked; whether they hold a usable configuration is decided
    // when a getter parses them.
    commonOvpnConfig_ = settings.value(QStringLiteral("CommonPortOpenVpnConnectionConfiguration"),
                                       kDefaultCommonConfig).toString();
    customOvpnConfig_ = settings.value(QStringLiteral("CustomPortOpenVpnConnectionConfiguration"),
                                       kDefaultCustomConfig).toString();
    sshOvpnConfig_ = settings.value(QStringLiteral("SshPortOpenVpnConnectionConfiguration"),
                                    kDefaultSshConfig).toString();
}

void VeltoSettings::save()
{
    QSettings settings;
    // Has to come before the first write, so that the file is never created in a folder open to
    // other users.
    restrictFolderToOwner(settings.fileName());
    settings.setValue(QStringLiteral("VmsFilePath"), vmsFilePath_);
    // Stored as dotted text because load parses text, not the number.
    settings.setValue(QStringLiteral("OpenVPNLocalIP"), QHostAddress(openVPNLocalIP_).toString());
    settings.setValue(QStringLiteral("SshTunnelPort"), sshTunnelPort_);
    // Enumerations are written as plain integers, the form storedInt reads back. Their numeric
    // values are thus part of the stored format and must not be renumbered.
    settings.setValue(QStringLiteral("Language"), int(lang_));
    settings.setValue(QStringLiteral("AutoServerSelection"), bAutoServerSel_);
    settings.setValue(QStringLiteral("AutoConnect"), bAutoConnect_);
    settings.setValue(QStringLiteral("AutoReconnect"), bAutoReconnect_);
    settings.setValue(QStringLiteral("ShowHiddenServers"), bShowHiddenServers_);
    settings.setValue(QStringLiteral("LastUsageServerName"), lastUsageServerName_);
    settings.setValue(QStringLiteral("LastUsageServerAddress"), lastUsageServerAddress_);
    settings.setValue(QStringLiteral("VpnOverSsh"), bVpnOverSsh_);
    settings.setValue(QStringLiteral("ExternalSshTunnel"), bExternalSshTunnel_);
    // Written for completeness only: the next load replaces both driver flags with what the probes
    // find.
    settings.setValue(QStringLiteral("UseKivoDriver"), bUseKivoDriver_);
    settings.setValue(QStringLiteral("DefaultTapDriverInstalled"), bDefaultTapDriverInstalled_);
    settings.setValue(QStringLiteral("ThrottlingProtection"), bThrottlingProtection_);
    settings.setValue(QStringLiteral("ShowUiAnimation"), bShowUiAnimation_);
    settings.setValue(QStringLiteral("IPv6LeakProtection"), bIPv6LeakProtection_);
    settings.setValue(QStringLiteral("VPNKillSwitch"), bVPNKillSwitch_);
    settings.setValue(QStringLiteral("MurkFragment"), bMurkFragment_);
    settings.setValue(QStringLiteral("MurkHopIpOnly"), bMurkHopIpOnly_);
    settings.setValue(QStringLiteral("LastVnsHost"), lastVmsHost_);
    settings.setValue(QStringLiteral("AnchorNum"), anchorNum_);
    settings.setValue(QStringLiteral("MurkProto"), int(murkProto_));
    settings.setValue(QStringLiteral("MurkRequestPacketSize"), int(murkRequestPacketSize_));
    settings.setValue(QStringLiteral("ShadowSocksLocalProxyPort"), int(shadowSocksLocalProxyPort_));
    // The key must match the one in loadOpenVpnConnectionSetting letter for letter, or the saved
    // type is not found again.
    settings.setValue(QStringLiteral("OpenVPNConnectionConfugurationType"), int(ovpnConnectionType_));
    settings.setValue(QStringLiteral("CommonPortOpenVpnConnectionConfiguration"), commonOvpnConfig_);
    settings.setValue(QStringLiteral("CustomPortOpenVpnConnectionConfiguration"), customOvpnConfig_);
    settings.setValue(QStringLiteral("SshPortOpenVpnConnectionConfiguration"), sshOvpnConfig_);
    settings.setValue(QStringLiteral("ShadowSocksProxyType"), int(shadowSocksProxyType_));
    settings.setValue(QStringLiteral("ShadowSocksAutoConfBrowsers"), shadowSocksAutomaticallyConfigureBrowsers_);
    // QSettings buffers its changes. The write is forced here so that the file exists when its
    // permissions are narrowed on the next line; done earlier, a new file would keep its default
    // rights.
    settings.sync();
    restrictFileToOwner(settings.fileName());

    // This flag goes to the system's autostart entry instead of the settings file.
    saveRunAtSystemStartup(bRunAtSystemStartup_);
}

// The quotes keep a program path with spaces together as one command. Reading and writing the
// entry both use this text, so the comparison at load matches what was written.
QString VeltoSettings::runAtStartupCommand()
{
    return QLatin1Char('"') + QCoreApplication::applicationFilePath() + QLatin1Char('"');
}

bool VeltoSettings::loadRunAtSystemStartup()
{
    const QString command = VeltoPlatform::Autostart::command(QCoreApplication::applicationName());
    // The whole command must match. An entry under the same name that points to another folder,
    // for example after the program was moved, counts as off.
    return command == runAtStartupCommand();
}

// Acts on each save, not only when the flag has changed: the entry is either written again with
// the current program path or removed.
void VeltoSettings::saveRunAtSystemStartup(bool on)
{
    const QString name = QCoreApplication::applicationName();
    if (on)
        VeltoPlatform::Autostart::write(name, runAtStartupCommand());
    else
        VeltoPlatform::Autostart::remove(name);
}

VeltoOpenVpnConfig VeltoSettings::commonOvpnConfig()
{
    // The fallback is preset 2, the same one the default text names.
    return presetFromText(commonOvpnConfig_, VeltoOpenVpnConfig(VeltoOpenVpnConfig::Qtn78292UdpConfig));
}

// With "port": "random" each call parses the text anew and draws another port, so two calls may
// disagree. Take one copy and use it for the whole connection attempt.
VeltoOpenVpnConfig VeltoSettings::customOvpnConfig()
{
    return presetFromText(customOvpnConfig_,
                          VeltoOpenVpnConfig(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false));
}

// Falls back to SSH on port 22.
VeltoOpenVpnConfig VeltoSettings::sshOvpnConfig()
{
    return presetFromText(sshOvpnConfig_, VeltoOpenVpnConfig(VeltoOpenVpnConfig::SshTransport));
}

void VeltoSettings::setCommonOvpnConfig(const VeltoOpenVpnConfig &config)
{
    storePreset(commonOvpnConfig_, config);
}

void VeltoSettings::setCustomOvpnConfig(const VeltoOpenVpnConfig &config)
{
    storePreset(customOvpnConfig_, config);
}

void VeltoSettings::setSshOvpnConfig(const VeltoOpenVpnConfig &config)
{
    storePreset(sshOvpnConfig_, config);
}

QString VeltoSettings::pathToOpenVPN()
{
    // Built from the working directory, not from the program's own folder, so the result changes
    // if the process changes its directory. The plugin path below follows the same rule.
    return QDir::toNativeSeparators(QDir::currentPath()) + QDir::separator() + QStringLiteral("openvpn");
}

// Puts the log beside the OpenVPN program: C:\App\openvpn gives "C:\App\log.txt". The surrounding
// quotes are part of the returned text, which suits a command line but must be removed before
// opening the file.
QString VeltoSettings::openVPNLogFilePath()
{
    const QString program = pathToOpenVPN();
    // Accepts either kind of slash. The cut keeps the separator itself, so the file name can be
    // added directly.
    const int cut = program.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]")));
    return QLatin1Char('"') + program.left(cut + 1) + QStringLiteral("log.txt") + QLatin1Char('"');
}

QString VeltoSettings::pathToPlugins()
{
    return QDir::toNativeSeparators(QDir::currentPath()) + QDir::separator() + QStringLiteral("plugins");
}

QString VeltoSettings::pathToTranslations()
{
    return QStringLiteral(":/appres/trans");
}

} // namespace QVelto
