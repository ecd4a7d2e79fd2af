/*
 * Lets the user edit the advanced connection settings. The constructor copies the static
 * VeltoSettings values and the three OpenVPN presets into widgets and members, slots keep these
 * copies in step with the user's choices, and the accessors report the widgets' state. Accepting
 * the dialog writes back the driver choice alone; the other edits stay in the dialog for its
 * caller to read. The connection type decides which group of widgets is enabled, and the custom
 * driver and protocol boxes also limit each other. Reinstalling a driver happens at once through
 * an external tool, whether or not the dialog is accepted later.
 */
#include "ui/advancedsettingsdialog.h"

#include "ui_advancedsettingsdialog.h"

#include "common/portrange.h"
#include "platform/appprogram.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QStyle>
#include <QtDebug>

namespace QVelto {

namespace {

const QString kStatusFileName = QStringLiteral("tapmend_status.json");
const QString kRepairTool = QStringLiteral("tapmend.exe");
// These two names go to the repair tool unchanged, as the value of --reinstall.
const QString kOwnDriver = QStringLiteral("tapkivo");
const QString kStandardDriver = QStringLiteral("tap0901");
// The shield that marks a button whose action needs administrator rights.
constexpr QStyle::StandardPixmap kElevationIcon = QStyle::SP_VistaShield;

void setWidgetsEnabled(const QList<QWidget *> &widgets, bool enabled)
{
    for (QWidget *widget : widgets)
        widget->setEnabled(enabled);
}

// Gives 0 for text that portFromString() rejects, so a caller cannot tell unusable text from a
// typed 0.
quint16 numberOrZero(const QString &text)
{
    return portFromString(text).value_or(0);
}

} // namespace

// Fills the widgets first and connects the signals afterwards, so that setting the initial values
// does not run the slots and overwrite the configurations just copied. The browser check box at
// the end is the one exception.
AdvancedSettingsDialog::AdvancedSettingsDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::AdvancedSettingsDialog)
    , ovpnConnectionType_(VeltoSettings::ovpnConnectionType_)
    , commonOpenVpnConfig_(VeltoSettings::commonOvpnConfig())
    , customOpenVpnConfig_(VeltoSettings::customOvpnConfig())
    , sshOpenVpnConfig_(VeltoSettings::sshOvpnConfig())
{
    ui->setupUi(this);

    const QIcon shield = QApplication::style()->standardIcon(kElevationIcon);
    ui->reinstallKivoTapButton->setIcon(shield);
    ui->reinstallTapButton->setIcon(shield);
    // The button offers a first installation until the standard driver is known to be there; a
    // successful run changes the text to Reinstall.
    if (!VeltoSettings::bDefaultTapDriverInstalled_)
        ui->reinstallTapButton->setText(tr("Install"));

    if (VeltoSettings::bUseKivoDriver_)
        ui->tapKivoRadioButton->setChecked(true);
    else
        ui->tapRadioButton->setChecked(true);

    // A validator limits typing, but it lets an empty or half-typed field stand, so done() and the
    // accessors parse the text again.
    ui->portNumberLineEdit->setValidator(new QIntValidator(1, 65535, this));
    ui->ssockLocalPortLineEdit->setValidator(new QIntValidator(1, 65535, this));
    ui->murkPacketSizeLineEdit->setValidator(new QIntValidator(0, 65535, this));

    // Common presets.
    for (int i = VeltoOpenVpnConfig::Https443TcpConfig; i <= VeltoOpenVpnConfig::Http8080TcpConfig; ++i)
        ui->commonConfigurationComboBox->addItem(
            VeltoOpenVpnConfig::commonConfigurationTypeToString(VeltoOpenVpnConfig::CommonConfigurationType(i)), i);
    // Each entry carries its enum value as data, so the lookup depends on neither label nor
    // position. A preset that is not listed gives -1, which leaves the box without a selection.
    ui->commonConfigurationComboBox->setCurrentIndex(
        ui->commonConfigurationComboBox->findData(int(commonOpenVpnConfig_.commonConf())));

    // SSH: the entry of the configured remote port, none when no entry has it.
    ui->sshPortComboBox->setCurrentIndex(
        ui->sshPortComboBox->findText(QString::number(sshOpenVpnConfig_.remotePort()), Qt::MatchExactly));

    // Custom configuration.
    ui->protocolComboBox->setCurrentIndex(customOpenVpnConfig_.proto() == VeltoOpenVpnConfig::UdpProtocol ? 0 : 1);
    // The enum value is used directly as the index, so the form must list the drivers in the order
    // of the enum.
    ui->driverTypeComboBox->setCurrentIndex(customOpenVpnConfig_.driverType());
    ui->encryptionComboBox->setCurrentIndex(customOpenVpnConfig_.isStrongEncryption() ? 1 : 0);
    ui->portModeComboBox->setCurrentIndex(customOpenVpnConfig_.remotePortIsRandom() ? 0 : 1);
    // With a random port there is no fixed number to show, so 8292 is filled in. It takes effect
    // only if the user switches to Manual and accepts.
    ui->portNumberLineEdit->setText(
        QString::number(customOpenVpnConfig_.remotePortIsRandom() ? 8292 : customOpenVpnConfig_.remotePort()));
    // Has to follow the index settings above: it may remove the TCP or TAP entry, and index 1 for
    // TCP is valid only while that entry exists.
    setUpCustomOpenVpnConfig();

    // Murk and firewall.
    switch (VeltoSettings::murkProto_) {
    case VeltoSettings::MurkTcpProto:
        ui->murkProtocolComboBox->setCurrentIndex(1);
        break;
    case VeltoSettings::MurkHybridProto:
        ui->murkProtocolComboBox->setCurrentIndex(2);
        break;
    // UDP and any stored value outside the enum are both shown as the first entry.
    default:
        ui->murkProtocolComboBox->setCurrentIndex(0);
        break;
    }
    ui->throttlingCheckBox->setChecked(VeltoSettings::bThrottlingProtection_);
    ui->murkFragmentCheckBox->setChecked(VeltoSettings::bMurkFragment_);
    ui->murkIpOnlyHopCheckBox->setChecked(VeltoSettings::bMurkHopIpOnly_);
    ui->murkPacketSizeLineEdit->setText(QString::number(VeltoSettings::murkRequestPacketSize_));
    ui->ipv6LeakProtectionCheckBox->setChecked(VeltoSettings::bIPv6LeakProtection_);
    ui->killSwitchCheckBox->setChecked(VeltoSettings::bVPNKillSwitch_);
    // Fragmentation can be chosen only with UDP, the rule updateMurkConfig() applies on later
    // changes.
    if (VeltoSettings::murkProto_ != VeltoSettings::MurkUdpProto)
        ui->murkFragmentCheckBox->setEnabled(false);

    // ShadowSocks.
    ui->ssockLocalPortLineEdit->setText(QString::number(VeltoSettings::shadowSocksLocalProxyPort_));
    ui->ssockProxyTypeComboBox->setCurrentIndex(VeltoSettings::shadowSocksProxyType_ == QNetworkProxy::Socks5Proxy ? 1 : 0);

    // A stored type the dialog does not know is shown, and returned, as the custom one.
    switch (ovpnConnectionType_) {
    case VeltoSettings::CommonConfigConnection:
        ui->commonConfigRadioButton->setChecked(true);
        break;
    case VeltoSettings::SshConfigConnection:
        ui->sshConfigRadioButton->setChecked(true);
        break;
    case VeltoSettings::MurkConfigConnection:
        ui->murkConfigRadioButton->setChecked(true);
        break;
    case VeltoSettings::ShadowSocksConfigConnection:
        ui->ssocksConfigRadioButton->setChecked(true);
        break;
    default:
        ovpnConnectionType_ = VeltoSettings::CustomConfigConnection;
        ui->customConfigRadioButton->setChecked(true);
        break;
    }
    // setChecked() does not emit clicked(), so the slot that normally switches the groups has not
    // run and the first state is set here.
    showConnectionType(ovpnConnectionType_);

    connect(ui->commonConfigurationComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &AdvancedSettingsDialog::onCommonConfigComboBoxCurrentIndexChanged);
    connect(ui->sshPortComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &AdvancedSettingsDialog::onSshPortComboBoxCurrentIndexChanged);
    // One slot serves all four boxes, because a change in any of them rebuilds the whole custom
    // configuration.
    for (QComboBox *box : {ui->protocolComboBox, ui->driverTypeComboBox, ui->encryptionComboBox, ui->portModeComboBox})
        connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &AdvancedSettingsDialog::updateCustomOpenVpnConfig);
    connect(ui->murkProtocolComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &AdvancedSettingsDialog::updateMurkConfig);
    for (QRadioButton *radio : {ui->commonConfigRadioButton, ui->customConfigRadioButton, ui->sshConfigRadioButton,
                                ui->murkConfigRadioButton, ui->ssocksConfigRadioButton})
        connect(radio, &QRadioButton::clicked, this, &AdvancedSettingsDialog::onRadioButtonClicked);
    connect(ui->reinstallKivoTapButton, &QPushButton::clicked, this,
            &AdvancedSettingsDialog::onReinstallKivoTapButtonClicked);
    connect(ui->reinstallTapButton, &QPushButton::clicked, this, &AdvancedSettingsDialog::onReinstallTapButtonClicked);
    connect(ui->ssockLocalPortLineEdit, &QLineEdit::textChanged, this,
            &AdvancedSettingsDialog::updateShadowSocksDescriptionText);
    connect(ui->ssockProxyTypeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &AdvancedSettingsDialog::updateShadowSocksDescriptionText);
    connect(ui->ssockBrowsersAutoConfCheckBox, &QCheckBox::stateChanged, this,
            &AdvancedSettingsDialog::updateShadowSocksDescriptionText);

    // The size is computed from the contents first and then frozen; in the other order the dialog
    // would be fixed at its earlier size.
    adjustSize();
    setFixedSize(size());
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    ui->ssockBrowsersAutoConfCheckBox->setChecked(VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_);
    // Needed besides the connection above, because setChecked() emits nothing when the box already
    // has the wanted state, and the description would then keep the form's text.
    updateShadowSocksDescriptionText();
}

