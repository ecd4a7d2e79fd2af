/*
 * Takes the client from process start to exit. The constructor sets the names, the tray icon and
 * the data folder; execVelto() then takes the mutex, loads the settings, installs the translators,
 * opens the log, and checks TLS and the system service before runServices() builds the services
 * and runs the event loop. Each step relies on the ones before it, and teardown runs in a fixed
 * order after the loop. The flag settingsLoaded_ records that loaded settings still await their
 * closing save.
 */
#include "shell/veltoapplication.h"

#include "shell/globalinstancemutex.h"
#include "shell/startupoverrides.h"
#include "shell/veltotrayicon.h"
#include "engine/vpnconnectionmanager.h"
#include "proxy/veltoproxy.h"
#include "servers/serverlistmodel.h"
#include "ui/appwindow.h"
#include "servers/serverlistdb.h"
#include "web/webservicemanager.h"
#include "veltobuildconfig.h"

#include <qicmppingreply.h>

#include <servicecontroller.h>
#include <syslogger.h>

#include <QAbstractSocket>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLocale>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>

namespace QVelto {

namespace {
// SingleApplication mode flags the client runs with: per user, secondary notification,
// the version and the program path left out of the instance key.
constexpr int kSingleApplicationModes = 0x1e;
constexpr int kSingleApplicationTimeoutMs = 100;

QString withNativeSeparators(const QString &folder)
{
    // On Windows C:/Data/app becomes C:\Data\app; where the separator is a slash the text stays as
    // it is.
    QString out = folder;
    out.replace(QLatin1Char('/'), QDir::separator());
    return out;
}

// Loads a catalogue named prefix + locale from folder; installs it only when it loaded.
void loadAndInstallTranslator(QTranslator &translator, const QString &prefix, const QString &folder)
{
    // QTranslator::load() also tries shorter names: for the locale de_DE and the prefix velto_ it
    // looks for velto_de_DE first and then for velto_de.
    if (translator.load(prefix + QLocale().name(), folder))
        QCoreApplication::installTranslator(&translator);
}
} // namespace

VeltoApplication::VeltoApplication(int &argc, char **argv, const QString &organizationName,
                                   const QString &organizationDomain, const QString &applicationName,
                                   const QString &applicationVersion, const QString &applicationId)
    : SingleApplication(argc, argv, false, SingleApplication::Options(kSingleApplicationModes),
                        kSingleApplicationTimeoutMs)
    , applicationId_(applicationId)
{
    if (isSecondary())
        primary_ = false;
    connect(this, &SingleApplication::instanceStarted, this, &VeltoApplication::processSecondInstance);

    // Queued connections copy their arguments by meta type, so these types must be registered
    // before such a signal carries them.
    qRegisterMetaType<QAbstractSocket::SocketState>();
    qRegisterMetaType<QAbstractSocket::SocketError>();
    qRegisterMetaType<QIcmpPingCompletedArgs>();

    // The names come before dataFolder() is called, because QStandardPaths builds the application
    // data path from the organization and application names.
    QCoreApplication::setOrganizationName(organizationName);
    QCoreApplication::setOrganizationDomain(organizationDomain);
    QCoreApplication::setApplicationName(applicationName);
    QCoreApplication::setApplicationVersion(applicationVersion);

    trayIcon_ = new VeltoTrayIcon(QIcon(QStringLiteral(":/appres/img/icon_red.ico")), applicationName, this);

    // The data folder holds the log and the server database with its keys: owner only.
    const QString folder = dataFolder();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    connect(this, &QCoreApplication::aboutToQuit, this, &VeltoApplication::saveSettings);
}

VeltoApplication::~VeltoApplication()
{
    // Covers a run that loaded the settings but never entered the main event loop, such as a
    // failed start-up check. After a normal quit saveSettings() has already run and cleared the
    // flag.
    if (settingsLoaded_)
        saveSettings();
}

QString VeltoApplication::dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation);
}

QString VeltoApplication::serverListDbFilePath() const
{
    return withNativeSeparators(dataFolder()) + QDir::separator() + QStringLiteral("server_data.sqlite");
}

QString VeltoApplication::logFilePath() const
{
    return withNativeSeparators(dataFolder()) + QDir::separator() + QCoreApplication::applicationName()
           + QStringLiteral(".log");
}

QString VeltoApplication::ovpnSupervisorServiceName() const
{
    return QStringLiteral("veltovpnserv");
}

