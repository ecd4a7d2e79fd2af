/*
 * Lists the TAP adapters of the current driver kind from the registry and runs the device console
 * to install, reinstall or remove drivers. The install and removal calls check that the console
 * exists, go through runDevCon() and end in printfSuccess() or printfError(), which print a line
 * and rewrite the status file. tapDriverType_ selects the adapters searched, the package installed
 * and the hardware id reported, so it must be set before a call; installAutoTap() sets it itself.
 */
#include "tapwarden/devconsupervisor.h"

#include "platform/osinfo.h"
#include "tapwarden/tapregistrykeys.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cstdio>

using VeltoPlatform::OsInfo;
using VeltoPlatform::Registry;

namespace {


const QString kKivoId = QStringLiteral("tapkivo");
const QString kTap0901Id = QStringLiteral("tap0901");

// The same id serves as the ComponentId searched in the registry and as the argument handed to
// devcon.
QString hardwareIdOf(DevConSupervisor::TapDriverType type)
{
    return type == DevConSupervisor::TapKivo ? kKivoId : kTap0901Id;
}

QString withNativeSeparators(QString path)
{
    return path.replace(QLatin1Char('/'), QDir::separator());
}

// Console lines go out in Latin-1 and at once, so that they keep their place among the
// lines of the device console, which writes to the same output.
void printLine(const char *format, const QString &text)
{
    // The format must hold exactly one %s. The text goes in as an argument, so a percent sign in a
    // path is printed as it is.
    std::printf(format, text.toLatin1().constData());
    std::fflush(stdout);
}

void printLine(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

DevConSupervisor::DevConSupervisor(const QString &driverDir, const QString &statusFile)
    : driverDir_(withNativeSeparators(driverDir))
    , statusFile_(withNativeSeparators(statusFile))
    , arch_(OsInfo::driverArchitecture())
    , tapDriverType_(TapKivo)
    , tap0901Policy_(Tap0901AutoFallback)
{
    const QString sep = QDir::separator();
    devConPath_ = driverDir_ + sep + QLatin1String("devcon") + sep + arch_ + sep + QLatin1String("devcon");
    const auto version = OsInfo::windowsVersion();
    // Windows 7 reports version 6.1; there the standard package is skipped and the legacy one is
    // installed at once. An unknown version keeps the automatic fallback.
    if (version && version->major == 6 && version->minor == 1)
        tap0901Policy_ = Tap0901LegacyOnly;
}

DevConSupervisor::DevConSupervisor(const DevConSupervisor &other) = default;
DevConSupervisor &DevConSupervisor::operator=(const DevConSupervisor &other) = default;
DevConSupervisor::~DevConSupervisor() = default;

DevConSupervisor::TapDriverType DevConSupervisor::tapDriverType() const
{
    return tapDriverType_;
}

void DevConSupervisor::setTapDriverType(TapDriverType type)
{
    tapDriverType_ = type;
}

DevConSupervisor::Tap0901Policy DevConSupervisor::tap0901Policy() const
{
    return tap0901Policy_;
}

void DevConSupervisor::setTap0901Policy(Tap0901Policy policy)
{
    tap0901Policy_ = policy;
}

QList<TapAdapterInfo> DevConSupervisor::adapters()
{
    // Two registry places are joined by GUID: the device class tells which adapters use the wanted
    // driver, the network connections supply the names and the order of the result.
    const QString wanted = hardwareIdOf(tapDriverType_);

    QStringList guids;
    const Registry classKey(TapRegistryKeys::networkClass());
    for (const QString &entry : classKey.childGroups()) {
        const Registry device = classKey.subKey(entry);
        const QVariant componentId = device.value(QStringLiteral("ComponentId"));
        // The comparison is exact, case included; entries without a ComponentId are passed over.
        if (!componentId.isValid() || componentId.toString() != wanted)
            continue;
        guids.append(device.value(QStringLiteral("NetCfgInstanceId")).toString());
    }

    QList<TapAdapterInfo> result;
    if (guids.isEmpty())
        return result;
    const Registry networkKey(TapRegistryKeys::networkConnections());
    for (const QString &guid : networkKey.childGroups()) {
        if (!guids.contains(guid, Qt::CaseSensitive))
            continue;
        const QVariant name = networkKey.subKey(guid + QStringLiteral("\\Connection")).value(QStringLiteral("Name"));
        if (name.isValid())
            result.append(TapAdapterInfo(name.toString(), guid));
    }
    return result;
}

// Asks the adapters in turn and stops at the first ready one. Installed adapters that are all in
// use therefore count the same as no adapter.
bool DevConSupervisor::checkOpenVpnAdapters()
{
    const QList<TapAdapterInfo> list = adapters();
    for (const TapAdapterInfo &adapter : list) {
        if (adapter.isReady())
            return true;
    }
    return false;
}

bool DevConSupervisor::checkDevConExe()
{
    if (!QFile::exists(devConPath_)) {
        printfError(tapDriverType_, QStringLiteral("File [%1] does not exist").arg(devConPath_));
        return false;
    }
    return true;
}

// commandLine is only the text shown; arguments is what runs, so the two must be kept in step.
int DevConSupervisor::runDevCon(const QStringList &arguments, const QString &commandLine)
{
    printLine("Run: %s\n", commandLine);
    // No shell and no time limit: the device console's own exit code decides. A console
    // that cannot be started (-2) or crashes (-1) fails like any other non-zero code.
    const int result = QProcess::execute(devConPath_, arguments);
    std::printf("devcon return code: %d\n", result);
    std::fflush(stdout);
    return result;
}

// Runs one driver package, such as tap0901\amd64\OemVista.inf below the driver folder. commandLine
// is set on failure as well, because installTap() and reinstallTap() quote it in their error
// message.
int DevConSupervisor::installTapHelper(const QString &hardwareId, const QString &driverSubdir, const QString &infName,
                                       QString &commandLine)
{
    const QString sep = QDir::separator();
    const QString package = driverDir_ + sep + driverSubdir + sep + arch_ + sep + infName;
    const QString line = QStringLiteral("\"%1\" install \"%2\" %3").arg(devConPath_, package, hardwareId);
    const int result = runDevCon({QStringLiteral("install"), package, hardwareId}, line);
    commandLine = line;
    return result;
}

// tapkivo has a single package and no fallback. For tap0901 the policy decides whether the legacy
// package follows: suppose devcon returns 1 while an adapter is ready; Tap0901AutoFallback then
// runs the legacy package, whereas Tap0901MissingFallback returns the 1. With no ready adapter
// both go on to the legacy package, even after a result of 0.
int DevConSupervisor::installCurrentKind(QString &commandLine)
{
    if (tapDriverType_ == TapKivo)
        return installTapHelper(kKivoId, QStringLiteral("tapkivo"), QStringLiteral("OemVista.inf"), commandLine);

    bool legacy = tap0901Policy_ == Tap0901LegacyOnly;
    int result = 0;
    if (!legacy) {
        result = installTapHelper(kTap0901Id, QStringLiteral("tap0901"), QStringLiteral("OemVista.inf"), commandLine);
        const bool fallback = result != 0 && tap0901Policy_ == Tap0901AutoFallback;
        if (!checkOpenVpnAdapters()) {
            printLine("OpenVPN could not detect installed tap0901 driver.\n");
            legacy = true;
        } else if (fallback) {
            legacy = true;
        }
    }
    // The legacy run replaces both result and commandLine, so an earlier failure is forgotten when
    // this one succeeds.
    if (legacy)
        result = installTapHelper(kTap0901Id, QStringLiteral("tap0901_legacy"), QStringLiteral("OemWin2k.inf"), commandLine);
    return result;
}

int DevConSupervisor::installTap()
{
    if (!checkDevConExe())
        return 1;
    QString commandLine;
    if (installCurrentKind(commandLine) == 0) {
        printfSuccess(tapDriverType_, QStringLiteral("install"));
        return 0;
    }
    printfError(tapDriverType_, QStringLiteral("Command failed: %1").arg(commandLine));
    return 1;
}

// Tries tapkivo first and turns to tap0901 when no tapkivo adapter is ready afterwards; the
// legacy-only policy goes straight to tap0901. tapDriverType_ keeps the kind tried last, so later
// calls work on that kind.
int DevConSupervisor::installAutoTap()
{
    if (tap0901Policy_ != Tap0901LegacyOnly) {
        tapDriverType_ = TapKivo;
        if (checkOpenVpnAdapters()) {
            printLine("OpenVPN detected installed tapkivo driver.\n");
            return 0;
        }
        // The return code is not looked at: a ready adapter decides. If the fallback below runs,
        // its report replaces the one written here.
        installTap();
        if (checkOpenVpnAdapters()) {
            printLine("Installed tapkivo driver.\n");
            return 0;
        }
        printLine("OpenVPN could not detect installed tapkivo driver. Installing default driver...\n");
    }
    tapDriverType_ = Tap0901;
    return installTap();
}

int DevConSupervisor::reinstallTap()
{
    // arg() fills the lowest-numbered marks first, so %3 takes the second argument.
    const QString removal = QStringLiteral("\"%1\" remove %3").arg(devConPath_, kTap0901Id);
    if (!checkDevConExe())
        return 1;
    if (runDevCon({QStringLiteral("remove"), kTap0901Id}, removal) != 0) {
        printfError(tapDriverType_, QStringLiteral("Command failed: %1").arg(removal));
        return 1;
    }
    QString commandLine;
    if (installCurrentKind(commandLine) == 0) {
        printfSuccess(tapDriverType_, QStringLiteral("reinstall"));
        return 0;
    }
    printfError(tapDriverType_, QStringLiteral("Command failed: %1").arg(commandLine));
    return 1;
}

int DevConSupervisor::uninstallTap()
{
    if (!checkDevConExe())
        return 1;
    const QString hardwareId = hardwareIdOf(tapDriverType_);
    const QString command = QStringLiteral("\"%1\" remove %3").arg(devConPath_, hardwareId);
    if (runDevCon({QStringLiteral("remove"), hardwareId}, command) != 0) {
        printfError(tapDriverType_, QStringLiteral("Command failed: %1").arg(command));
        return 1;
    }
    printfSuccess(tapDriverType_, QStringLiteral("uninstall"));
    return 0;
}

void DevConSupervisor::printfError(TapDriverType type, const QString &message)
{
    printLine("Error: %s.\n", message);
    writeStatus(type, QStringLiteral("error"), QStringLiteral("error"), message);
}

void DevConSupervisor::printfSuccess(TapDriverType type, const QString &command)
{
    printLine("Command done: %s.\n", command);
    writeStatus(type, QStringLiteral("done"), QStringLiteral("command"), command);
}

// Replaces the whole file, so it holds only the latest outcome. A file that cannot be opened is
// skipped silently; the console line and the return code still tell the result.
void DevConSupervisor::writeStatus(TapDriverType type, const QString &status, const QString &key, const QString &value)
{
    if (statusFile_.isEmpty())
        return;
    QJsonObject object;
    object.insert(QStringLiteral("status"), status);
    object.insert(key, value);
    object.insert(QStringLiteral("tap_driver_type"), hardwareIdOf(type));
    // The file has always been written in text mode on Windows: every line ends with
    // CR LF, wherever it is written.
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // JSON escapes line feeds inside strings, so this touches only the line ends of the layout.
    // The file is opened without text mode, which on Windows would add a second CR.
    bytes.replace("\n", "\r\n");
    QFile file(statusFile_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(bytes);
    file.close();
}