AdvancedSettingsDialog::~AdvancedSettingsDialog()
{
    delete ui;
}

// QDialog routes accepting, rejecting and closing through here. Returning without calling the base
// method keeps the dialog open, which is how a refused manual port holds the user back; cancelling
// skips the check.
void AdvancedSettingsDialog::done(int r)
{
    if (r == QDialog::Accepted && ui->portModeComboBox->currentText() == QLatin1String("Manual")) {
        const std::optional<quint16> port = portFromString(ui->portNumberLineEdit->text());
        // The port enters the custom configuration only at this point. Text that is no port, or a
        // number the configuration does not take, turns the range hint red and ends the attempt.
        if (!port || !customOpenVpnConfig_.trySetRemotePort(*port)) {
            ui->portHintLabel->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
            return;
        }
    }
    // Reached only with an acceptable port or a random one, so a refused attempt does not change
    // the driver setting.
    if (r == QDialog::Accepted)
        VeltoSettings::bUseKivoDriver_ = ui->tapKivoRadioButton->isChecked();
    QDialog::done(r);
}

bool AdvancedSettingsDialog::isThrottlingProtectionEnabled() const
{
    return ui->throttlingCheckBox->isChecked();
}

// Goes by the visible text, not the index, so the entries must keep the exact words TCP and
// Hybrid. Any other text counts as UDP.
VeltoSettings::MurkProto AdvancedSettingsDialog::selectedMurkProto() const
{
    const QString text = ui->murkProtocolComboBox->currentText();
    if (text == QLatin1String("TCP"))
        return VeltoSettings::MurkTcpProto;
    if (text == QLatin1String("Hybrid"))
        return VeltoSettings::MurkHybridProto;
    return VeltoSettings::MurkUdpProto;
}

