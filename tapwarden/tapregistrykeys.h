#pragma once

#include <QString>

// Where the system keeps its network adapters: one entry per device under the network
// device class (ComponentId, NetCfgInstanceId, DriverDesc), and one key per adapter GUID
// under the network connections (Connection\Name, Connection\PnpInstanceID).
namespace TapRegistryKeys {

inline QString networkClass()
{
    return QStringLiteral(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}");
}

inline QString networkConnections()
{
    return QStringLiteral(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}");
}

} // namespace TapRegistryKeys
