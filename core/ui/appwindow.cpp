/*
 * Drives the main window around the VPN manager: it reacts to account changes, slides two notice
 * banners in and out, checks for updates and applies the advanced settings. setupUi() has to come
 * first, because it stores the manager and connects the account signals that lead to processAuth()
 * and the expiration banner. The two banners share the same place in the user's attention, so the
 * link stored on the update banner doubles as a reminder that it still has to be shown once the
 * expiration banner is gone. Accepted dialog values go into the static VeltoSettings fields before
 * the save signal is emitted, and the running connection is dealt with last.
 */
#include "ui/appwindow.h"

#include "account/authmanager.h"
#include "engine/vpnconnectionmanager.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"
#include "shell/veltotrayicon.h"
#include "ui/advancedsettingsdialog.h"
#include "web/webservicemanager.h"
#include "web/webservicereply.h"
#include "web/webservicereplyparser.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QDebug>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>

namespace QVelto {

namespace {

// Dynamic property that holds a banner's link. On the update banner a QUrl stored here also marks
// a notice as pending, and setting an invalid QVariant removes the property again.
const char kUrlProperty[] = "url";
constexpr int kSlideDurationMs = 200;

// The one-pixel line at the bottom edge of a banner's full geometry.
QRect collapsedGeometry(const QRect &full)
{
    // QRect::bottom() is top + height - 1, so a banner at top 0 with height 40 gives top = bottom
    // = 39, a rectangle one pixel high. Setting the edges one by one leaves the other edges where
    // they are.
    QRect line;
    line.setLeft(full.left());
    line.setTop(full.bottom());
    line.setRight(full.right());
    line.setBottom(full.bottom());
    return line;
}

// The caller has to start the result with DeleteWhenStopped, since nothing else frees it, and has
// to connect to finished before starting it.
QPropertyAnimation *slideAnimation(QWidget *banner, const QRect &from, const QRect &to)
{
    // No parent: the animation deletes itself when it stops.
    auto *animation = new QPropertyAnimation(banner, "geometry");
    animation->setDuration(kSlideDurationMs);
    animation->setStartValue(from);
    animation->setEndValue(to);
    return animation;
}

} // namespace

AppWindow::AppWindow(QWidget *parent)
    : QMainWindow(parent)
{
}

AppWindow::~AppWindow() = default;

// The manager must not be null, as its AuthManager is fetched at once. Call this a single time,
// because a second call would connect the same slots again and run them twice per signal. On
// authDataDropped, processAuth() runs before hideExpirationNotification(), in the order of the
// connections.
void AppWindow::setupUi(VpnConnectionManager *manager)
{
    vpnConnectionManager_ = manager;
    AuthManager *auth = manager->authManager();
    connect(auth, &AuthManager::authDataUpdated, this, &AppWindow::processAuth);
    connect(auth, &AuthManager::authDataDropped, this, &AppWindow::processAuth);
    connect(auth, &AuthManager::expirationDetected, this, &AppWindow::showExpirationNotification);
    connect(auth, &AuthManager::paidProfileDetected, this, &AppWindow::hideExpirationNotification);
    connect(auth, &AuthManager::authDataDropped, this, &AppWindow::hideExpirationNotification);
}

void AppWindow::releaseUi()
{
}

// The icon must not be null. Both signals end in the same slot, which reacts to the Trigger reason
// alone.
void AppWindow::setTrayIcon(VeltoTrayIcon *trayIcon)
{
    trayIcon_ = trayIcon;
    // The menu's Open counts as a plain click.
    connect(trayIcon_, &VeltoTrayIcon::showPressed, this, [this] { onVeltoTrayIconActivated(); });
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &AppWindow::onVeltoTrayIconActivated);
}

// Null is allowed and turns dragging by a frame off. The filter is taken off the old widget first,
// so that it no longer feeds events to eventFilter().
void AppWindow::setMoveFrameWidget(QWidget *widget)
{
    if (moveFrame_)
        moveFrame_->removeEventFilter(this);
    moveFrame_ = widget;
    // A release on the old frame would no longer reach the filter, so a drag in progress has to
    // end here.
    dragging_ = false;
    if (moveFrame_)
        moveFrame_->installEventFilter(this);
}