bool AdvancedSettingsDialog::isMurkFragment() const
{
    // Reports the tick even while the box is disabled for TCP or Hybrid, because disabling does
    // not clear it.
    return ui->murkFragmentCheckBox->isChecked();
}

bool AdvancedSettingsDialog::isMurkIpHopOnly() const
{
    return ui->murkIpOnlyHopCheckBox->isChecked();
}

bool AdvancedSettingsDialog::isMurkViaTcpEnabled() const
{
    // True for plain TCP alone; Hybrid gives false.
    return ui->murkProtocolComboBox->currentText() == QLatin1String("TCP");
}

quint16 AdvancedSettingsDialog::murkRequestPacketSize() const
{
    // An empty field gives 0, which the validator also allows as typed input.
    return numberOrZero(ui->murkPacketSizeLineEdit->text());
}

quint16 AdvancedSettingsDialog::shadowSocksLocalProxyPort() const
{
    // An empty field gives 0, which lies below the validator's range of 1 to 65535.
    return numberOrZero(ui->ssockLocalPortLineEdit->text());
}

QNetworkProxy::ProxyType AdvancedSettingsDialog::shadowSocksProxyType() const
{
    // Any text but SOCKS5 means HTTP, matching the constructor, which shows every type but
    // Socks5Proxy as the first entry.
    return ui->ssockProxyTypeComboBox->currentText() == QLatin1String("SOCKS5") ? QNetworkProxy::Socks5Proxy
                                                                               : QNetworkProxy::HttpProxy;
}

