#pragma once

#include "platform/platform_global.h"

#include <QString>

namespace VeltoPlatform {

// The program's entry in the user's autostart folder ($XDG_CONFIG_HOME/autostart/<name>.desktop),
// which desktop sessions read at log-on. The command is the Exec value, stored and read back
// exactly as given (desktop-entry string escapes are applied and undone here).
class VELTOPLATFORM_EXPORT Autostart
{
public:
    // The path of the entry for an application name; empty for a name that cannot be a file name.
    static QString entryPath(const QString &applicationName);
    // The Exec value of the entry; empty when there is no entry or it has no Exec line.
    static QString command(const QString &applicationName);
    // Writes the entry with the command. Refused (false) for an unusable name or a command
    // holding a line break or NUL, which would break the entry apart.
    static bool write(const QString &applicationName, const QString &command);
    // Removes the entry; true when none is left.
    static bool remove(const QString &applicationName);
};

} // namespace VeltoPlatform
