/*
 * Drives the settings store from tests. The store keeps its state in static members shared by the
 * whole process, so load() and save() can each work through a temporary object and what was loaded
 * stays in effect afterwards. Tests pair resetToInitial() with clearStore(), because the members
 * and the file are separate state and clearing one leaves the other as it was.
 */
#pragma once

#include "settings/veltosettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>

namespace QVelto {

// Calls the store's load() and save(), which only the application object may call otherwise,
// and puts every member back to the value it has when the program starts.
class VeltoSettingsTestAccess
{
public:
    static void load()
    {
        VeltoSettings settings;
        settings.load();
    }

    static void save()
    {
        VeltoSettings settings;
        settings.save();
    }

    // Assigns the members directly, so the result does not depend on what the setters accept. A
    // member left out here would carry its value from one test into the next.
    static void resetToInitial()
    {
        using S = VeltoSettings;
        S::openVPNLocalIP_ = 0;
        S::sshTunnelPort_ = 45777;
        S::vmsFilePath_.clear();
        S::lang_ = QLocale::English;
        S::bAutoServerSel_ = true;
        S::bAutoConnect_ = false;
        S::bAutoReconnect_ = true;
        S::bShowHiddenServers_ = false;
        S::bVpnOverSsh_ = false;
        S::bExternalSshTunnel_ = false;
        S::bUseKivoDriver_ = true;
        S::bDefaultTapDriverInstalled_ = false;
        S::bThrottlingProtection_ = true;
        S::bShowUiAnimation_ = false;
        S::bIPv6LeakProtection_ = false;
        S::bVPNKillSwitch_ = false;
        S::bMurkFragment_ = true;
        S::bMurkHopIpOnly_ = false;
        S::shadowSocksAutomaticallyConfigureBrowsers_ = true;
        S::murkRequestPacketSize_ = 500;
        S::shadowSocksLocalProxyPort_ = 7755;
        S::bRunAtSystemStartup_ = false;
        S::lastUsageServerName_.clear();
        S::lastUsageServerAddress_.clear();
        S::lastVmsHost_.clear();
        S::anchorNum_ = -1;
        S::murkProto_ = S::MurkUdpProto;
        S::shadowSocksProxyType_ = QNetworkProxy::HttpProxy;
        S::ovpnConnectionType_ = S::MurkConfigConnection;
        S::commonOvpnConfig_.clear();
        S::customOvpnConfig_.clear();
        S::sshOvpnConfig_.clear();
        S::bLaunchUpdaterAfterExit_ = false;
    }

    // The store's file, emptied.
    static QString clearStore()
    {
        // The file is found by the organization and application names, so main() must set both
        // first.
        QSettings settings;
        settings.clear();
        // Writes the clearing out now; otherwise the destructor would still have it pending and
        // could create the file again after remove().
        settings.sync();
        const QString path = settings.fileName();
        QFile::remove(path);
        return path;
    }
};

} // namespace QVelto