bool AppWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Events of other watched objects go to the base class, so only the move frame can drag the
    // window.
    if (!moveFrame_ || watched != moveFrame_)
        return QMainWindow::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress:
        dragging_ = true;
        // Kept in the frame's own coordinates, which stay valid while the window moves. Returning
        // false lets the frame still handle the press itself.
        pressPosition_ = static_cast<QMouseEvent *>(event)->pos();
        return false;
    case QEvent::MouseButtonRelease:
        dragging_ = false;
        return false;
    case QEvent::MouseMove:
        if (dragging_) {
            // Both points are in window coordinates, so their difference is how far the cursor has
            // left the grabbed spot. With the grab at (10, 10) and the cursor now at (15, 12), the
            // window moves by (5, 2), which puts the grabbed spot back under the cursor.
            const QPoint cursor = mapFromGlobal(static_cast<QMouseEvent *>(event)->globalPos());
            const QPoint grabbed = moveFrame_->mapTo(this, pressPosition_);
            move(pos() + cursor - grabbed);
        }
        // The move frame never sees mouse moves.
        return true;
    default:
        event->ignore();
        return false;
    }
}

void AppWindow::closeEvent(QCloseEvent *event)
{
    // With the tray icon up the program keeps running; Exit in the tray menu ends it.
    if (trayIcon_ && trayIcon_->isVisible()) {
        // Ignoring the event keeps the window from being closed, so it is merely hidden and
        // correctUnhide() can bring it back.
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void AppWindow::onVeltoTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Double clicks and context requests are left to the tray menu.
    if (reason == QSystemTrayIcon::Trigger)
        correctUnhide();
}

// show() alone would leave a minimized window minimized, so that bit is cleared while the others,
// such as maximized, are kept. raise() and activateWindow() then bring it to the front and ask for
// the focus.
void AppWindow::correctUnhide()
{
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

// Without a valid selection the location shown before stays as it is. The random row has no
// country or name of its own to look up, so a fixed word stands for both.
void AppWindow::showSelectedServer()
{
    if (!vpnConnectionManager_)
        return;
    ServerListModel *model = vpnConnectionManager_->serverListModel();
    const QModelIndex index = model->selectedServerNameIndex();
    if (!index.isValid())
        return;
    if (model->indexServerRowType(index) == ServerListModel::RandomServerRow)
        showServerLocation(QStringLiteral("Random"), QStringLiteral("Random"));
    else
        showServerLocation(model->indexCountryCode(index), model->indexServerName(index));
}

// The banner must have its full geometry on entry, because that is read as the end of the slide.
// It is collapsed before show(), otherwise it would appear at full size for a moment.
void AppWindow::slideIn(QWidget *banner, QRect *savedGeometry)
{
    const QRect full = banner->geometry();
    *savedGeometry = full;
    const QRect line = collapsedGeometry(full);
    banner->setGeometry(line);
    banner->show();
    slideAnimation(banner, line, full)->start(QAbstractAnimation::DeleteWhenStopped);
}

// A hidden banner returns early and the callback is not run, so whatever the callback would have
// cleared stays set. savedGeometry is read when the animation ends, so it has to outlive this
// call; a pointer to a local variable would dangle.
void AppWindow::slideOut(QWidget *banner, QRect *savedGeometry, const std::function<void()> &then)
{
    if (!banner->isVisible())
        return;
    const QRect full = banner->geometry();
    *savedGeometry = full;
    QPropertyAnimation *animation = slideAnimation(banner, full, collapsedGeometry(full));
    // The banner is hidden before its full geometry is restored, so it does not flash up again,
    // and the restored size is what the next slideIn() reads. The callback comes last because it
    // may test whether the banner is visible. With the window as context, the lambda is dropped if
    // the window is destroyed first.
    connect(animation, &QAbstractAnimation::finished, this, [banner, savedGeometry, then] {
        banner->hide();
        banner->setGeometry(*savedGeometry);
        if (then)
            then();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The show and hide methods of both banners do nothing until all three widgets are set.
bool AppWindow::hasBanners() const
{
    return updateNotificationWidget_ && expirationNotificationWidget_ && expirationTextButton_;
}

void AppWindow::showUpdateNotification(QUrl updatePageLink)
{
    if (!hasBanners())
        return;
    // Stored before the visibility test, so a notice that cannot be shown now leaves its link for
    // hideExpirationNotification() to pick up. A newer link replaces an older one.
    updateNotificationWidget_->setProperty(kUrlProperty, updatePageLink);
    // An update notice waits while either banner is up.
    if (updateNotificationWidget_->isVisible() || expirationNotificationWidget_->isVisible())
        return;
    slideIn(updateNotificationWidget_, &updateGeometry_);
}

void AppWindow::hideUpdateNotification()
{
    if (!hasBanners())
        return;
    QWidget *banner = updateNotificationWidget_;
    // The link is removed once the slide has ended, which also ends the pending state, so the
    // notice does not come back after the expiration banner closes.
    slideOut(banner, &updateGeometry_, [banner] { banner->setProperty(kUrlProperty, QVariant()); });
}

void AppWindow::showExpirationNotification()
{
    if (!hasBanners())
        return;
    expirationTextButton_->setText(tr("Your account has expired"));
    // Text and link are set before the visibility test, so a banner already on screen is refreshed
    // too. The path starts with a slash and follows the language directly, giving
    // /en/accounts/profile/.
    expirationNotificationWidget_->setProperty(
        kUrlProperty, QUrl(QStringLiteral("https://%1/en%2")
                               .arg(QCoreApplication::organizationDomain(), QStringLiteral("/accounts/profile/"))));
    if (expirationNotificationWidget_->isVisible())
        return;
    // The update notice gives way and keeps its link pending.
    if (updateNotificationWidget_->isVisible())
        slideOut(updateNotificationWidget_, &updateGeometry_, [this] { showExpirationNotification(); });
    slideIn(expirationNotificationWidget_, &expirationGeometry_);
}

void AppWindow::hideExpirationNotification()
{
    if (!hasBanners())
        return;
    QWidget *banner = expirationNotificationWidget_;
    slideOut(banner, &expirationGeometry_, [this, banner] {
        banner->setProperty(kUrlProperty, QVariant());
        // Runs after the expiration banner is hidden, so showUpdateNotification() no longer finds
        // it in the way. A removed property yields an invalid variant, whose type is not QUrl, and
        // then nothing is shown.
        const QVariant pending = updateNotificationWidget_->property(kUrlProperty);
        if (pending.userType() == QMetaType::QUrl)
            showUpdateNotification(pending.toUrl());
    });
}

// The path is appended straight to the host, so it must be empty for the start page or begin with
// a slash.
void AppWindow::openSitePage(const QString &path)
{
    if (!vpnConnectionManager_)
        return;
    QDesktopServices::openUrl(
        QUrl(QStringLiteral("https://%1").arg(vpnConnectionManager_->webServiceManager()->bestWebAnchor()) + path));
}

void AppWindow::showTellFriend()
{
    openSitePage(QString());
}

void AppWindow::showSupportSitePage()
{
    openSitePage(QStringLiteral("/support/"));
}

void AppWindow::showRegisterSitePage()
{
    openSitePage(QStringLiteral("/accounts/register/"));
}

void AppWindow::showResetPassSitePage()
{
    openSitePage(QStringLiteral("/accounts/password/reset/"));
}

void AppWindow::showUserAgreement()
{
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/license.TXT")));
}

void AppWindow::checkUpdateInfo()
{
    if (!vpnConnectionManager_)
        return;
    const QString domain = QCoreApplication::organizationDomain();
    // The application name sent is the domain without its last label: "a.b.c" gives "a.b". A
    // domain with no dot (-1) or with its last dot in front (0) leaves no name, so no request is
    // sent.
    const int dot = domain.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return;
    QMap<QString, QString> query;
    query.insert(QStringLiteral("appname"), domain.left(dot));
    WebServiceReply *reply =
        vpnConnectionManager_->webServiceManager()->get(WebServiceReplyParser::GetUpdateDownloadPageReply, query);
    connect(reply, &WebServiceReply::finished, this, &AppWindow::onUpdateInfoRequestFinished);
}

void AppWindow::onUpdateInfoRequestFinished()
{
    // sender() gives the reply only while this slot runs from its signal, so a direct call returns
    // here.
    auto *reply = qobject_cast<WebServiceReply *>(sender());
    if (!reply)
        return;
    const QNetworkReply::NetworkError error = reply->error();
    const QByteArray data = reply->replyData();
    // Error and data are copied first, and the deletion is scheduled ahead of the early returns so
    // that failed requests are freed as well. deleteLater() is needed because the reply is still
    // emitting its signal.
    reply->deleteLater();
    qDebug() << "GetUpdateDownloadPage request completed with code: " << error;
    if (error != QNetworkReply::NoError)
        return;

    bool ok = false;
    const QPair<QString, QUrl> page = WebServiceReplyParser::parseGetUpdateDownloadPage(data, &ok);
    if (!ok)
        return;
    qDebug() << "GetUpdateDownloadPage: version:" << page.first << ", url:" << page.second;
    qDebug() << "App version: " << QCoreApplication::applicationVersion();
    if (isVersionNewer(page.first, QCoreApplication::applicationVersion())) {
        qDebug() << "Detected new version:" << page.first;
        showUpdateNotification(page.second);
    }
}

// Compares part by part as numbers, from left to right: 1.10.0 is newer than 1.9.5 because 10 > 9,
// although it sorts lower as text. Equal versions and versions with a different number of parts,
// such as 1.2 and 1.2.1, count as not newer.
bool AppWindow::isVersionNewer(const QString &remote, const QString &local)
{
    const QStringList remoteParts = remote.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QStringList localParts = local.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (remoteParts.size() != localParts.size() || remoteParts.isEmpty())
        return false;
    for (int i = 0; i < remoteParts.size(); ++i) {
        bool remoteOk = false;
        bool localOk = false;
        const qulonglong remoteNumber = remoteParts.at(i).toULongLong(&remoteOk, 10);
        const qulonglong localNumber = localParts.at(i).toULongLong(&localOk, 10);
        // An empty or non-numeric part ends the comparison with false, but only if it is reached:
        // 2.x against 1.0 is already decided by the first part.
        if (!remoteOk || !localOk)
            return false;
        if (localNumber < remoteNumber)
            return true;
        if (localNumber > remoteNumber)
            return false;
    }
    return false;
}

// True means that connecting may go on. A signed-in account passes before the selection is looked
// at, so true does not promise a selected server. For an anonymous user a missing selection gives
// false without a message.
bool AppWindow::checkServerAndShowWarn()
{
    if (!vpnConnectionManager_)
        return false;
    // A signed-in account may use every server and both engines.
    if (vpnConnectionManager_->authManager()->containsAuthData())
        return true;

    ServerListModel *model = vpnConnectionManager_->serverListModel();
    const QModelIndex index = model->selectedServerNameIndex();
    if (!index.isValid())
        return false;
    if (model->indexIsPrivate(index)) {
        QMessageBox::warning(this, tr("Server Disabled"),
                             tr("Selected server is disabled for anonymous user. Please login to your account."),
                             QMessageBox::Ok);
        return false;
    }
    if (vpnConnectionManager_->connectionType() == VeltoTypes::ProxyConnectionType) {
        QMessageBox::warning(
            this, tr("Proxy Connections Disabled"),
            tr("Shadow Socks connection is disabled for anonymous user. Please login to your account."),
            QMessageBox::Ok);
        return false;
    }
    return true;
}

bool AppWindow::askUserReconnectAfterLogin(QWidget *parent)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(tr("Authentication complete"));
    box.setText(tr("You will need to reconnect for account changes to take effect."));
    QPushButton *restart = box.addButton(tr("Restart Connection"), QMessageBox::YesRole);
    box.addButton(tr("Stay Connected"), QMessageBox::NoRole);
    box.exec();
    // Anything but a click on the restart button, including closing the box, counts as staying
    // connected.
    return box.clickedButton() == restart;
}

// Runs on sign-in and on sign-out. The lock marks and the server display are updated in any state,
// while the rest matters only to a connection that is active or being set up.
void AppWindow::processAuth()
{
    if (!vpnConnectionManager_)
        return;
    AuthManager *auth = vpnConnectionManager_->authManager();
    const bool signedIn = auth->containsAuthData();
    vpnConnectionManager_->serverListModel()->setShowLock(!signedIn);
    showSelectedServer();

    const VeltoTypes::VeltoConnectionState state = vpnConnectionManager_->state();
    if (state == VeltoTypes::DisconnectedConnectionState || state == VeltoTypes::NetScanningConnectionState)
        return;
    qDebug() << "Auth data wase changed with active connection.";
    // Compares how the connection was made with the account state now. Connected anonymously
    // (false) and then signed in (true) differ, so it goes on; new data for an account that was
    // already signed in gives true on both sides and leaves the connection alone.
    if (vpnConnectionManager_->authenticatedConnection() == signedIn) {
        qDebug() << "Same auth data...";
        return;
    }
    // A connection still being set up is dropped without asking, as there is no working session to
    // lose yet.
    if (state != VeltoTypes::ConnectedConnectionState) {
        qDebug() << "Abort not established connection...";
        vpnConnectionManager_->abortVpnConnection();
        return;
    }
    if (signedIn) {
        hideExpirationNotification();
        const QDate paidUntil = auth->endPaidDate();
        // An invalid date counts as expired. The last paid day itself still counts as paid,
        // because the test is for a date after it.
        if (!paidUntil.isValid() || QDate::currentDate() > paidUntil)
            showExpirationNotification();
        const bool restart = askUserReconnectAfterLogin(this);
        qDebug() << "Asked user what to do (user clicked log in). Restart connection " << restart;
        if (restart)
            vpnConnectionManager_->restartVpnConnetion();
        return;
    }
    qDebug() << "Stop established connection - user clicked log out";
    vpnConnectionManager_->stopVpnConnetion();
}

void AppWindow::showAdvancedSettingsDialog()
{
    auto *dialog = new AdvancedSettingsDialog(this);
    // The window's style sheet reaches the dialog only after a fresh polish.
    style()->unpolish(dialog);
    style()->polish(dialog);

    if (dialog->exec() == QDialog::Accepted && vpnConnectionManager_) {
        const VeltoSettings::OpenVpnConnectionType type = dialog->ovpnConnectionType();
        // The manager defers the switch while a connection is active.
        vpnConnectionManager_->setConnectionType(type == VeltoSettings::ShadowSocksConfigConnection
                                                     ? VeltoTypes::ProxyConnectionType
                                                     : VeltoTypes::VpnConnectionType);
        VeltoSettings::ovpnConnectionType_ = type;

        VeltoSettings::setCommonOvpnConfig(dialog->commonOpenVpnConfig());
        VeltoSettings::setCustomOvpnConfig(dialog->customOpenVpnConfig());
        VeltoSettings::setSshOvpnConfig(dialog->sshOpenVpnConfig());

        VeltoSettings::bThrottlingProtection_ = dialog->isThrottlingProtectionEnabled();
        VeltoSettings::murkProto_ = dialog->selectedMurkProto();
        VeltoSettings::bMurkFragment_ = dialog->isMurkFragment();
        VeltoSettings::bMurkHopIpOnly_ = dialog->isMurkIpHopOnly();
        VeltoSettings::murkRequestPacketSize_ = dialog->murkRequestPacketSize();
        VeltoSettings::shadowSocksLocalProxyPort_ = dialog->shadowSocksLocalProxyPort();
        VeltoSettings::shadowSocksProxyType_ = dialog->shadowSocksProxyType();
        VeltoSettings::shadowSocksAutomaticallyConfigureBrowsers_ = dialog->shadowSocksAutoConfBrowaser();

        // Must be worked out before the two flags below are overwritten, or the comparison would
        // find no difference.
        const bool firewallChanged = dialog->isIPv6LeakProtectionEnabled() != VeltoSettings::bIPv6LeakProtection_
                                     || dialog->isVPNKillSwitchEnabled() != VeltoSettings::bVPNKillSwitch_;
        VeltoSettings::bIPv6LeakProtection_ = dialog->isIPv6LeakProtectionEnabled();
        VeltoSettings::bVPNKillSwitch_ = dialog->isVPNKillSwitchEnabled();

        // Emitted after the fields above are assigned, so that a directly connected receiver sees
        // the new values.
        emit needSaveSettings();

        // The firewall is reconfigured before the restart, so the new connection comes up under
        // the new rules. Toggling the kill switch while connected therefore restarts without
        // asking, whereas other changes leave the restart to the user.
        if (firewallChanged)
            vpnConnectionManager_->reconfigureKillSwitch();
        const VeltoTypes::VeltoConnectionState state = vpnConnectionManager_->state();
        if (state != VeltoTypes::DisconnectedConnectionState && state != VeltoTypes::NetScanningConnectionState) {
            if (firewallChanged)
                vpnConnectionManager_->restartVpnConnetion();
            else
                QMessageBox::information(this, tr("Connection settings changed"),
                                         tr("Restart your active VPN connection to apply changes."), QMessageBox::Ok);
        }
    }
    // Reached on rejection as well. The getters above read from the dialog, so it has to live
    // until here.
    dialog->deleteLater();
}

} // namespace QVelto
