#pragma once

#include "platform/platform_global.h"

#include <optional>

namespace VeltoPlatform {

// Answers the operating-system questions the client asks (is this a 32-bit process on a
// 64-bit system, which Windows release is this) the way the Windows calls answered them.
// On Linux there is no Windows version: the answers describe a current system, and tests
// can pretend to be an older one through the overrides.
struct WindowsVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned servicePackMajor = 0;
};

class VELTOPLATFORM_EXPORT OsInfo
{
public:
    // True when a 32-bit process runs on a 64-bit system (IsWow64Process).
    static bool isWow64Process();
    // True when the process itself is 64-bit.
    static bool is64BitProcess();
    // The architecture folder of the driver tools: "amd64" for a 64-bit system, else "i386".
    static QString driverArchitecture();
    // The version the system reports (GetVersionExW); nullopt when the query fails.
    static std::optional<WindowsVersion> windowsVersion();
    // VerifyVersionInfoW: is the system at least major.minor with at least the service pack.
    static bool isWindowsVersionOrGreater(unsigned major, unsigned minor, unsigned servicePack);
    static bool isWindows8OrGreater() { return isWindowsVersionOrGreater(6, 2, 0); }

    // Test overrides; reset() returns to the real answers.
    static void overrideWindowsVersion(std::optional<WindowsVersion> version);
    static void overrideWow64(bool wow64);
    static void reset();
};

} // namespace VeltoPlatform
