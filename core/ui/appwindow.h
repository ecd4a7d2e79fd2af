#pragma once

#include "qvelto_global.h"

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSystemTrayIcon>
#include <QUrl>

#include <functional>

class QAbstractButton;

namespace QVelto {

class VeltoTrayIcon;
class VpnConnectionManager;

// The base of the program's main window. The application object drives every window
// through its virtual operations; the branded window supplies the widgets (the banner
// members below, written in its setupUi) and the display of the selected server.
//
// It reacts to account changes (lock display, reconnect prompt, expiration banner), slides
// the update and expiration banners in and out, checks for updates, opens the service's web
// pages, checks the account before a connect, runs the advanced settings dialog, hides to
// the tray on close and lets the frameless window be dragged by its move frame.
class QVELTO_EXPORT AppWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit AppWindow(QWidget *parent = nullptr);
    ~AppWindow() override;

    // Installs this window as the event filter of the widget by which it is dragged.
    void setMoveFrameWidget(QWidget *widget);
    // The account checks before a connect; false (after a warning box where one applies)
    // when the connection must not start.
    bool checkServerAndShowWarn();
    // Asks whether to restart the running connection after a sign-in; true for a restart.
    bool askUserReconnectAfterLogin(QWidget *parent);

    bool eventFilter(QObject *watched, QEvent *event) override;

    // Whether the version "remote" is newer than "local": both dotted lists of decimal numbers
    // with the same number of parts.
    static bool isVersionNewer(const QString &remote, const QString &local);

public slots:
    virtual void setupUi(QVelto::VpnConnectionManager *manager);
    virtual void releaseUi();
    virtual void setTrayIcon(QVelto::VeltoTrayIcon *trayIcon);
    virtual void showServerLocation(const QString &countryCode, const QString &serverName) = 0;

    void showSelectedServer();
    void showUpdateNotification(QUrl updatePageLink = QUrl());
    void hideUpdateNotification();
    void showExpirationNotification();
    void hideExpirationNotification();
    void showUserAgreement();
    void showTellFriend();
    void showSupportSitePage();
    void showRegisterSitePage();
    void showResetPassSitePage();
    // Un-minimises, shows, raises and activates the window.
    void correctUnhide();

signals:
    void needSaveSettings();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showAdvancedSettingsDialog();

protected slots:
    void checkUpdateInfo();
    void onUpdateInfoRequestFinished();

private slots:
    void onVeltoTrayIconActivated(QSystemTrayIcon::ActivationReason reason = QSystemTrayIcon::Trigger);
    void processAuth();

protected:
    VeltoTrayIcon *trayIcon_ = nullptr;
    VpnConnectionManager *vpnConnectionManager_ = nullptr;

private:
    // Slides a banner in from the one-pixel line at its bottom edge to its full geometry.
    void slideIn(QWidget *banner, QRect *savedGeometry);
    // Slides a visible banner out to that line; on the end hides it, restores its geometry
    // and runs then(). A hidden banner is left alone and then() does not run.
    void slideOut(QWidget *banner, QRect *savedGeometry, const std::function<void()> &then);
    void openSitePage(const QString &path);
    // The banner slots do nothing in a window that has not set its banners.
    bool hasBanners() const;

    QWidget *moveFrame_ = nullptr;
    QPoint pressPosition_;
    bool dragging_ = false;

protected:
    QWidget *updateNotificationWidget_ = nullptr;
    QWidget *expirationNotificationWidget_ = nullptr;
    QAbstractButton *expirationTextButton_ = nullptr;

private:
    QRect updateGeometry_;
    QRect expirationGeometry_;
};

} // namespace QVelto
