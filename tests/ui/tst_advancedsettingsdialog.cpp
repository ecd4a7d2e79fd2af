// The advanced settings dialog: what it shows of the settings and returns for each connection
// type, the custom configuration's port rules, the Murk and ShadowSocks options, the TAP
// driver choice, and the driver repair with the real repair tool against a test machine.

#include "tapfixture.h"

#include "platform/appprogram.h"
#include "settings/veltoopenvpnconfig.h"
#include "settings/veltosettings.h"
#include "support/common/testsupport.h"
#include "ui/advancedsettingsdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace QVelto;

namespace {

// GUID of the adapter that exists before a repair is tried.
const QString kStandardGuid = QStringLiteral("{0901BBBB-0000-4000-8000-000000000001}");

// One widget of each option group, in the order of the connection types.
const QStringList kGroupWidgets{QStringLiteral("commonConfigurationComboBox"), QStringLiteral("protocolComboBox"),
                                QStringLiteral("sshPortComboBox"), QStringLiteral("murkProtocolComboBox"),
                                QStringLiteral("ssockLocalPortLineEdit")};
// The position is the connection type's number, 0 for common up to 4 for ShadowSocks. Tests index
// this list and kGroupWidgets with the same number, so both must keep the same order.
const QStringList kTypeRadios{QStringLiteral("commonConfigRadioButton"), QStringLiteral("customConfigRadioButton"),
                              QStringLiteral("sshConfigRadioButton"), QStringLiteral("murkConfigRadioButton"),
                              QStringLiteral("ssocksConfigRadioButton")};

// Finds a widget by type and object name. A missing one ends the whole test program through
// qFatal, so callers can use the result without a null check. Asking for QWidget matches a widget
// of whatever class, which enabledGroups() relies on.
template <typename T>
T *child(QWidget *dialog, const QString &name)
{
    T *widget = dialog->findChild<T *>(name);
    if (!widget)
        qFatal("no widget %s", qPrintable(name));
    return widget;
}

// Keeps the display order, so comparing the result checks the order of the entries too.
QStringList comboItems(QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Probes one widget per group. A Qt widget reports itself disabled when an ancestor is, so the
// probe works whether the dialog disables the group's container or its single widgets.
QStringList enabledGroups(QWidget *dialog)
{
    QStringList enabled;
    for (const QString &name : kGroupWidgets)
        if (child<QWidget>(dialog, name)->isEnabled())
            enabled << name;
    return enabled;
}

// Chooses an entry by its visible text, so tests do not depend on positions that change when
// entries are removed. A failed QVERIFY2 returns from this helper, not from its caller: the test
// is marked as failed but goes on to its next line.
void selectText(QComboBox *box, const QString &text)
{
    const int index = box->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    box->setCurrentIndex(index);
}

} // namespace

// Tests the dialog through its named widgets and its getters. The settings are static and outlive
// a test, so init() gives them known values before each test and each data row. A test then
// changes what it needs before it constructs the dialog, since the dialog takes its starting state
// from them.
class TestAdvancedSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void showsAndReturnsTheSettings_data();
    void showsAndReturnsTheSettings();
    void typeRadioButtonsSwitchTheGroups();
    void tapAndTcpExcludeEachOther();
    void manualPortIsChecked_data();
    void manualPortIsChecked();
    void randomPortModeLeavesThePortFieldOff();
    void presetAndSshPortChoices();
    void murkFragmentOnlyOverUdp_data();
    void murkFragmentOnlyOverUdp();
    void shadowSocksDescriptionFollowsTheOptions_data();
    void shadowSocksDescriptionFollowsTheOptions();
    void numberFieldsOutOfRangeReadAsZero_data();
    void numberFieldsOutOfRangeReadAsZero();
    void driverChoiceIsStoredOnAcceptOnly();

    void repairRunsTheRealTool_data();
    void repairRunsTheRealTool();
    void repairFailureIsShown();
    void repairStatusFileIsRead_data();
    void repairStatusFileIsRead();

    void screenshot();

private:
    // An application folder of the test's own, where the dialog runs the repair tool.
    std::unique_ptr<QTemporaryDir> appDir_;
    // Puts a link called tapmend into appDir_, where the dialog looks for the repair tool. Tests
    // that do not call it, and write no script of their own, leave the dialog without a tool.
    void linkTool(const QString &target);
};

