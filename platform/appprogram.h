#pragma once

#include "platform/platform_global.h"

#include <QString>
#include <QStringList>

class QProcess;

namespace VeltoPlatform {

// Runs the helper programs that ship in the application folder (the repair tool, the
// browsers' proxy program, the VPN system service). Callers use the programs' Windows
// names; on Linux the ".exe" is dropped. A program is always started directly with its
// argument list: never through a shell, never with the arguments joined into one string,
// and only from the application folder (a name with a path in it is refused).
class VELTOPLATFORM_EXPORT AppProgram
{
public:
    // Results of run() that are not exit codes of the program.
    enum RunFailure {
        Crashed = -1,       // the program died from a signal
        FailedToStart = -2, // unknown or unusable name, missing file, exec failure
        TimedOut = -3       // it outlived the time-out and was killed
    };

    // QCoreApplication::applicationDirPath(), or the folder set by setApplicationDir().
    static QString applicationDir();
    // Tests point the application folder elsewhere; an empty path returns to the real one.
    static void setApplicationDir(const QString &dir);

    // "tapmend.exe" -> "tapmend": a trailing ".exe" (any case) is dropped.
    static QString programName(const QString &windowsName);
    // The program's absolute path in the application folder; empty when the name is not a
    // plain file name. The file need not exist.
    static QString resolve(const QString &windowsName);

    // Runs the program with the application folder as working directory, its output going
    // to this process's output and no input, and waits for it (timeoutMs < 0: without
    // limit); a program that outlives the time-out is killed. Returns its exit code or a
    // RunFailure value.
    static int run(const QString &windowsName, const QStringList &arguments, int timeoutMs = -1);
    // Starts the program on its own; true when it was started. Its pid goes to *pid.
    static bool startDetached(const QString &windowsName, const QStringList &arguments, qint64 *pid = nullptr);
    // Sets up a caller's QProcess for the program (program, arguments, working directory)
    // so that the caller can start it and follow its signals. False, with nothing set, when
    // the program cannot be found in the application folder.
    static bool prepare(QProcess *process, const QString &windowsName, const QStringList &arguments);
};

} // namespace VeltoPlatform