QString VeltoApplication::ovpnSupervisorServiceFilePath() const
{
    const QString overridden = StartupOverrides::serviceExecutable();
    if (!overridden.isEmpty())
        return overridden;
    // Without an override the service program is expected beside this executable, named after the
    // service: veltovpnserv.exe.
    return QCoreApplication::applicationDirPath() + QDir::separator() + ovpnSupervisorServiceName()
           + QStringLiteral(".exe");
}

QString VeltoApplication::crashReportsPath() const
{
    return dataFolder();
}

void VeltoApplication::uninstallService()
{
    QSvcCtl::ServiceController controller(ovpnSupervisorServiceName());
    // Stop first: Windows keeps a deleted service registered until it has stopped. Removal is
    // tried whatever the stop returned.
    if (controller.isRunning())
        controller.stop();
    controller.uninstall();
}

int VeltoApplication::showVeltoErrorMessageDlg(const QString &text, QMessageBox::Icon icon)
{
    // The box has no parent, so it also works before a window is shown. exec() blocks and returns
    // the code of the pressed button.
    QMessageBox box;
    box.setWindowIcon(QIcon(QStringLiteral(":/appres/img/icon_blue.ico")));
    box.setWindowTitle(QCoreApplication::applicationName());
    box.setIcon(icon);
    box.setText(text);
    return box.exec();
}

int VeltoApplication::failStartup(const QString &text)
{
    // Logged before the box opens, because the box blocks until the user closes it.
    qWarning().noquote() << "VeltoApplication::execVelto() - start-up failed:" << text;
    showVeltoErrorMessageDlg(text, QMessageBox::Critical);
    // The box's button code (Ok is 1024) would read as success once cut to an exit status.
    return 1;
}

int VeltoApplication::execVelto(AppWindow *window)
{
    QGuiApplication::setDesktopSettingsAware(false);
    // A secondary copy ends with 0 here, before it touches the mutex or the settings.
    if (!primary_)
        return 0;

    // Held for the whole run, including the message boxes of failed checks, and released only
    // after runServices() has taken the services down.
    GlobalInstanceMutex instanceMutex;
    if (!instanceMutex.tryAcquire())
        return failStartup(QObject::tr("%1 already running.").arg(QCoreApplication::applicationName()));

    // saveSettings() clears the flag, so a later call would load the settings afresh, while a
    // pending set is not overwritten.
    if (!settingsLoaded_) {
        settings_.load();
        settingsLoaded_ = true;
    }

    // Both translators are locals that must outlive the event loop, which runs inside this method.
    // Qt asks the last installed one first, so the program's catalogue takes precedence over the
    // core one.
    QTranslator coreTranslator;
    loadAndInstallTranslator(coreTranslator, QStringLiteral("velto_"), QStringLiteral(":/veltocoreres/translations"));
    QTranslator programTranslator;
    loadAndInstallTranslator(programTranslator, QStringLiteral("veltopro_"), QStringLiteral(":/appres/trans"));
    QGuiApplication::setLayoutDirection(QLocale().textDirection());

    initLogger();

    int result = 0;
    // An empty version string means that Qt could not load a TLS library. This is tested before
    // the service check, so a run that cannot continue installs no service.
    const QString sslVersion =
        StartupOverrides::simulateMissingOpenSsl() ? QString() : QSslSocket::sslLibraryVersionString();
    if (sslVersion.isEmpty()) {
        result = failStartup(QObject::tr("Failed to load OpenSSL."));
    } else {
        qInfo().noquote() << "OpenSSL version: " + sslVersion;
        if (!checkVeltoSysService()) {
            result = failStartup(QObject::tr("Failed to configure system service."));
        } else {
            result = runServices(window);
        }
    }

    QCoreApplication::removeTranslator(&programTranslator);
    QCoreApplication::removeTranslator(&coreTranslator);
    instanceMutex.release();
    return result;
}

