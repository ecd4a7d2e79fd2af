#pragma once

#include "qsvcctl_global.h"

#include <QString>
#include <QStringList>

namespace QSvcCtl {

// Installs, starts, stops and queries a background service. A service is registered by a
// record (its executable and arguments) in the service folder and runs as a detached
// process whose pid the controller keeps beside the record. It counts as running only while
// that process lives and runs the registered executable, so a stale pid file, or a pid that
// the system has given to another program since, never reads as running and is never sent
// a signal.
//
// The service folder is /var/lib/kivo/services for root and a folder under the user's data
// folder otherwise (build settings); VELTO_SERVICE_ROOT or setServiceRoot() move it.
class QSVCCTL_EXPORT ServiceController
{
public:
    explicit ServiceController(const QString &name);

    QString name() const { return m_name; }
    bool isInstalled() const;
    bool isRunning() const;
    // The registered executable, empty when the service is not installed.
    QString executablePath() const;
    QStringList arguments() const;
    // The pid of the running service process, 0 when it does not run.
    qint64 processId() const;

    // Registers the service named after the executable's file name without ".exe". A path
    // ending in ".exe" stands for the file without it when that one exists. Fails when the
    // file is missing, is not an executable regular file or can be changed by other users,
    // or when a service of that name is registered with another executable or arguments.
    static bool install(const QString &executablePath);
    static bool install(const QString &executablePath, const QStringList &arguments);

    // Starts the registered executable (working directory: its folder; output: the
    // service's log file beside the record). True once the process runs and is still alive
    // after a short settling time; true at once when it runs already.
    bool start();
    // SIGTERM, then SIGKILL when it has not ended within the stop time-out. True when the
    // service does not run afterwards (also when it did not run).
    bool stop();
    // Stops the service and removes its registration; false when it was not installed.
    bool uninstall();

    static QString serviceRoot();
    // Tests move the service folder; an empty path returns to the default.
    static void setServiceRoot(const QString &dir);
    // How long stop() waits after SIGTERM (default 5000 ms).
    static void setStopTimeout(int ms);

private:
    QString m_name;
};

} // namespace QSvcCtl
