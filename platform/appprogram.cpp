/*
 * Maps a Windows-style program name to a file in one folder and launches it through QProcess,
 * either waiting for the result or detached. Both launch paths go through prepare(), which checks
 * that the file exists and is executable before it touches the process. The folder is looked up on
 * each call and may come from a process-wide override guarded by a mutex.
 */
#include "platform/appprogram.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>

namespace VeltoPlatform {

namespace {

QMutex &dirMutex()
{
    static QMutex m;
    return m;
}

// Hands out a reference to shared state, so hold dirMutex() for as long as it is used.
QString &dirOverride()
{
    static QString dir;
    return dir;
}

bool isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

// The program's file when it is an executable regular file, else an empty path.
QString executableFile(const QString &windowsName)
{
    const QString path = AppProgram::resolve(windowsName);
    if (path.isEmpty())
        return QString();
    const QFileInfo info(path);
    if (!info.isFile() || !info.isExecutable())
        return QString();
    return path;
}

} // namespace

QString AppProgram::applicationDir()
{
    {
        QMutexLocker lock(&dirMutex());
        if (!dirOverride().isEmpty())
            return dirOverride();
    }
    return QCoreApplication::applicationDirPath();
}

void AppProgram::setApplicationDir(const QString &dir)
{
    QMutexLocker lock(&dirMutex());
    // A relative folder is resolved against the current directory now, so later directory changes
    // don't move it.
    dirOverride() = dir.isEmpty() ? QString() : QFileInfo(dir).absoluteFilePath();
}

QString AppProgram::programName(const QString &windowsName)
{
    if (windowsName.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        return windowsName.left(windowsName.size() - 4);
    return windowsName;
}

QString AppProgram::resolve(const QString &windowsName)
{
    const QString name = programName(windowsName);
    // Checked after the suffix is dropped, because that can create a bad name: "..exe" becomes "."
    // and ".exe" becomes empty.
    if (!isPlainFileName(name))
        return QString();
    const QString dir = applicationDir();
    if (dir.isEmpty())
        return QString();
    return dir + QLatin1Char('/') + name;
}

bool AppProgram::prepare(QProcess *process, const QString &windowsName, const QStringList &arguments)
{
    if (!process)
        return false;
    const QString path = executableFile(windowsName);
    if (path.isEmpty())
        return false;
    process->setProgram(path);
    process->setArguments(arguments);
    process->setWorkingDirectory(applicationDir());
    return true;
}

int AppProgram::run(const QString &windowsName, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    if (!prepare(&process, windowsName, arguments))
        return FailedToStart;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // The helper programs read no input; they must not take the terminal's.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    // Waits for the start without limit, so timeoutMs counts only from a successful start.
    if (!process.waitForStarted(-1))
        return FailedToStart;
    if (!process.waitForFinished(timeoutMs < 0 ? -1 : timeoutMs)) {
        // waitForFinished() also returns false for a process that has already ended; such a
        // process falls through to the normal result.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(-1);
            return TimedOut;
        }
    }
    // exitCode() is only meaningful after a normal exit, so crashes are sorted out first.
    if (process.exitStatus() == QProcess::CrashExit)
        return Crashed;
    return process.exitCode();
}

bool AppProgram::startDetached(const QString &windowsName, const QStringList &arguments, qint64 *pid)
{
    QProcess process;
    if (!prepare(&process, windowsName, arguments))
        return false;
    return process.startDetached(pid);
}

} // namespace VeltoPlatform
