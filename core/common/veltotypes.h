#pragma once

#include "qvelto_global.h"

#include <QObject>

namespace VeltoTypes {
Q_NAMESPACE_EXPORT(QVELTO_EXPORT)

// The state an engine reports.
enum VeltoConnectionState {
    DisconnectedConnectionState = 0,
    NetScanningConnectionState = 1,
    ConnectingConnectionState = 2,
    ConnectedConnectionState = 3,
    DisconnectingConnectionState = 4,
    AbortingConnectionState = 5,
    UndefinedConnectionState = 6
};
Q_ENUM_NS(VeltoConnectionState)

// Which engine the window drives.
enum VeltoConnectionType {
    VpnConnectionType = 0,
    ProxyConnectionType = 1
};
Q_ENUM_NS(VeltoConnectionType)

} // namespace VeltoTypes