// QTest calls this before each test function and, for data-driven tests, before each row, so every
// row gets an empty application folder and the same settings. Several tests rely on values set
// here without repeating them, such as the Murk type, the HTTP proxy and port 7755.
void TestAdvancedSettingsDialog::init()
{
    appDir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(appDir_->isValid());
    // Redirects the program's idea of its own folder, so that the repair tool and its status file
    // are sought in the temporary folder and not beside the test binary.
    VeltoPlatform::AppProgram::setApplicationDir(appDir_->path());

    VeltoSettings::ovpnConnectionType_ = VeltoSettings::MurkConfigConnection;
    VeltoSettings::setCommonOvpnConfig(VeltoOpenVpnConfig(VeltoOpenVpnConfig::Qtn78292UdpConfig));
    VeltoSettings::setCustomOvpnConfig(
        VeltoOpenVpnConfig(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false));
    VeltoSettings::setSshOvpnConfig(VeltoOpenVpnConfig(VeltoOpenVpnConfig::SshTransport));
    VeltoSettings::murkProto_ = VeltoSettings::MurkUdpProto;
    VeltoSettings::shadowSocksProxyType_ = QNetworkProxy::HttpProxy;
    VeltoSettings::shadowSocksLocalProxyPort_ = 7755;
    VeltoSettings::murkRequestPacketSize_ = 0;
    VeltoSettings::bThrottlingProtection_ = false;
    VeltoSettings::bMurkFragment_ = false;
    VeltoSettings::bMurkHopIpOnly_ = false;
    VeltoSettings::bIPv6LeakProtection_ = false;
    VeltoSettings::bVPNKillSwitch_ = false;
    VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_ = false;
    VeltoSettings::bUseKivoDriver_ = true;
    VeltoSettings::bDefaultTapDriverInstalled_ = true;
}

void TestAdvancedSettingsDialog::cleanup()
{
    // The override is lifted before the folder is deleted, so the application folder does not
    // point to a path that is gone. QTest also calls cleanup() after a failed test.
    VeltoPlatform::AppProgram::setApplicationDir(QString());
    appDir_.reset();
}

void TestAdvancedSettingsDialog::linkTool(const QString &target)
{
    // Checked first because a link can be created to a target that does not exist, and the failure
    // would then show up later as a repair without a result.
    QVERIFY2(QFileInfo::exists(target), qPrintable(target));
    QVERIFY(QFile::link(target, appDir_->filePath(QStringLiteral("tapmend"))));
}

// storedType is what the settings hold and shownType what the dialog must make of it; they differ
// in the last row alone. The flags column drives all check boxes and both number fields at once.
void TestAdvancedSettingsDialog::showsAndReturnsTheSettings_data()
{
    QTest::addColumn<int>("storedType");
    QTest::addColumn<int>("shownType");
    QTest::addColumn<int>("murkProto");
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<bool>("flags");

    QTest::newRow("common") << 0 << 0 << int(VeltoSettings::MurkTcpProto) << int(QNetworkProxy::Socks5Proxy) << true;
    QTest::newRow("custom") << 1 << 1 << int(VeltoSettings::MurkUdpProto) << int(QNetworkProxy::HttpProxy) << false;
    QTest::newRow("ssh") << 2 << 2 << int(VeltoSettings::MurkHybridProto) << int(QNetworkProxy::HttpProxy) << true;
    QTest::newRow("murk") << 3 << 3 << int(VeltoSettings::MurkUdpProto) << int(QNetworkProxy::Socks5Proxy) << true;
    QTest::newRow("murk over tcp") << 3 << 3 << int(VeltoSettings::MurkTcpProto) << int(QNetworkProxy::HttpProxy) << false;
    QTest::newRow("shadowsocks") << 4 << 4 << int(VeltoSettings::MurkUdpProto) << int(QNetworkProxy::Socks5Proxy) << false;
    // 7 lies outside the five types, so the dialog has to fall back to type 1, custom.
    QTest::newRow("unknown type shown as custom") << 7 << 1 << int(VeltoSettings::MurkUdpProto)
                                                  << int(QNetworkProxy::HttpProxy) << true;
}

