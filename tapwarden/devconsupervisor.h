#pragma once

#include "tapwarden/tapadapterinfo.h"
#include "tapwarden/tapwarden_global.h"

#include <QList>
#include <QString>

// Finds the TAP adapters of one driver kind and installs, reinstalls and removes TAP
// drivers with the device console (devcon) of the driver folder. Every install result is
// reported on standard output and, when a status file is named, as a JSON object in it.
//
// Driver folder layout (<arch> is "amd64" or "i386"):
//   devcon/<arch>/devcon            the device console
//   tapkivo/<arch>/OemVista.inf     the product's own driver
//   tap0901/<arch>/OemVista.inf     the standard driver
//   tap0901_legacy/<arch>/OemWin2k.inf  the standard driver's legacy package
class TAPWARDEN_EXPORT DevConSupervisor
{
public:
    enum TapDriverType : qint32 {
        TapKivo = 0,
        Tap0901 = 1,
    };

    enum Tap0901Policy : qint32 {
        Tap0901AutoFallback = 0,
        Tap0901MissingFallback = 1,
        Tap0901LegacyOnly = 2,
    };

    // Runs nothing and touches no file.
    DevConSupervisor(const QString &driverDir, const QString &statusFile);
    DevConSupervisor(const DevConSupervisor &other);
    DevConSupervisor &operator=(const DevConSupervisor &other);
    ~DevConSupervisor();

    TapDriverType tapDriverType() const;
    void setTapDriverType(TapDriverType type);
    Tap0901Policy tap0901Policy() const;
    void setTap0901Policy(Tap0901Policy policy);

    // The adapters of the current driver kind, in the order of the registry's network
    // connections. Empty (never an error) when nothing is installed.
    QList<TapAdapterInfo> adapters();

    // 0 on success, 1 on failure.
    int installTap();
    int installAutoTap();
    int reinstallTap();
    int uninstallTap();
    // True when an adapter of the current kind is ready.
    bool checkOpenVpnAdapters();

    QString driverDir() const { return driverDir_; }
    QString statusFile() const { return statusFile_; }
    QString arch() const { return arch_; }
    QString devConPath() const { return devConPath_; }

private:
    bool checkDevConExe();
    int installTapHelper(const QString &hardwareId, const QString &driverSubdir, const QString &infName,
                         QString &commandLine);
    // Steps shared by install and reinstall: installs the current kind, returns devcon's
    // last result and the command line that produced it.
    int installCurrentKind(QString &commandLine);
    int runDevCon(const QStringList &arguments, const QString &commandLine);
    void printfError(TapDriverType type, const QString &message);
    void printfSuccess(TapDriverType type, const QString &command);
    void writeStatus(TapDriverType type, const QString &status, const QString &key, const QString &value);

    QString driverDir_;
    QString statusFile_;
    QString arch_;
    QString devConPath_;
    TapDriverType tapDriverType_;
    Tap0901Policy tap0901Policy_;
};
