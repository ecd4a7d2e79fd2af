/*
 * Answers questions about process width and Windows release from fixed build-time facts, unless a
 * test has stored an override. The overrides live in one static object that the setters write and
 * the queries consult first. A change therefore shows at once in the answers derived from them,
 * the driver folder and the version comparison.
 */
#include "platform/osinfo.h"

#include <QString>

namespace VeltoPlatform {

namespace {
// A Linux system stands for a current Windows release: 10.0.
constexpr WindowsVersion kNativeVersion{10, 0, 0};

// versionSet is kept apart from version so that an override of nullopt can stand for a failed
// query.
struct Overrides {
    bool versionSet = false;
    std::optional<WindowsVersion> version;
    std::optional<bool> wow64;
};

Overrides &overrides()
{
    static Overrides o;
    return o;
}
} // namespace

bool OsInfo::isWow64Process()
{
    if (overrides().wow64)
        return *overrides().wow64;
    // A native process is never under WOW64; this build is native on its system.
    return false;
}

bool OsInfo::is64BitProcess()
{
    return QT_POINTER_SIZE == 8;
}

QString OsInfo::driverArchitecture()
{
    return (isWow64Process() || is64BitProcess()) ? QStringLiteral("amd64") : QStringLiteral("i386");
}

std::optional<WindowsVersion> OsInfo::windowsVersion()
{
    if (overrides().versionSet)
        return overrides().version;
    return kNativeVersion;
}

bool OsInfo::isWindowsVersionOrGreater(unsigned major, unsigned minor, unsigned servicePack)
{
    const auto v = windowsVersion();
    if (!v)
        return false;
    // The first part that differs decides: 10.0 against 6.2 is settled by the major, so minor 0
    // against 2 is not looked at.
    if (v->major != major)
        return v->major > major;
    if (v->minor != minor)
        return v->minor > minor;
    return v->servicePackMajor >= servicePack;
}

void OsInfo::overrideWindowsVersion(std::optional<WindowsVersion> version)
{
    overrides().versionSet = true;
    overrides().version = version;
}

void OsInfo::overrideWow64(bool wow64)
{
    overrides().wow64 = wow64;
}

void OsInfo::reset()
{
    overrides() = Overrides{};
}

} // namespace VeltoPlatform