void TestAdvancedSettingsDialog::showsAndReturnsTheSettings()
{
    QFETCH(int, storedType);
    QFETCH(int, shownType);
    QFETCH(int, murkProto);
    QFETCH(int, proxyType);
    QFETCH(bool, flags);

    VeltoSettings::ovpnConnectionType_ = VeltoSettings::OpenVpnConnectionType(storedType);
    VeltoSettings::murkProto_ = VeltoSettings::MurkProto(murkProto);
    VeltoSettings::shadowSocksProxyType_ = QNetworkProxy::ProxyType(proxyType);
    // With flags set the fields hold 1080 and 1400, otherwise 7755 and 0, so both an entered
    // packet size and the zero case pass through the dialog.
    VeltoSettings::shadowSocksLocalProxyPort_ = flags ? 1080 : 7755;
    VeltoSettings::murkRequestPacketSize_ = flags ? 1400 : 0;
    VeltoSettings::bThrottlingProtection_ = flags;
    VeltoSettings::bMurkFragment_ = flags;
    // This flag and the kill switch are stored inverted. If the dialog mixed one of them up with a
    // neighbouring check box, the values would differ and the test would fail.
    VeltoSettings::bMurkHopIpOnly_ = !flags;
    VeltoSettings::bIPv6LeakProtection_ = flags;
    VeltoSettings::bVPNKillSwitch_ = !flags;
    VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_ = flags;
    // A different preset from the one init() stores, so the comparison below cannot succeed on the
    // initial value.
    VeltoSettings::setCommonOvpnConfig(VeltoOpenVpnConfig(VeltoOpenVpnConfig::Ulmar9001Config));

    AdvancedSettingsDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("QVelto__AdvancedSettingsDialog"));
    QCOMPARE(dialog.ovpnConnectionType(), VeltoSettings::OpenVpnConnectionType(shownType));
    // Looks at all five buttons, so a second checked one fails the test as well as a wrong one.
    for (int type = 0; type < kTypeRadios.size(); ++type)
        QCOMPARE(child<QRadioButton>(&dialog, kTypeRadios.at(type))->isChecked(), type == shownType);
    QCOMPARE(enabledGroups(&dialog), QStringList{kGroupWidgets.at(shownType)});
    QCOMPARE(child<QComboBox>(&dialog, QStringLiteral("commonConfigurationComboBox"))->currentText(),
             VeltoOpenVpnConfig::commonConfigurationTypeToString(VeltoOpenVpnConfig::Ulmar9001Config));

    // The dialog must be shown first; otherwise the later check that it is no longer visible would
    // prove nothing. Clicking the real OK button also covers its connection to accept().
    dialog.show();
    QTest::mouseClick(child<QDialogButtonBox>(&dialog, QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok),
                      Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());

    // The getters are read after the dialog has closed, which is when a caller would fetch the
    // choices.
    QCOMPARE(dialog.ovpnConnectionType(), VeltoSettings::OpenVpnConnectionType(shownType));
    QCOMPARE(dialog.selectedMurkProto(), VeltoSettings::MurkProto(murkProto));
    // True for TCP alone; the Hybrid row expects false.
    QCOMPARE(dialog.isMurkViaTcpEnabled(), murkProto == VeltoSettings::MurkTcpProto);
    QCOMPARE(dialog.shadowSocksProxyType(), QNetworkProxy::ProxyType(proxyType));
    QCOMPARE(dialog.shadowSocksLocalProxyPort(), quint16(flags ? 1080 : 7755));
    QCOMPARE(dialog.murkRequestPacketSize(), quint16(flags ? 1400 : 0));
    QCOMPARE(dialog.isThrottlingProtectionEnabled(), flags);
    QCOMPARE(dialog.isMurkFragment(), flags);
    QCOMPARE(dialog.isMurkIpHopOnly(), !flags);
    QCOMPARE(dialog.isIPv6LeakProtectionEnabled(), flags);
    QCOMPARE(dialog.isVPNKillSwitchEnabled(), !flags);
    QCOMPARE(dialog.shadowSocksAutoConfBrowaser(), flags);
    QCOMPARE(dialog.commonOpenVpnConfig().commonConf(), VeltoOpenVpnConfig::Ulmar9001Config);
    QCOMPARE(dialog.customOpenVpnConfig().driverType(), VeltoOpenVpnConfig::TunDriver);
    QCOMPARE(dialog.sshOpenVpnConfig().transport(), VeltoOpenVpnConfig::SshTransport);
    // The dialog leaves the settings to its caller.
    QCOMPARE(int(VeltoSettings::ovpnConnectionType_), storedType);
}

void TestAdvancedSettingsDialog::typeRadioButtonsSwitchTheGroups()
{
    AdvancedSettingsDialog dialog;
    dialog.show();
    // init() stored type 3, and the order 4, 0, 2, 1, 3 makes every click a real change, the first
    // included. Starting with 3 would click a button that is already checked.
    for (int type : {4, 0, 2, 1, 3}) {
        child<QRadioButton>(&dialog, kTypeRadios.at(type))->click();
        QCOMPARE(int(dialog.ovpnConnectionType()), type);
        QCOMPARE(enabledGroups(&dialog), QStringList{kGroupWidgets.at(type)});
    }
    // Leaving the Murk group disables all of it, the fragment box too.
    child<QRadioButton>(&dialog, kTypeRadios.at(0))->click();
    // kGroupWidgets probes a single widget of the Murk group, so the others are checked by name
    // here. The fragment box matters most, as it has an enabling rule of its own that depends on
    // the protocol.
    for (const char *name : {"throttlingCheckBox", "murkFragmentCheckBox", "murkIpOnlyHopCheckBox",
                                "murkPacketSizeLineEdit", "murkPacketSizeEditLabel", "murkProtocolLabel"})
        QVERIFY2(!child<QWidget>(&dialog, name)->isEnabled(), qPrintable(name));

    dialog.reject();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // Still the value from init(), although the buttons were clicked through all the types.
    QCOMPARE(VeltoSettings::ovpnConnectionType_, VeltoSettings::MurkConfigConnection);
}