bool AdvancedSettingsDialog::shadowSocksAutoConfBrowaser() const
{
    return ui->ssockBrowsersAutoConfCheckBox->isChecked();
}

bool AdvancedSettingsDialog::isIPv6LeakProtectionEnabled() const
{
    return ui->ipv6LeakProtectionCheckBox->isChecked();
}

bool AdvancedSettingsDialog::isVPNKillSwitchEnabled() const
{
    return ui->killSwitchCheckBox->isChecked();
}

void AdvancedSettingsDialog::onRadioButtonClicked(bool isClicked)
{
    if (!isClicked)
        return;
    // sender() names the button only while a signal is being delivered. Called directly, it gives
    // null, no branch matches and the type stays as it was.
    const QObject *radio = sender();
    if (radio == ui->commonConfigRadioButton)
        ovpnConnectionType_ = VeltoSettings::CommonConfigConnection;
    else if (radio == ui->customConfigRadioButton)
        ovpnConnectionType_ = VeltoSettings::CustomConfigConnection;
    else if (radio == ui->sshConfigRadioButton)
        ovpnConnectionType_ = VeltoSettings::SshConfigConnection;
    else if (radio == ui->murkConfigRadioButton)
        ovpnConnectionType_ = VeltoSettings::MurkConfigConnection;
    else if (radio == ui->ssocksConfigRadioButton)
        ovpnConnectionType_ = VeltoSettings::ShadowSocksConfigConnection;
    else
        return;
    showConnectionType(ovpnConnectionType_);
}

void AdvancedSettingsDialog::showConnectionType(VeltoSettings::OpenVpnConnectionType type)
{
    // Disable first, so that enabling a group is the last word on its widgets.
    if (type != VeltoSettings::CommonConfigConnection)
        disableCommonSettingsUi();
    if (type != VeltoSettings::CustomConfigConnection)
        disableCustomSettingsUi();
    if (type != VeltoSettings::SshConfigConnection)
        disableSshSettingsUi();
    if (type != VeltoSettings::MurkConfigConnection)
        disableMurkSettingsUi();
    if (type != VeltoSettings::ShadowSocksConfigConnection)
        disableShadowSocksSettingsUi();

    switch (type) {
    case VeltoSettings::CommonConfigConnection:
        enableCommonSettingsUi();
        break;
    case VeltoSettings::SshConfigConnection:
        enableSshSettingsUi();
        break;
    case VeltoSettings::MurkConfigConnection:
        enableMurkSettingsUi();
        break;
    case VeltoSettings::ShadowSocksConfigConnection:
        enableShadowSocksSettingsUi();
        break;
    // An unknown type has all five groups disabled above and then gets the custom one, the same
    // fallback as in the constructor.
    default:
        enableCustomSettingsUi();
        break;
    }
}

