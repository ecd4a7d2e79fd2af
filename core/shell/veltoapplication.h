#pragma once

#include "qvelto_global.h"
#include "settings/veltosettings.h"

#include <singleapplication.h>

#include <QMessageBox>
#include <QPointer>

namespace QVelto {

class AppWindow;
class VeltoTrayIcon;
class VpnConnectionManager;
class WebServiceManager;
class ServerListDb;

// The process-wide application object: owns the single-instance guard, the settings load
// and save, the translators, the log, the start-up checks, the services and the teardown.
class QVELTO_EXPORT VeltoApplication : public SingleApplication
{
    Q_OBJECT

public:
    VeltoApplication(int &argc, char **argv, const QString &organizationName,
                     const QString &organizationDomain, const QString &applicationName,
                     const QString &applicationVersion, const QString &applicationId);
    ~VeltoApplication() override;

    // Runs the whole system for the window and returns the exit code.
    int execVelto(AppWindow *window);

    static int showVeltoErrorMessageDlg(const QString &text, QMessageBox::Icon icon);

    QString serverListDbFilePath() const;
    QString ovpnSupervisorServiceName() const;
    QString ovpnSupervisorServiceFilePath() const;
    QString crashReportsPath() const;
    QString logFilePath() const;
    void uninstallService();

public slots:
    void forceSaveSettings();

private slots:
    void saveSettings();
    void processQuit();
    void processSecondInstance();

private:
    bool checkVeltoSysService();
    // Builds the services, sets up and shows the window, runs the event loop and tears
    // the services down again; returns the event loop's exit code.
    int runServices(AppWindow *window);
    ServerListDb *openServerListDb(WebServiceManager *webServiceManager);
    void initLogger();
    void initTrayIcon();
    // Shows the start-up failure box and gives the exit status of the failed run.
    int failStartup(const QString &text);
    static QString dataFolder();

    QString applicationId_;
    VpnConnectionManager *vpnConnectionManager_ = nullptr;
    VeltoSettings settings_;
    VeltoTrayIcon *trayIcon_ = nullptr;
    AppWindow *window_ = nullptr;
    bool primary_ = true;
    bool settingsLoaded_ = false;
};

} // namespace QVelto
