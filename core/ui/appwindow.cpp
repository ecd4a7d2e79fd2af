#include "ui/appwindow.h"

#include "shell/veltotrayicon.h"

#include <QCloseEvent>

namespace QVelto {

AppWindow::AppWindow(QWidget *parent)
    : QMainWindow(parent)
{
}

AppWindow::~AppWindow() = default;

void AppWindow::setupUi(VpnConnectionManager *manager)
{
    vpnConnectionManager_ = manager;
}

void AppWindow::releaseUi()
{
}

void AppWindow::setTrayIcon(VeltoTrayIcon *trayIcon)
{
    trayIcon_ = trayIcon;
    connect(trayIcon_, &VeltoTrayIcon::showPressed, this,
            qOverload<>(&AppWindow::onVeltoTrayIconActivated));
    connect(trayIcon_, &QSystemTrayIcon::activated, this,
            qOverload<QSystemTrayIcon::ActivationReason>(&AppWindow::onVeltoTrayIconActivated));
}

void AppWindow::correctUnhide()
{
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void AppWindow::closeEvent(QCloseEvent *event)
{
    // Closing the window hides it to the tray; Exit in the tray menu ends the program.
    if (trayIcon_ && trayIcon_->isVisible()) {
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void AppWindow::onVeltoTrayIconActivated()
{
    correctUnhide();
}

void AppWindow::onVeltoTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        correctUnhide();
}

} // namespace QVelto