// The rule works by removing entries: choosing TAP takes TCP out of the protocol box, and choosing
// TCP takes TAP out of the driver box. The steps build on one another, since TCP cannot be
// selected until TUN has brought it back.
void TestAdvancedSettingsDialog::tapAndTcpExcludeEachOther()
{
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::CustomConfigConnection;
    AdvancedSettingsDialog dialog;
    auto *protocol = child<QComboBox>(&dialog, QStringLiteral("protocolComboBox"));
    auto *driver = child<QComboBox>(&dialog, QStringLiteral("driverTypeComboBox"));
    auto *hint = child<QLabel>(&dialog, QStringLiteral("portHintLabel"));
    // The text for UDP over TUN, as init() stored it. After the switch to TAP the expected text is
    // built from the configuration's own portRangeString(), so the check is that the label follows
    // the configuration.
    QCOMPARE(hint->text(), QStringLiteral("Range: 8292, 53, 10001 - 15000"));
    QCOMPARE(hint->styleSheet(), QStringLiteral("QLabel { color: black; }"));

    selectText(driver, QStringLiteral("TAP"));
    QCOMPARE(comboItems(protocol), QStringList({"UDP"}));
    QCOMPARE(dialog.customOpenVpnConfig().driverType(), VeltoOpenVpnConfig::TapDriver);
    QCOMPARE(hint->text(), QStringLiteral("Range: %1").arg(dialog.customOpenVpnConfig().portRangeString()));

    // Leaving TAP must restore TCP, and in its old place after UDP.
    selectText(driver, QStringLiteral("TUN"));
    QCOMPARE(comboItems(protocol), QStringList({"UDP", "TCP"}));

    selectText(protocol, QStringLiteral("TCP"));
    QCOMPARE(comboItems(driver), QStringList({"TUN"}));
    QCOMPARE(dialog.customOpenVpnConfig().proto(), VeltoOpenVpnConfig::TcpProtocol);

    // The reverse direction: leaving TCP brings TAP back into the driver box.
    selectText(protocol, QStringLiteral("UDP"));
    QCOMPARE(comboItems(driver), QStringList({"TUN", "TAP"}));

    selectText(child<QComboBox>(&dialog, QStringLiteral("encryptionComboBox")), QStringLiteral("Strong"));
    QVERIFY(dialog.customOpenVpnConfig().isStrongEncryption());
}

void TestAdvancedSettingsDialog::manualPortIsChecked_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("accepted");
    // 8292 is one of the single ports in the hint, outside the range 10001 - 15000, so it shows
    // that the single ports count too.
    QTest::newRow("single port") << "8292" << true;
    // The upper limit belongs to the range; the next row, 15001, is the first value beyond it.
    QTest::newRow("range top") << "15000" << true;
    QTest::newRow("above the range") << "15001" << false;
    QTest::newRow("empty") << "" << false;
    // 80292 cut to 16 bits is 14756, inside the range: it must not pass as that.
    QTest::newRow("beyond 16 bits") << "80292" << false;
    QTest::newRow("not a number") << "abc" << false;
}

void TestAdvancedSettingsDialog::manualPortIsChecked()
{
    QFETCH(QString, port);
    QFETCH(bool, accepted);
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::CustomConfigConnection;
    // Starts as true while the standard driver's button is checked below. The setting turning
    // false therefore tells whether acceptance has stored anything.
    VeltoSettings::bUseKivoDriver_ = true;
    AdvancedSettingsDialog dialog;
    dialog.show();
    // Manual mode is what makes the port field editable and subject to the check.
    selectText(child<QComboBox>(&dialog, QStringLiteral("portModeComboBox")), QStringLiteral("Manual"));
    auto *edit = child<QLineEdit>(&dialog, QStringLiteral("portNumberLineEdit"));
    QVERIFY(edit->isEnabled());
    // setText() does not consult a validator, so texts such as "abc" reach the check made on
    // acceptance.
    edit->setText(port);
    child<QRadioButton>(&dialog, QStringLiteral("tapRadioButton"))->setChecked(true);

    // A refused port keeps the dialog open, which is why visibility is compared with the opposite
    // of accepted.
    dialog.accept();
    auto *hint = child<QLabel>(&dialog, QStringLiteral("portHintLabel"));
    QCOMPARE(dialog.isVisible(), !accepted);
    if (accepted) {
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.customOpenVpnConfig().remotePort(), quint16(port.toUInt()));
        QCOMPARE(hint->styleSheet(), QStringLiteral("QLabel { color: black; }"));
        QVERIFY(!VeltoSettings::bUseKivoDriver_);
    } else {
        // The hint turns red as the only sign of the refusal tested here; it was black when the
        // dialog opened.
        QCOMPARE(hint->styleSheet(), QStringLiteral("QLabel { color: red; }"));
        QVERIFY(VeltoSettings::bUseKivoDriver_); // nothing stored
        // Cancel still closes.
        dialog.reject();
        QVERIFY(!dialog.isVisible());
    }
}

void TestAdvancedSettingsDialog::randomPortModeLeavesThePortFieldOff()
{
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::CustomConfigConnection;
    AdvancedSettingsDialog dialog;
    auto *edit = child<QLineEdit>(&dialog, QStringLiteral("portNumberLineEdit"));
    QCOMPARE(child<QComboBox>(&dialog, QStringLiteral("portModeComboBox"))->currentText(), QStringLiteral("Random"));
    // The field shows 8292 although the mode is Random, so its text alone does not tell which port
    // will be used.
    QCOMPARE(edit->text(), QStringLiteral("8292"));
    QVERIFY(!edit->isEnabled());
    QVERIFY(!child<QLabel>(&dialog, QStringLiteral("portHintLabel"))->isEnabled());
    // A random port is not checked on acceptance, whatever the field holds.
    edit->setText(QStringLiteral("1"));
    dialog.show();
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.customOpenVpnConfig().remotePortIsRandom());

    // A stored manual port is shown as such.
    VeltoOpenVpnConfig manual(VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false);
    // 12000 lies within 10001 - 15000, so the configuration has to take it; a refusal would leave
    // nothing manual to show.
    QVERIFY(manual.trySetRemotePort(12000));
    VeltoSettings::setCustomOvpnConfig(manual);
    // A new dialog is needed, because the first one was built before the setting changed.
    AdvancedSettingsDialog second;
    QCOMPARE(child<QComboBox>(&second, QStringLiteral("portModeComboBox"))->currentText(), QStringLiteral("Manual"));
    QCOMPARE(child<QLineEdit>(&second, QStringLiteral("portNumberLineEdit"))->text(), QStringLiteral("12000"));
    QVERIFY(child<QLineEdit>(&second, QStringLiteral("portNumberLineEdit"))->isEnabled());
}