void AdvancedSettingsDialog::onCommonConfigComboBoxCurrentIndexChanged(int index)
{
    const QVariant preset = ui->commonConfigurationComboBox->itemData(index);
    // An index of -1, meaning no selection, has no data; the previous preset is then kept.
    if (!preset.isValid())
        return;
    commonOpenVpnConfig_ = VeltoOpenVpnConfig(VeltoOpenVpnConfig::CommonConfigurationType(preset.toInt()));
}

void AdvancedSettingsDialog::onSshPortComboBoxCurrentIndexChanged(int index)
{
    // The entry's text is itself the port number. Text that does not parse leaves the SSH
    // configuration untouched.
    const std::optional<quint16> port = portFromString(ui->sshPortComboBox->itemText(index));
    if (port)
        sshOpenVpnConfig_.trySetRemotePort(*port);
}

// Builds a new custom configuration from the boxes at every change instead of altering the old
// one. The port is not carried over; in manual mode done() reads it from the line edit on
// acceptance.
void AdvancedSettingsDialog::updateCustomOpenVpnConfig()
{
    const auto driver = ui->driverTypeComboBox->currentText() == QLatin1String("TUN") ? VeltoOpenVpnConfig::TunDriver
                                                                                      : VeltoOpenVpnConfig::TapDriver;
    const auto protocol = ui->protocolComboBox->currentText() == QLatin1String("UDP") ? VeltoOpenVpnConfig::UdpProtocol
                                                                                      : VeltoOpenVpnConfig::TcpProtocol;
    const bool strong = ui->encryptionComboBox->currentText() == QLatin1String("Strong");
    customOpenVpnConfig_ = VeltoOpenVpnConfig(driver, protocol, strong);
    updateManualPortUi();
    // Comes after the assignment, because it takes the driver, the protocol and the port range
    // from the new object.
    setUpCustomOpenVpnConfig();
}

void AdvancedSettingsDialog::updateManualPortUi()
{
    // The port can be typed only in manual mode. In random mode the number stays visible but
    // disabled, and done() ignores it.
    const bool manual = ui->portModeComboBox->currentText() == QLatin1String("Manual");
    ui->portNumberLineEdit->setEnabled(manual);
    ui->portHintLabel->setEnabled(manual);
}

void AdvancedSettingsDialog::setUpCustomOpenVpnConfig()
{
    // TAP runs over UDP only: each box offers only what the other box allows.
    const int tcp = ui->protocolComboBox->findData(QStringLiteral("TCP"), Qt::DisplayRole, Qt::MatchFixedString);
    // Choosing TAP takes TCP out of the protocol box, and returning to TUN puts it back. The index
    // tests keep an entry from being added twice or removed when absent.
    if (customOpenVpnConfig_.driverType() == VeltoOpenVpnConfig::TapDriver) {
        if (tcp >= 0)
            ui->protocolComboBox->removeItem(tcp);
    } else if (tcp < 0) {
        ui->protocolComboBox->addItem(QStringLiteral("TCP"));
    }

    // The search compares the visible text without regard to case and gives -1 when there is no
    // such entry.
    const int tap = ui->driverTypeComboBox->findData(QStringLiteral("TAP"), Qt::DisplayRole, Qt::MatchFixedString);
    // With TUN selected, picking TCP removes TAP from the driver box, and going back to UDP
    // appends it at the end. Positions can therefore change, which is why
    // updateCustomOpenVpnConfig() compares texts and not indices.
    if (customOpenVpnConfig_.proto() == VeltoOpenVpnConfig::UdpProtocol) {
        if (tap < 0)
            ui->driverTypeComboBox->addItem(QStringLiteral("TAP"));
    } else if (tap >= 0) {
        ui->driverTypeComboBox->removeItem(tap);
    }

    ui->portHintLabel->setText(tr("Range: %1").arg(customOpenVpnConfig_.portRangeString()));
    // Clears the red that done() sets for a refused port, since the range may now be a different
    // one.
    ui->portHintLabel->setStyleSheet(QStringLiteral("QLabel { color: black; }"));
}

