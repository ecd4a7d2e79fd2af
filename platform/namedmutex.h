#pragma once

#include "platform/platform_global.h"

#include <QString>

namespace VeltoPlatform {

// A named lock that one process of the user holds at a time. It stands in for a named
// Windows mutex (CreateMutexW and ERROR_ALREADY_EXISTS): the name maps to a file in the
// user's runtime folder, and holding the mutex means holding an exclusive flock() on it.
// The kernel drops the lock when the process ends in whatever way, so a file left behind
// by a killed process never blocks the next one. The descriptor is close-on-exec: programs
// that the holder starts do not inherit the lock.
class VELTOPLATFORM_EXPORT NamedMutex
{
public:
    explicit NamedMutex(const QString &name);
    ~NamedMutex();

    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    // True when this object now holds the mutex. False when it already holds it, when
    // another holder (in this or another process) has it, when the name is not a plain
    // file name, or when the runtime folder is not usable.
    bool tryAcquire();
    // Gives the mutex up; nothing happens when it is not held. The file stays: removing
    // it would let a later process lock a file that a waiting one no longer sees.
    void release();
    bool isHeld() const { return m_fd >= 0; }

    QString name() const { return m_name; }
    // The lock file's path, empty when the name or the runtime folder is unusable.
    QString lockFilePath() const;

    // A plain file name: not empty, not "." or "..", no slash, backslash or control
    // character, at most 200 bytes in UTF-8.
    static bool isValidName(const QString &name);

    // The user's private runtime folder: XDG_RUNTIME_DIR when it is set and is a folder
    // of this user that only the user can enter; otherwise "velto-<uid>" in the temp folder,
    // created with mode 0700. A fallback folder that exists but belongs to another user,
    // or is a symbolic link, is refused (empty result); one of this user with a looser mode
    // is narrowed to 0700.
    static QString runtimeDirectory();

private:
    QString m_name;
    int m_fd = -1;
};

} // namespace VeltoPlatform