void TestAdvancedSettingsDialog::presetAndSshPortChoices()
{
    VeltoOpenVpnConfig ssh(VeltoOpenVpnConfig::SshTransport);
    QVERIFY(ssh.trySetRemotePort(22));
    VeltoSettings::setSshOvpnConfig(ssh);
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::CommonConfigConnection;
    AdvancedSettingsDialog dialog;

    auto *presets = child<QComboBox>(&dialog, QStringLiteral("commonConfigurationComboBox"));
    // The entries carry their own position as data, 0 to 5. An inserted or reordered preset breaks
    // this and has to be matched here.
    QCOMPARE(presets->count(), 6);
    for (int i = 0; i < presets->count(); ++i)
        QCOMPARE(presets->itemData(i).toInt(), i);
    // Picks the preset by the same text function the settings class offers, then checks that the
    // returned configuration is complete: TUN, UDP and port 53, not just the preset's number.
    selectText(presets, VeltoOpenVpnConfig::commonConfigurationTypeToString(VeltoOpenVpnConfig::Dns53UdpConfig));
    const VeltoOpenVpnConfig dns = dialog.commonOpenVpnConfig();
    QCOMPARE(dns.commonConf(), VeltoOpenVpnConfig::Dns53UdpConfig);
    QCOMPARE(dns.driverType(), VeltoOpenVpnConfig::TunDriver);
    QCOMPARE(dns.proto(), VeltoOpenVpnConfig::UdpProtocol);
    QCOMPARE(dns.remotePort(), quint16(53));

    auto *sshPort = child<QComboBox>(&dialog, QStringLiteral("sshPortComboBox"));
    QCOMPARE(sshPort->currentText(), QStringLiteral("22"));
    // Goes from 22 to 2222 and back, so the getter must follow each choice; a value kept from the
    // stored configuration would fail at the first step.
    selectText(sshPort, QStringLiteral("2222"));
    QCOMPARE(dialog.sshOpenVpnConfig().remotePort(), quint16(2222));
    selectText(sshPort, QStringLiteral("22"));
    QCOMPARE(dialog.sshOpenVpnConfig().remotePort(), quint16(22));
}

// An empty chosen text means that the stored protocol is left alone. These rows test the state
// right after construction, the others the reaction to a change.
void TestAdvancedSettingsDialog::murkFragmentOnlyOverUdp_data()
{
    QTest::addColumn<int>("storedProto");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("fragmentEnabled");
    QTest::newRow("stored tcp") << int(VeltoSettings::MurkTcpProto) << QString() << false;
    QTest::newRow("stored hybrid") << int(VeltoSettings::MurkHybridProto) << QString() << false;
    QTest::newRow("stored udp") << int(VeltoSettings::MurkUdpProto) << QString() << true;
    QTest::newRow("udp to tcp") << int(VeltoSettings::MurkUdpProto) << "TCP" << false;
    QTest::newRow("udp to hybrid") << int(VeltoSettings::MurkUdpProto) << "Hybrid" << false;
    QTest::newRow("tcp to udp") << int(VeltoSettings::MurkTcpProto) << "UDP" << true;
}

void TestAdvancedSettingsDialog::murkFragmentOnlyOverUdp()
{
    QFETCH(int, storedProto);
    QFETCH(QString, chosen);
    QFETCH(bool, fragmentEnabled);
    VeltoSettings::murkProto_ = VeltoSettings::MurkProto(storedProto);
    AdvancedSettingsDialog dialog;
    if (!chosen.isEmpty())
        selectText(child<QComboBox>(&dialog, QStringLiteral("murkProtocolComboBox")), chosen);
    QCOMPARE(child<QCheckBox>(&dialog, QStringLiteral("murkFragmentCheckBox"))->isEnabled(), fragmentEnabled);

    // Coming back to the Murk type from another one keeps the rule.
    child<QRadioButton>(&dialog, QStringLiteral("sshConfigRadioButton"))->click();
    // Returning to Murk enables the group again. For TCP and Hybrid the fragment box must stay off
    // even then, so enabling the group may not simply switch on everything in it.
    child<QRadioButton>(&dialog, QStringLiteral("murkConfigRadioButton"))->click();
    QCOMPARE(child<QCheckBox>(&dialog, QStringLiteral("murkFragmentCheckBox"))->isEnabled(), fragmentEnabled);
}

