#pragma once

#include <QString>
#include <QStringList>

// The desktop's proxy settings, as the user's browsers read them on Linux: GNOME's
// org.gnome.system.proxy schema (through the gsettings program, when there is one; Firefox
// and Chromium follow it under GNOME) and an environment.d file of proxy variables that the
// user's next session hands to every program. Programs run with an argument list, never
// through a shell.
class DesktopProxy
{
public:
    // The local proxy always listens on the loopback address.
    static constexpr const char *kLocalHost = "127.0.0.1";

    // The file in $XDG_CONFIG_HOME/environment.d that this program owns.
    static QString environmentFilePath();

    // True when every available mechanism took the setting; errors() says what failed.
    bool set(quint16 port, bool socks);
    bool unset();

    QStringList errors() const { return errors_; }

private:
    bool runGsettings(const QStringList &arguments);
    bool writeEnvironmentFile(quint16 port, bool socks);
    bool removeEnvironmentFile();

    QStringList errors_;
};
