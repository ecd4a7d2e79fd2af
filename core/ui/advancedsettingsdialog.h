#pragma once

#include "qvelto_global.h"
#include "settings/veltoopenvpnconfig.h"
#include "settings/veltosettings.h"

#include <QDialog>
#include <QNetworkProxy>

namespace QVelto {

namespace Ui {
class AdvancedSettingsDialog;
}

// The connection type with the options of each type, the kill switch, the IPv6 leak
// protection, the TAP driver choice and the driver repair. The caller runs it with exec()
// and, on acceptance, copies the getters into the settings; the dialog itself writes only
// the two TAP driver flags.
class QVELTO_EXPORT AdvancedSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AdvancedSettingsDialog(QWidget *parent = nullptr);
    ~AdvancedSettingsDialog() override;

    // Refuses an acceptance whose manual port the custom configuration does not allow.
    void done(int r) override;

    VeltoSettings::OpenVpnConnectionType ovpnConnectionType() const { return ovpnConnectionType_; }
    VeltoOpenVpnConfig commonOpenVpnConfig() const { return commonOpenVpnConfig_; }
    VeltoOpenVpnConfig customOpenVpnConfig() const { return customOpenVpnConfig_; }
    VeltoOpenVpnConfig sshOpenVpnConfig() const { return sshOpenVpnConfig_; }

    bool isThrottlingProtectionEnabled() const;
    VeltoSettings::MurkProto selectedMurkProto() const;
    bool isMurkFragment() const;
    bool isMurkIpHopOnly() const;
    bool isMurkViaTcpEnabled() const;
    // 0 when the field holds no number from 0 to 65535.
    quint16 murkRequestPacketSize() const;
    quint16 shadowSocksLocalProxyPort() const;
    QNetworkProxy::ProxyType shadowSocksProxyType() const;
    bool shadowSocksAutoConfBrowaser() const;
    bool isIPv6LeakProtectionEnabled() const;
    bool isVPNKillSwitchEnabled() const;

private slots:
    void onRadioButtonClicked(bool isClicked);
    void onCommonConfigComboBoxCurrentIndexChanged(int index);
    void onSshPortComboBoxCurrentIndexChanged(int index);
    void updateCustomOpenVpnConfig();
    void setUpCustomOpenVpnConfig();
    void updateMurkConfig();
    void onReinstallKivoTapButtonClicked();
    void onReinstallTapButtonClicked();
    void updateShadowSocksDescriptionText();

private:
    void enableCommonSettingsUi();
    void disableCommonSettingsUi();
    void enableCustomSettingsUi();
    void disableCustomSettingsUi();
    void enableSshSettingsUi();
    void disableSshSettingsUi();
    void enableMurkSettingsUi();
    void disableMurkSettingsUi();
    void enableShadowSocksSettingsUi();
    void disableShadowSocksSettingsUi();
    // Enables the group of the type and disables the four others.
    void showConnectionType(VeltoSettings::OpenVpnConnectionType type);
    void updateManualPortUi();

    // Runs the repair tool for one driver and reports its status file; true on success.
    bool runTapMend(const QString &driver);
    bool processTapMendStatus(const QString &path);

    Ui::AdvancedSettingsDialog *ui;
    VeltoSettings::OpenVpnConnectionType ovpnConnectionType_;
    VeltoOpenVpnConfig commonOpenVpnConfig_;
    VeltoOpenVpnConfig customOpenVpnConfig_;
    VeltoOpenVpnConfig sshOpenVpnConfig_;
};

} // namespace QVelto