// The check box text depends on the proxy type alone, while the description also depends on
// whether browsers are configured automatically. Four rows cover both types with both states.
void TestAdvancedSettingsDialog::shadowSocksDescriptionFollowsTheOptions_data()
{
    QTest::addColumn<QString>("proxyType");
    QTest::addColumn<bool>("autoConf");
    QTest::addColumn<QString>("checkBoxText");
    QTest::addColumn<QString>("description");
    const QString firefox = QStringLiteral("Automatically configure browsers (Firefox only)");
    const QString all = QStringLiteral("Automatically configure browsers (Chrome, Edge, IE, Firefox)");
    const QString manual = QStringLiteral("IMPORTANT: Please configure your apps and browsers with %1 proxy 127.0.0.1 port %2 after connecting");
    const QString automatic = QStringLiteral(
        "IMPORTANT: Socks proxy is not the best option for security on desktops and you must disable WebRTC manually. "
        "Other applications beside browsers are not configured automatically and need to be set to use %1 proxy "
        "127.0.0.1 port %2.");
    QTest::newRow("socks5, manual") << "SOCKS5" << false << firefox << manual.arg("SOCKS5", "1080");
    QTest::newRow("socks5, automatic") << "SOCKS5" << true << firefox << automatic.arg("SOCKS5", "1080");
    QTest::newRow("http, manual") << "HTTP" << false << all << manual.arg("HTTP", "1080");
    QTest::newRow("http, automatic") << "HTTP" << true << all << automatic.arg("HTTP", "1080");
}

void TestAdvancedSettingsDialog::shadowSocksDescriptionFollowsTheOptions()
{
    QFETCH(QString, proxyType);
    QFETCH(bool, autoConf);
    QFETCH(QString, checkBoxText);
    QFETCH(QString, description);
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::ShadowSocksConfigConnection;
    AdvancedSettingsDialog dialog;
    auto *label = child<QLabel>(&dialog, QStringLiteral("ssocksDescriptionLabel"));
    // The text before any change comes from the values in init(), HTTP and port 7755. It proves
    // that the label is filled on construction and not just after an edit.
    QCOMPARE(label->text(), QStringLiteral("IMPORTANT: Please configure your apps and browsers with HTTP proxy 127.0.0.1 "
                                           "port 7755 after connecting"));

    selectText(child<QComboBox>(&dialog, QStringLiteral("ssockProxyTypeComboBox")), proxyType);
    child<QCheckBox>(&dialog, QStringLiteral("ssockBrowsersAutoConfCheckBox"))->setChecked(autoConf);
    auto *port = child<QLineEdit>(&dialog, QStringLiteral("ssockLocalPortLineEdit"));
    // The field is emptied first, as typing would otherwise add to the 7755 in it. Key clicks go
    // through the field's normal input path, and the label has to have caught up once the last
    // digit is in.
    port->clear();
    QTest::keyClicks(port, QStringLiteral("1080"));
    QCOMPARE(child<QCheckBox>(&dialog, QStringLiteral("ssockBrowsersAutoConfCheckBox"))->text(), checkBoxText);
    QCOMPARE(label->text(), description);
}

// 65535 is the largest port or size that 16 bits hold. Cut to 16 bits, 65537 would read as 1 and
// -1 as 65535, so expecting 0 shows that values out of range are rejected and not wrapped.
void TestAdvancedSettingsDialog::numberFieldsOutOfRangeReadAsZero_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "1400" << 1400;
    QTest::newRow("top") << "65535" << 65535;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("beyond 16 bits") << "65537" << 0;
    QTest::newRow("negative") << "-1" << 0;
}

void TestAdvancedSettingsDialog::numberFieldsOutOfRangeReadAsZero()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    AdvancedSettingsDialog dialog;
    // setText passes by the validators, as text pasted from elsewhere would not.
    child<QLineEdit>(&dialog, QStringLiteral("murkPacketSizeLineEdit"))->setText(text);
    // Both fields get the same text, since the packet size and the local port follow the same
    // reading rule.
    child<QLineEdit>(&dialog, QStringLiteral("ssockLocalPortLineEdit"))->setText(text);
    QCOMPARE(int(dialog.murkRequestPacketSize()), value);
    QCOMPARE(int(dialog.shadowSocksLocalProxyPort()), value);
}

void TestAdvancedSettingsDialog::driverChoiceIsStoredOnAcceptOnly()
{
    VeltoSettings::bUseKivoDriver_ = false;
    VeltoSettings::bDefaultTapDriverInstalled_ = false;
    {
        // The inner scope destroys this dialog before the next one is built, so what the second
        // shows can come from the settings alone.
        AdvancedSettingsDialog dialog;
        QVERIFY(child<QRadioButton>(&dialog, QStringLiteral("tapRadioButton"))->isChecked());
        // The standard driver's button follows bDefaultTapDriverInstalled_ and so offers
        // "Install", while the other button reads "Reinstall" in the same state.
        QCOMPARE(child<QPushButton>(&dialog, QStringLiteral("reinstallTapButton"))->text(), QStringLiteral("Install"));
        QCOMPARE(child<QPushButton>(&dialog, QStringLiteral("reinstallKivoTapButton"))->text(), QStringLiteral("Reinstall"));
        QVERIFY(!dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
        // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());

        child<QRadioButton>(&dialog, QStringLiteral("tapKivoRadioButton"))->setChecked(true);
        dialog.show();
        // The same dialog with the same choice is first rejected and then accepted, so the way it
        // closes is the sole difference between the two checks of the setting.
        dialog.reject();
        QVERIFY(!VeltoSettings::bUseKivoDriver_);
        dialog.show();
        dialog.accept();
        QVERIFY(VeltoSettings::bUseKivoDriver_);
    }
    AdvancedSettingsDialog again;
    QVERIFY(child<QRadioButton>(&again, QStringLiteral("tapKivoRadioButton"))->isChecked());
    // Choosing a driver does not mark one as installed; in these tests that flag changes through a
    // repair.
    QVERIFY(!VeltoSettings::bDefaultTapDriverInstalled_);
}

void TestAdvancedSettingsDialog::repairRunsTheRealTool_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("driver");
    QTest::newRow("standard driver") << "reinstallTapButton" << "tap0901";
    QTest::newRow("own driver") << "reinstallKivoTapButton" << "tapkivo";
}