void AdvancedSettingsDialog::updateMurkConfig()
{
    // Only the enabled state follows the protocol; the tick survives a change to TCP and back.
    ui->murkFragmentCheckBox->setEnabled(ui->murkProtocolComboBox->currentText() == QLatin1String("UDP"));
}

void AdvancedSettingsDialog::onReinstallKivoTapButtonClicked()
{
    runTapMend(kOwnDriver);
}

void AdvancedSettingsDialog::onReinstallTapButtonClicked()
{
    // The button text and the setting change only after a confirmed success. The setting is
    // updated at once and stays so even if the dialog is cancelled.
    if (runTapMend(kStandardDriver)) {
        ui->reinstallTapButton->setText(tr("Reinstall"));
        VeltoSettings::bDefaultTapDriverInstalled_ = true;
    }
}

// Runs the repair tool for one driver and judges the run by the status file alone: true means that
// the file said done. The user has seen a message box by the time it returns.
bool AdvancedSettingsDialog::runTapMend(const QString &driver)
{
    const QString dir = QDir::toNativeSeparators(VeltoPlatform::AppProgram::applicationDir());
    const QString statusPath = dir + QDir::separator() + kStatusFileName;
    // A file left by an earlier run must not pass for this run's result.
    QFile::remove(statusPath);

    // For the standard driver the command reads tapmend.exe --reinstall tap0901 --statusfile
    // tapmend_status.json. The tool gets the bare file name, while the result is looked for in the
    // application folder, so both must mean the same place.
    const QStringList arguments{QStringLiteral("--reinstall"), driver, QStringLiteral("--statusfile"), kStatusFileName};
    qDebug().noquote() << "Run: " + VeltoPlatform::AppProgram::programName(kRepairTool);
    // Blocks until the tool ends; its exit code says nothing the status file does not.
    VeltoPlatform::AppProgram::run(kRepairTool, arguments);

    return processTapMendStatus(statusPath);
}

// Shows one message box for each outcome: an unreadable status, success, or an error reported by
// the tool. Only success gives true.
bool AdvancedSettingsDialog::processTapMendStatus(const QString &path)
{
    const QString title = QStringLiteral("tapmend");
    QFile file(path);
    QJsonObject status;
    bool readable = file.open(QIODevice::ReadOnly);
    if (readable) {
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        // Broken JSON yields a null document, so malformed text, an empty file and a top-level
        // array are all treated as unreadable.
        readable = document.isObject();
        status = document.object();
    }
    if (!readable) {
        QMessageBox::critical(this, title, tr("Could not read tapmend status."), QMessageBox::Ok);
        return false;
    }
    // A missing status, or one that is not a string, counts as an error. An empty object {}
    // therefore ends in the message "Error: Unknown error".
    if (status.value(QStringLiteral("status")).toString(QStringLiteral("error")) == QLatin1String("done")) {
        QMessageBox::information(this, title, tr("Operation complete."), QMessageBox::Ok);
        return true;
    }
    QMessageBox::critical(this, title,
                          QStringLiteral("Error: %1").arg(status.value(QStringLiteral("error")).toString(QStringLiteral("Unknown error"))),
                          QMessageBox::Ok);
    return false;
}

// Each enabling method has a disabling twin that must cover the same widgets; one missing from
// either list would keep its old state when the connection type changes.
void AdvancedSettingsDialog::enableCommonSettingsUi()
{
    setWidgetsEnabled({ui->commonConfigurationLabel, ui->commonConfigurationComboBox}, true);
}

void AdvancedSettingsDialog::disableCommonSettingsUi()
{
    setWidgetsEnabled({ui->commonConfigurationLabel, ui->commonConfigurationComboBox}, false);
}

void AdvancedSettingsDialog::enableCustomSettingsUi()
{
    setWidgetsEnabled({ui->protocolLabel, ui->protocolComboBox, ui->driverTypeLabel, ui->driverTypeComboBox,
                       ui->encryptionLabel, ui->encryptionComboBox, ui->portModeLabel, ui->portModeComboBox,
                       ui->portNumberLabel},
                      true);
    // The port field and its hint are left out of the list above because they depend on the port
    // mode; enabling them there would open the field in random mode too.
    updateManualPortUi();
}

