/*
 * Builds the tray icon's two-entry menu and passes its clicks on as showPressed and quitPressed;
 * acting on them is left to the connected objects.
 */
#include "shell/veltotrayicon.h"

#include <QAction>
#include <QMenu>

namespace QVelto {

VeltoTrayIcon::VeltoTrayIcon(const QIcon &icon, const QString &applicationName, QObject *parent)
    : QSystemTrayIcon(icon, parent)
    , menu_(new QMenu)
{
    auto *openAction = new QAction(tr("Open %1").arg(applicationName), this);
    auto *exitAction = new QAction(tr("Exit"), this);
    connect(openAction, &QAction::triggered, this, &VeltoTrayIcon::showPressed);
    connect(exitAction, &QAction::triggered, this, &VeltoTrayIcon::quitPressed);
    menu_->addAction(openAction);
    menu_->addSeparator();
    menu_->addAction(exitAction);
    // setContextMenu() does not take ownership, so the parentless menu remains the destructor's
    // job.
    setContextMenu(menu_);
}

VeltoTrayIcon::~VeltoTrayIcon()
{
    menu_->deleteLater();
}

void VeltoTrayIcon::showVeltoMessage(const QString &title, const QString &text,
                                     QSystemTrayIcon::MessageIcon icon, int msecs)
{
    showMessage(title, text, icon, msecs);
}

} // namespace QVelto