// Clicks one of the two repair buttons with the real tool linked in, and follows the result from
// the devcon calls through the status file to the message, the button text and the settings. The
// machine and the link must be in place before the click, because the tool is started while the
// click is handled.
void TestAdvancedSettingsDialog::repairRunsTheRealTool()
{
    QFETCH(QString, button);
    QFETCH(QString, driver);
    const bool standard = driver == QLatin1String("tap0901");
    TapMachine machine;
    QVERIFY(machine.isValid());
    machine.addAdapter(QStringLiteral("0000"), QStringLiteral("tap0901"), kStandardGuid, QStringLiteral("Old"));
    linkTool(VeltoTest::binDir() + QStringLiteral("/tapmend"));
    // An earlier run's file is replaced, not read.
    QFile stale(appDir_->filePath(QStringLiteral("tapmend_status.json")));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // Holds an error, so reading this leftover would produce a message other than "Operation
    // complete.".
    stale.write("{\"status\": \"error\", \"error\": \"stale\"}");
    stale.close();

    // Starts as not installed, so the standard driver's row has to turn it to true, while the
    // other row has to leave it false.
    VeltoSettings::bDefaultTapDriverInstalled_ = false;
    VeltoSettings::bUseKivoDriver_ = !standard;
    // Created before the click, because the message box appears while the click is still being
    // handled.
    VeltoTest::MessageBoxCloser boxes;
    AdvancedSettingsDialog dialog;
    dialog.show();
    auto *repair = child<QPushButton>(&dialog, button);
    QTest::mouseClick(repair, Qt::LeftButton);

    // Compared without waiting: the click returns after the tool has ended and its message has
    // been shown.
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Operation complete.")});
    // The tool ran in the application folder with the status file named there.
    const QList<QStringList> runs = machine.devconRuns();
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs.at(0), QStringList({"remove", "tap0901"}));
    QCOMPARE(runs.at(1).value(0), QStringLiteral("install"));
    // Index 1 is the path of the driver's inf file, which this test leaves out. value() yields an
    // empty string for a missing argument, so a short call fails the comparison instead of
    // stopping the program.
    QCOMPARE(runs.at(1).value(2), driver);
    QCOMPARE(readFile(appDir_->filePath(QStringLiteral("tapmend_status.json"))),
             statusDone(QStringLiteral("reinstall"), driver));

    auto *standardButton = child<QPushButton>(&dialog, QStringLiteral("reinstallTapButton"));
    // The first devcon call removes tap0901 in both rows. After a tapkivo repair the standard
    // driver is therefore absent and its button has to offer "Install".
    QCOMPARE(standardButton->text(), standard ? QStringLiteral("Reinstall") : QStringLiteral("Install"));
    QCOMPARE(VeltoSettings::bDefaultTapDriverInstalled_, standard);

    // Cancelling afterwards keeps what the repair found.
    dialog.reject();
    // The installed state reflects the machine and not a choice in the dialog, so rejecting must
    // not undo it.
    QCOMPARE(VeltoSettings::bDefaultTapDriverInstalled_, standard);
    QCOMPARE(VeltoSettings::bUseKivoDriver_, !standard);
}

