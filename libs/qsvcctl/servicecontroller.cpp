/*
 * Runs services as detached processes, with the files of ServiceStore as the memory between calls.
 * Queries load the record afresh and check the stored pid against the live process, so a
 * controller holds nothing but a name. install() writes the record that start() needs, start()
 * writes the pid that stop() and the queries rely on, and uninstall() stops the process before it
 * drops the record. start() and stop() block the calling thread while they poll.
 */
#include "servicecontroller.h"

#include "servicerecord.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <csignal>
#include <sys/stat.h>

namespace QSvcCtl {

namespace {

// Shared by all controllers, and atomic because setStopTimeout() may run in another thread than
// stop().
std::atomic<int> g_stopTimeoutMs{5000};
constexpr int kKillWaitMs = 3000;
constexpr int kStartSettleMs = 300;
constexpr int kPollMs = 10;

// Waits until the process is gone; false when it still lives at the deadline.
bool waitForExit(qint64 pid, int ms)
{
    // The process is checked before the deadline, so even a time of 0 gives it one look.
    QDeadlineTimer deadline(ms);
    while (ServiceStore::processAlive(pid)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kPollMs);
    }
    return true;
}

// The file that install() registers for a given path, empty when there is none.
QString resolveExecutable(const QString &path)
{
    if (path.isEmpty())
        return QString();
    QString candidate = path;
    if (path.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
        const QString bare = path.left(path.size() - 4);
        // "/opt/a/svc.exe" becomes "/opt/a/svc" when that file exists; otherwise the path stays as
        // given.
        if (QFileInfo(bare).isFile())
            candidate = bare;
    }
    const QFileInfo info(candidate);
    if (!info.isFile() || !info.isExecutable())
        return QString();
    // Links are resolved because processRuns() compares against the path that /proc reports, which
    // has none.
    const QString canonical = info.canonicalFilePath();
    struct stat st {};
    if (canonical.isEmpty() || ::stat(QFile::encodeName(canonical).constData(), &st) != 0)
        return QString();
    // Refuses a file that its group or others may write: 0775 & 0022 leaves 0020, while 0755
    // passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QString();
    return canonical;
}

// The service's name from its executable: the file name without ".exe".
QString serviceNameFor(const QString &originalPath)
{
    // Uses the path as the caller gave it, not the resolved one: a link "worker" to "worker-2"
    // registers the service "worker".
    QString name = QFileInfo(originalPath).fileName();
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name.chop(4);
    return name;
}

} // namespace

ServiceController::ServiceController(const QString &name)
    : m_name(name)
{
}

bool ServiceController::isInstalled() const
{
    return ServiceStore::load(m_name).has_value();
}

QString ServiceController::executablePath() const
{
    const auto record = ServiceStore::load(m_name);
    return record ? record->executable : QString();
}

QStringList ServiceController::arguments() const
{
    const auto record = ServiceStore::load(m_name);
    return record ? record->arguments : QStringList();
}

qint64 ServiceController::processId() const
{
    const auto record = ServiceStore::load(m_name);
    if (!record)
        return 0;
    const qint64 pid = ServiceStore::readPid(m_name);
    return ServiceStore::processRuns(pid, record->executable) ? pid : 0;
}

bool ServiceController::isRunning() const
{
    return processId() != 0;
}

bool ServiceController::install(const QString &executablePath)
{
    return install(executablePath, QStringList());
}

bool ServiceController::install(const QString &executablePath, const QStringList &arguments)
{
    const QString executable = resolveExecutable(executablePath);
    if (executable.isEmpty())
        return false;
    ServiceRecord record{serviceNameFor(executablePath), executable, arguments};
    if (!ServiceStore::isValidName(record.name))
        return false;
    // Installing the same service again succeeds without writing. A different executable or
    // argument list is refused, so a change needs uninstall() first.
    if (const auto existing = ServiceStore::load(record.name))
        return *existing == record;
    return ServiceStore::save(record);
}

bool ServiceController::start()
{
    const auto record = ServiceStore::load(m_name);
    if (!record)
        return false;
    if (isRunning())
        return true;
    // Nothing runs under this name now, so a pid file still present is stale; a failure below then
    // leaves none behind.
    ServiceStore::removePid(m_name);
    const QFileInfo exe(record->executable);
    if (!exe.isFile() || !exe.isExecutable())
        return false;

    // The log file is made here, private, before the service writes to it.
    const QString logPath = ServiceStore::logPath(m_name);
    {
        QFile log(logPath);
        if (log.open(QIODevice::Append))
            log.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    QProcess process;
    process.setProgram(record->executable);
    process.setArguments(record->arguments);
    process.setWorkingDirectory(exe.absolutePath());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(logPath, QIODevice::Append);
    process.setStandardErrorFile(logPath, QIODevice::Append);
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 1)
        return false;
    // Without a pid file no later call could find the process, so it is ended at once.
    if (!ServiceStore::writePid(m_name, pid)) {
        ::kill(pid_t(pid), SIGKILL);
        return false;
    }

    // A service that fails on its way up ends within moments; one that is still alive
    // after the settling time has started.
    if (waitForExit(pid, kStartSettleMs)) {
        ServiceStore::removePid(m_name);
        return false;
    }
    return isRunning();
}

bool ServiceController::stop()
{
    const qint64 pid = processId();
    // 0 also covers a pid that now belongs to another program: its file is removed and no signal
    // is sent.
    if (pid == 0) {
        ServiceStore::removePid(m_name);
        return true;
    }
    ::kill(pid_t(pid), SIGTERM);
    if (!waitForExit(pid, g_stopTimeoutMs.load())) {
        ::kill(pid_t(pid), SIGKILL);
        // On failure the pid file stays, so a later stop() can try again. With the default
        // time-out the two waits add up to about 8 seconds.
        if (!waitForExit(pid, kKillWaitMs))
            return false;
    }
    ServiceStore::removePid(m_name);
    return true;
}

bool ServiceController::uninstall()
{
    if (!isInstalled())
        return false;
    // The record must outlive a process that would not stop: without it processId() gives 0 and
    // the process could no longer be reached.
    if (!stop())
        return false;
    return ServiceStore::remove(m_name);
}

QString ServiceController::serviceRoot()
{
    return ServiceStore::root();
}

void ServiceController::setServiceRoot(const QString &dir)
{
    ServiceStore::setRootOverride(dir);
}

void ServiceController::setStopTimeout(int ms)
{
    // A negative time becomes 0, since QDeadlineTimer takes -1 as no deadline at all. With 0,
    // SIGKILL follows unless the process is already gone at the first check.
    g_stopTimeoutMs.store(qMax(0, ms));
}

} // namespace QSvcCtl