int VeltoApplication::runServices(AppWindow *window)
{
    // The manager starts scanning for a working anchor at once.
    auto *webServiceManager = new WebServiceManager();
    // The database is given the web service manager, which is therefore created first and deleted
    // last.
    ServerListDb *serverListDb = openServerListDb(webServiceManager);
    if (!serverListDb) {
        delete webServiceManager;
        return failStartup(QObject::tr("Failed to create server list data base."));
    }
    // The service listens on a loopback TCP port (a build setting, "8316" by default); the
    // manager takes the database as its child.
    vpnConnectionManager_ = new VpnConnectionManager(webServiceManager, serverListDb,
                                                     QStringLiteral(VELTO_SERVICE_PORT_TEXT));

    initTrayIcon();
    window->setTrayIcon(trayIcon_);
    window->setupUi(vpnConnectionManager_);
    window->setLayoutDirection(QLocale().textDirection());
    window->show();
    // From here until the loop ends processSecondInstance() can bring the window forward; at other
    // times window_ is null and it does nothing.
    window_ = window;
    connect(window, &AppWindow::needSaveSettings, this, &VeltoApplication::forceSaveSettings);

    qDebug() << "VeltoApplication::execVelto() - window shown, event loop started.";
    const int result = QApplication::exec();

    // The settings were already saved when the loop ended, through aboutToQuit. The UI is released
    // while the connection manager it was set up with still exists.
    disconnect(window, &AppWindow::needSaveSettings, this, &VeltoApplication::forceSaveSettings);
    window_ = nullptr;
    window->releaseUi();

    // Pending model changes (the selection, round-trip times) reach the database.
    vpnConnectionManager_->serverListModel()->submitAll();
    // Browser proxies are withdrawn only for a proxy connection that is neither disconnected nor
    // scanning; an OpenVPN session leaves the browsers alone. The state has to be read before the
    // manager is deleted.
    if (vpnConnectionManager_->connectionType() == VeltoTypes::ProxyConnectionType) {
        const VeltoTypes::VeltoConnectionState state = vpnConnectionManager_->state();
        if (state != VeltoTypes::DisconnectedConnectionState && state != VeltoTypes::NetScanningConnectionState)
            VeltoProxy::unsetProxyForAllBrowsers(false);
    }
    // Deletes the database, the model, the service link and both engines with it.
    delete vpnConnectionManager_;
    vpnConnectionManager_ = nullptr;
    delete webServiceManager;
    return result;
}

// Returns an initialised database, or null after at most two attempts. A file that was there but
// fails to initialise is deleted and built anew, losing its contents; when there was no file, a
// second attempt would only repeat the first.
ServerListDb *VeltoApplication::openServerListDb(WebServiceManager *webServiceManager)
{
    const QString path = serverListDbFilePath();
    // Asked before init(), since SQLite can create the file on opening and the answer would then
    // always be yes.
    const bool existed = QFile::exists(path);
    auto *db = new ServerListDb(path, webServiceManager);
    if (db->init())
        return db;
    delete db;
    if (!existed)
        return nullptr;

    qWarning().noquote() << "Probably db in file " + path + " is corrupted. Recreating";
    // The failed object is deleted before this point, because Windows does not remove a file that
    // is still open.
    QFile::remove(path);
    db = new ServerListDb(path, webServiceManager);
    if (db->init())
        return db;
    delete db;
    qWarning().noquote() << "Failed to recreate server list db in " + path;
    return nullptr;
}

void VeltoApplication::initLogger()
{
    QSvcCtl::SysLogger::init(logFilePath());
}

void VeltoApplication::initTrayIcon()
{
    connect(trayIcon_, &VeltoTrayIcon::quitPressed, this, &VeltoApplication::processQuit);
    trayIcon_->setVisible(true);
}

// Gives true only when the service was seen running. A missing service is installed and looked up
// again, then started if it is still down.
bool VeltoApplication::checkVeltoSysService()
{
    QSvcCtl::ServiceController controller(ovpnSupervisorServiceName());
    if (controller.isRunning())
        return true;
    if (!controller.isInstalled()) {
        if (!QSvcCtl::ServiceController::install(ovpnSupervisorServiceFilePath()) || !controller.isInstalled())
            return false;
    }
    if (controller.isRunning())
        return true;
    return controller.start() && controller.isRunning();
}

void VeltoApplication::forceSaveSettings()
{
    qDebug() << "VeltoApplication::forceSaveSettings() - save settings.";
    // A save in mid-run leaves settingsLoaded_ set, so changes made afterwards are still written
    // at exit.
    settings_.save();
}

void VeltoApplication::saveSettings()
{
    qDebug() << "VeltoApplication::saveSettings() - save settings.";
    settings_.save();
    // Marks the closing save as done, so the destructor does not write a second time.
    settingsLoaded_ = false;
}

void VeltoApplication::processQuit()
{
    // Makes exec() in runServices() return, which starts the save and the teardown.
    QCoreApplication::quit();
}

void VeltoApplication::processSecondInstance()
{
    if (!window_)
        return;
    qDebug() << "VeltoApplication::processSecondInstance() - another copy was started.";
    window_->hide();
    // The window is the timer's context object, so the call is dropped if the window is destroyed
    // within the 500 ms.
    QTimer::singleShot(500, window_, &AppWindow::correctUnhide);
}

} // namespace QVelto