void TestAdvancedSettingsDialog::repairFailureIsShown()
{
    TapMachine machine;
    // A device root that cannot be made: the tool installs the driver but gets no device.
    {
        // An ordinary file at this path keeps the folder from being created there.
        QFile blocker(machine.deviceRoot());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    linkTool(VeltoTest::binDir() + QStringLiteral("/tapmend"));
    VeltoSettings::bDefaultTapDriverInstalled_ = false;
    VeltoTest::MessageBoxCloser boxes;
    AdvancedSettingsDialog dialog;
    dialog.show();
    QTest::mouseClick(child<QPushButton>(&dialog, QStringLiteral("reinstallTapButton")), Qt::LeftButton);

    QCOMPARE(boxes.texts().size(), 1);
    // Compares the beginning alone, because the rest is the full command with paths that depend on
    // where the tests run.
    QVERIFY2(boxes.texts().first().startsWith(QStringLiteral("Error: Command failed: ")), qPrintable(boxes.texts().first()));
    QVERIFY(boxes.texts().first().contains(QStringLiteral("install")));
    // A failed repair leaves the driver counted as not installed, in the button text as in the
    // setting.
    QCOMPARE(child<QPushButton>(&dialog, QStringLiteral("reinstallTapButton"))->text(), QStringLiteral("Install"));
    QVERIFY(!VeltoSettings::bDefaultTapDriverInstalled_);
}

void TestAdvancedSettingsDialog::repairStatusFileIsRead_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("installed");
    QTest::newRow("done") << "writer" << QByteArray("{\"status\": \"done\", \"command\": \"reinstall\"}")
                          << "Operation complete." << true;
    QTest::newRow("error text") << "writer" << QByteArray("{\"status\": \"error\", \"error\": \"No luck\"}")
                                << "Error: No luck" << false;
    // An empty object is readable as a status, so it gives "Unknown error". The array in the next
    // row is valid JSON as well, but not an object, and counts as unreadable.
    QTest::newRow("no status, no error") << "writer" << QByteArray("{}") << "Error: Unknown error" << false;
    QTest::newRow("not an object") << "writer" << QByteArray("[\"done\"]") << "Could not read tapmend status." << false;
    QTest::newRow("not json") << "writer" << QByteArray("status: done") << "Could not read tapmend status." << false;
    // With no new file, the message shows that the leftover "done" file was not taken for this
    // run's result.
    QTest::newRow("no file written") << "silent" << QByteArray() << "Could not read tapmend status." << false;
    QTest::newRow("no tool at all") << "" << QByteArray() << "Could not read tapmend status." << false;
}

void TestAdvancedSettingsDialog::repairStatusFileIsRead()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QFETCH(bool, installed);

    // Odd status files that the real tool never writes come from a small stand-in that
    // also records how it was started.
    const QString statusName = QStringLiteral("tapmend_status.json");
    if (!tool.isEmpty()) {
        const QString script = appDir_->filePath(QStringLiteral("tapmend"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Writes the working directory and then each argument on a line of its own to args.txt.
        // pwd -P resolves symbolic links, which matters where the temporary folder is reached
        // through one.
        file.write("#!/bin/sh\nprintf '%s\\n' \"$(pwd -P)\" \"$@\" > args.txt\n");
        // In the line added for "writer", $4 is the status file name, the fourth argument after
        // --reinstall, tap0901 and --statusfile. A change in the order of the arguments would send
        // the content to another file.
        if (tool == QLatin1String("writer"))
            file.write("printf '%s' \"$STATUS_CONTENT\" > \"$4\"\n");
        file.close();
        // Without the execute permission the script could not be started, and its rows would look
        // like the one with no tool.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // A successful run earlier must not count for this one.
    QFile stale(appDir_->filePath(statusName));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("{\"status\": \"done\"}");
    stale.close();

    // The child inherits this variable, so the JSON reaches the script without having to be quoted
    // inside it.
    qputenv("STATUS_CONTENT", content);
    VeltoSettings::bDefaultTapDriverInstalled_ = false;
    VeltoTest::MessageBoxCloser boxes;
    AdvancedSettingsDialog dialog;
    dialog.show();
    QTest::mouseClick(child<QPushButton>(&dialog, QStringLiteral("reinstallTapButton")), Qt::LeftButton);
    // Removed after the click has returned, when the tool is done with it, so that it does not
    // reach later tests.
    qunsetenv("STATUS_CONTENT");

    QCOMPARE(boxes.texts(), QStringList{message});
    // True for the "done" row alone; an error or an unreadable status leaves the flag as it was
    // set above.
    QCOMPARE(VeltoSettings::bDefaultTapDriverInstalled_, installed);
    if (!tool.isEmpty()) {
        QFile args(appDir_->filePath(QStringLiteral("args.txt")));
        QVERIFY(args.open(QIODevice::ReadOnly));
        // The script ends every line with a line break, so the split leaves an empty last part,
        // which is dropped to get exactly five entries.
        const QStringList lines = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // canonicalPath() resolves links as pwd -P does, so both sides name the folder in the same
        // form. The status file is expected as a bare name, which works because the tool is
        // started in that folder.
        QCOMPARE(lines, QStringList({QDir(appDir_->path()).canonicalPath(), "--reinstall", "tap0901", "--statusfile",
                                     statusName}));
    }
}

// Saves two pictures of the dialog in the test home. It checks that they can be taken and written,
// not what they show.
void TestAdvancedSettingsDialog::screenshot()
{
    VeltoSettings::ovpnConnectionType_ = VeltoSettings::CustomConfigConnection;
    AdvancedSettingsDialog dialog;
    dialog.show();
    // Waits until the window is really on screen, so that it is laid out before it is grabbed.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QString file = VeltoTest::testHome() + QStringLiteral("/advancedsettingsdialog.png");
    QVERIFY(dialog.grab().save(file));
    // Tabs are counted from zero, so this opens the third one, saved under the "-driver" name.
    // Moving the tabs means changing this number.
    child<QTabWidget>(&dialog, QStringLiteral("tabWidget"))->setCurrentIndex(2);
    QVERIFY(dialog.grab().save(VeltoTest::testHome() + QStringLiteral("/advancedsettingsdialog-driver.png")));
}

// Creates a full QApplication, which widgets need; a guiless main would not be enough here.
QTEST_MAIN(TestAdvancedSettingsDialog)
#include "tst_advancedsettingsdialog.moc"
