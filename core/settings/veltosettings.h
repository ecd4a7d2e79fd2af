#pragma once

#include "qvelto_global.h"
#include "settings/veltoopenvpnconfig.h"

#include <QLocale>
#include <QNetworkProxy>
#include <QString>

class QSettings;

namespace QVelto {

class VeltoApplication;
class VeltoSettingsTestAccess;

// The user's settings. Every setting is a public static member: load() fills them from the
// per-user store once at start-up, save() writes them all back; in between the rest of the
// client reads and writes the members (or the accessors) directly and nothing reaches the
// store until the next save().
class QVELTO_EXPORT VeltoSettings
{
    friend class VeltoApplication;
    friend class VeltoSettingsTestAccess;

public:
    enum OpenVpnConnectionType : qint32 {
        CommonConfigConnection = 0,     // OpenVPN with a common preset
        CustomConfigConnection = 1,     // OpenVPN with a custom driver, protocol, encryption, port
        SshConfigConnection = 2,        // OpenVPN through an SSH tunnel
        MurkConfigConnection = 3,       // OpenVPN through the Murk tunnel
        ShadowSocksConfigConnection = 4 // the ShadowSocks proxy engine instead of OpenVPN
    };

    enum MurkProto : qint32 {
        MurkUdpProto = 0,
        MurkTcpProto = 1,
        MurkHybridProto = 2
    };

    // --- the settings, in the order load() treats them ---
    static quint32 openVPNLocalIP_;                       // "OpenVPNLocalIP"
    static unsigned int sshTunnelPort_;                   // "SshTunnelPort"
    static QString vmsFilePath_;                          // "VmsFilePath"
    static QLocale::Language lang_;                       // "Language"
    static bool bAutoServerSel_;                          // "AutoServerSelection"
    static bool bAutoConnect_;                            // "AutoConnect"
    static bool bAutoReconnect_;                          // "AutoReconnect"
    static bool bShowHiddenServers_;                      // "ShowHiddenServers"
    static bool bVpnOverSsh_;                             // "VpnOverSsh"
    static bool bExternalSshTunnel_;                      // "ExternalSshTunnel"
    static bool bUseKivoDriver_;                          // "UseKivoDriver" (probed at load)
    static bool bDefaultTapDriverInstalled_;              // "DefaultTapDriverInstalled" (probed at load)
    static bool bThrottlingProtection_;                   // "ThrottlingProtection"
    static bool bShowUiAnimation_;                        // "ShowUiAnimation"
    static bool bIPv6LeakProtection_;                     // "IPv6LeakProtection"
    static bool bVPNKillSwitch_;                          // "VPNKillSwitch"
    static bool bMurkFragment_;                           // "MurkFragment"
    static bool bMurkHopIpOnly_;                          // "MurkHopIpOnly"
    static bool shadowSocksAutomaticallyConfigureBrowsers_; // "ShadowSocksAutoConfBrowsers"
    static quint16 murkRequestPacketSize_;                // "MurkRequestPacketSize"
    static quint16 shadowSocksLocalProxyPort_;            // "ShadowSocksLocalProxyPort"
    static bool bRunAtSystemStartup_;                     // the autostart entry
    static QString lastUsageServerName_;                  // "LastUsageServerName"
    static QString lastUsageServerAddress_;               // "LastUsageServerAddress"
    static QString lastVmsHost_;                          // "LastVnsHost"
    static int anchorNum_;                                // "AnchorNum"
    static MurkProto murkProto_;                          // "MurkProto"
    static QNetworkProxy::ProxyType shadowSocksProxyType_; // "ShadowSocksProxyType"
    static OpenVpnConnectionType ovpnConnectionType_;     // "OpenVPNConnectionConfugurationType"
    static QString commonOvpnConfig_;                     // "CommonPortOpenVpnConnectionConfiguration"
    static QString customOvpnConfig_;                     // "CustomPortOpenVpnConnectionConfiguration"
    static QString sshOvpnConfig_;                        // "SshPortOpenVpnConnectionConfiguration"
    static bool bLaunchUpdaterAfterExit_;                 // neither loaded nor saved

    // --- accessors; none touches the store ---
    static QString openVPNLocalIPStr();
    static void setOpenVPNLocalIP(const QString &address); // 0 for text that is no IPv4 address
    static void setOpenVPNLocalIP(unsigned int address) { openVPNLocalIP_ = address; }

    static unsigned int sshTunnlePort() { return sshTunnelPort_; }
    static void setSshTunnelPort(unsigned int port) { sshTunnelPort_ = port; }

    static QString vmsFilePath() { return vmsFilePath_; }
    static bool isXmlFeedEnabled() { return vmsFilePath_ != builtInVmsFilePath(); }
    static void setVmsFilePath(const QString &path) { vmsFilePath_ = path; }
    static void setDefaultVmsFilePath() { vmsFilePath_ = builtInVmsFilePath(); }

    static QLocale::Language lang() { return lang_; }
    static void setLang(QLocale::Language lang) { lang_ = lang; }

    static bool isAutoServerSel() { return bAutoServerSel_; }
    static void setAutoServerSel(bool on) { bAutoServerSel_ = on; }

    static bool isAutoConnect() { return bAutoConnect_; }
    static void setAutoConnect(bool on) { bAutoConnect_ = on; }

    static bool isAutoReconnect() { return bAutoReconnect_; }
    static void setAutoReconnect(bool on) { bAutoReconnect_ = on; }

    static bool isShowHiddenServers() { return bShowHiddenServers_; }
    static void setShowHiddenServers(bool on) { bShowHiddenServers_ = on; }