void AdvancedSettingsDialog::disableCustomSettingsUi()
{
    // Here the port field and the hint are listed, since they go off in either port mode.
    setWidgetsEnabled({ui->protocolLabel, ui->protocolComboBox, ui->driverTypeLabel, ui->driverTypeComboBox,
                       ui->encryptionLabel, ui->encryptionComboBox, ui->portModeLabel, ui->portModeComboBox,
                       ui->portNumberLabel, ui->portNumberLineEdit, ui->portHintLabel},
                      false);
}

void AdvancedSettingsDialog::enableSshSettingsUi()
{
    setWidgetsEnabled({ui->sshPortLabel, ui->sshPortComboBox}, true);
}

void AdvancedSettingsDialog::disableSshSettingsUi()
{
    setWidgetsEnabled({ui->sshPortLabel, ui->sshPortComboBox}, false);
}

void AdvancedSettingsDialog::enableMurkSettingsUi()
{
    setWidgetsEnabled({ui->throttlingCheckBox, ui->murkProtocolLabel, ui->murkProtocolComboBox,
                       ui->murkFragmentCheckBox, ui->murkIpOnlyHopCheckBox, ui->murkPacketSizeLineEdit,
                       ui->murkPacketSizeEditLabel},
                      true);
    // Must come last: the list above enables the fragment box for every protocol, and this call
    // disables it again for TCP and Hybrid.
    updateMurkConfig();
}

void AdvancedSettingsDialog::disableMurkSettingsUi()
{
    setWidgetsEnabled({ui->throttlingCheckBox, ui->murkProtocolLabel, ui->murkProtocolComboBox,
                       ui->murkFragmentCheckBox, ui->murkIpOnlyHopCheckBox, ui->murkPacketSizeLineEdit,
                       ui->murkPacketSizeEditLabel},
                      false);
}

void AdvancedSettingsDialog::enableShadowSocksSettingsUi()
{
    setWidgetsEnabled({ui->ssockLocalPortLineEdit, ui->ssockLocalPortLabel, ui->ssockProxyTypeLabel,
                       ui->ssockProxyTypeComboBox, ui->ssockBrowsersAutoConfCheckBox, ui->ssocksDescriptionLabel},
                      true);
}

void AdvancedSettingsDialog::disableShadowSocksSettingsUi()
{
    setWidgetsEnabled({ui->ssockLocalPortLineEdit, ui->ssockLocalPortLabel, ui->ssockProxyTypeLabel,
                       ui->ssockProxyTypeComboBox, ui->ssockBrowsersAutoConfCheckBox, ui->ssocksDescriptionLabel},
                      false);
}

// Rebuilds the check box label and the description from the proxy type, the check box and the port
// text, and runs on each edit of them. With HTTP, port 1080 and the box unticked, the description
// asks the user to set up apps and browsers with the HTTP proxy on port 1080 after connecting.
void AdvancedSettingsDialog::updateShadowSocksDescriptionText()
{
    const bool socks = ui->ssockProxyTypeComboBox->currentText() == QLatin1String("SOCKS5");
    const QString text = ui->ssockBrowsersAutoConfCheckBox->isChecked()
        ? tr("IMPORTANT: Socks proxy is not the best option for security on desktops and you must disable WebRTC "
             "manually. Other applications beside browsers are not configured automatically and need to be set to "
             "use %1 proxy 127.0.0.1 port %2.")
        : tr("IMPORTANT: Please configure your apps and browsers with %1 proxy 127.0.0.1 port %2 after connecting");
    ui->ssockBrowsersAutoConfCheckBox->setText(socks ? tr("Automatically configure browsers (Firefox only)")
                                                     : tr("Automatically configure browsers (Chrome, Edge, IE, Firefox)"));
    // Both texts use %1 for the proxy type and %2 for the port, so one call serves either. The
    // two-argument arg() fills both markers in a single pass, after translation.
    ui->ssocksDescriptionLabel->setText(
        text.arg(socks ? QStringLiteral("SOCKS5") : QStringLiteral("HTTP"), ui->ssockLocalPortLineEdit->text()));
}

} // namespace QVelto
