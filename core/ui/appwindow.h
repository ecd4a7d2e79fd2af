#pragma once

#include "qvelto_global.h"

#include <QMainWindow>
#include <QSystemTrayIcon>

namespace QVelto {

class VeltoTrayIcon;
class VpnConnectionManager;

// The base of the program's main window. The application object drives every window
// through these operations; the branded window supplies the widgets.
class QVELTO_EXPORT AppWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit AppWindow(QWidget *parent = nullptr);
    ~AppWindow() override;

public slots:
    virtual void setupUi(QVelto::VpnConnectionManager *manager);
    virtual void releaseUi();
    virtual void setTrayIcon(QVelto::VeltoTrayIcon *trayIcon);
    virtual void showServerLocation(const QString &countryCode, const QString &serverName) = 0;

    // Un-minimises, raises and activates the window.
    void correctUnhide();

signals:
    void needSaveSettings();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onVeltoTrayIconActivated();
    void onVeltoTrayIconActivated(QSystemTrayIcon::ActivationReason reason);

protected:
    VeltoTrayIcon *trayIcon_ = nullptr;
    VpnConnectionManager *vpnConnectionManager_ = nullptr;
};

} // namespace QVelto