    static bool isVpnOverSsh() { return bVpnOverSsh_; }
    static void setVpnOverSsh(bool on) { bVpnOverSsh_ = on; }

    static bool isExternalSshTunnel() { return bExternalSshTunnel_; }
    static void setExternalSshTunnel(bool on) { bExternalSshTunnel_ = on; }

    static bool isUseKivoDriver() { return bUseKivoDriver_; }
    static void setUseKivoDriver(bool on) { bUseKivoDriver_ = on; }

    static bool isDefaultTapDriverInstalled() { return bDefaultTapDriverInstalled_; }
    static void setDefaultTapDriverInstalled(bool on) { bDefaultTapDriverInstalled_ = on; }

    static bool isThrottlingProtection() { return bThrottlingProtection_; }
    static void setThrottlingProtection(bool on) { bThrottlingProtection_ = on; }

    static bool showUiAnimation() { return bShowUiAnimation_; }

    static bool IPv6LeakProtection() { return bIPv6LeakProtection_; }
    static void setIPv6LeakProtection(bool on) { bIPv6LeakProtection_ = on; }

    static bool VPNKillSwitch() { return bVPNKillSwitch_; }
    static void setVPNKillSwitch(bool on) { bVPNKillSwitch_ = on; }

    static bool murkFragment() { return bMurkFragment_; }
    static void setMurkFragment(bool on) { bMurkFragment_ = on; }

    static bool murkHopIpOnly() { return bMurkHopIpOnly_; }
    static void setMurkHopIpOnly(bool on) { bMurkHopIpOnly_ = on; }

    static bool getShadowSocksAutomaticallyConfigureBrowsers() { return shadowSocksAutomaticallyConfigureBrowsers_; }
    static void setShadowSocksAutomaticallyConfigureBrowsers(bool on) { shadowSocksAutomaticallyConfigureBrowsers_ = on; }

    static quint16 murkRequestPacketSize() { return murkRequestPacketSize_; }
    static void setMurkRequestPacketSize(quint16 size) { murkRequestPacketSize_ = size; }

    static quint16 getShadowSocksLocalProxyPort() { return shadowSocksLocalProxyPort_; }
    static void setShadowSocksLocalProxyPort(quint16 port) { shadowSocksLocalProxyPort_ = port; }

    static bool isRunAtSystemStartup() { return bRunAtSystemStartup_; }
    static void setRunAtSystemStartup(bool on) { bRunAtSystemStartup_ = on; }

    static QString lastUsageServerName() { return lastUsageServerName_; }
    static void setLastUsageServerName(const QString &name) { lastUsageServerName_ = name; }

    static QString lastUsageServerAddress() { return lastUsageServerAddress_; }
    static void setLastUsageServerAddress(const QString &address) { lastUsageServerAddress_ = address; }

    static QString lastVmsHost() { return lastVmsHost_; }
    static void setLastVmsHost(const QString &host) { lastVmsHost_ = host; }

    static int anchorNum() { return anchorNum_; }
    static void setAnchorNum(int num) { anchorNum_ = num; }

    static MurkProto murkProto() { return murkProto_; }
    static void setMurkProto(MurkProto proto) { murkProto_ = proto; }

    static QNetworkProxy::ProxyType getShadowSocksProxyType() { return shadowSocksProxyType_; }
    static void setShadowSocksProxyType(QNetworkProxy::ProxyType type) { shadowSocksProxyType_ = type; }

    static OpenVpnConnectionType ovpnConnectionType() { return ovpnConnectionType_; }
    static void setOvpnConnectionType(OpenVpnConnectionType type) { ovpnConnectionType_ = type; }

    static bool isLaunchUpdaterAfterExit() { return bLaunchUpdaterAfterExit_; }
    static void setLaunchUpdaterAfterExit(bool on) { bLaunchUpdaterAfterExit_ = on; }

    // --- the three OpenVPN presets, as configurations ---
    // Fallbacks: preset 2 (Qtn78292UdpConfig); TUN/UDP without strong encryption; SSH.
    static VeltoOpenVpnConfig commonOvpnConfig();
    static VeltoOpenVpnConfig customOvpnConfig();
    static VeltoOpenVpnConfig sshOvpnConfig();
    // Store the configuration's settings JSON; a configuration that is not valid is ignored.
    static void setCommonOvpnConfig(const VeltoOpenVpnConfig &config);
    static void setCustomOvpnConfig(const VeltoOpenVpnConfig &config);
    static void setSshOvpnConfig(const VeltoOpenVpnConfig &config);

    // --- fixed paths ---
    static QString pathToOpenVPN();
    static QString openVPNLogFilePath();
    static QString pathToPlugins();
    static QString pathToTranslations();
    static bool isUpdateDownloaded() { return false; }

protected:
    VeltoSettings() {}
    ~VeltoSettings() {}
    VeltoSettings &operator=(const VeltoSettings &) { return *this; }

    // Fills every member from the store; once per run, before any service is built.
    void load();
    // Writes every key, flushes the store (a file only the user can read, in a folder only
    // the user can enter), then writes or removes the autostart entry.
    void save();

private:
    // The anchor list of the resource bundle.
    static QString builtInVmsFilePath();
    static void loadBoolValue(const QString &key, bool &member, const QSettings &settings);
    static void loadOpenVpnConnectionSetting(const QSettings &settings);
    static bool loadRunAtSystemStartup();
    static void saveRunAtSystemStartup(bool on);
    // The autostart command: the program path between double quotes.
    static QString runAtStartupCommand();
};

} // namespace QVelto
