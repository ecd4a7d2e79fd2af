#pragma once

#include "qvelto_global.h"

#include <QSystemTrayIcon>

class QMenu;

namespace QVelto {

// The client's icon in the system tray, with a menu of two entries: Open and Exit.
class QVELTO_EXPORT VeltoTrayIcon : public QSystemTrayIcon
{
    Q_OBJECT

public:
    VeltoTrayIcon(const QIcon &icon, const QString &applicationName, QObject *parent);
    ~VeltoTrayIcon() override;

    void showVeltoMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon,
                          int msecs);

signals:
    void showPressed();
    void quitPressed();

private:
    QMenu *menu_ = nullptr;
};

} // namespace QVelto
