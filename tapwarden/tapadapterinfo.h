#pragma once

#include "tapwarden/tapwarden_global.h"

#include <QString>

class WmiObject;

// One TAP network adapter: its connection name and its GUID (NetCfgInstanceId, braces
// included, spelled as the registry spells it).
//
// The adapter's device is a file named "<GUID>.tap" under the device root. A process that
// uses the adapter (a running tunnel) holds an exclusive lock on that file; the adapter is
// ready when the file exists and nobody holds it.
class TAPWARDEN_EXPORT TapAdapterInfo
{
public:
    TapAdapterInfo();
    TapAdapterInfo(const QString &name, const QString &guid);
    TapAdapterInfo(const TapAdapterInfo &other);
    TapAdapterInfo &operator=(const TapAdapterInfo &other);
    ~TapAdapterInfo();

    bool operator==(const TapAdapterInfo &other) const;
    bool operator!=(const TapAdapterInfo &other) const;

    QString name() const;
    QString guid() const;

    // True when the adapter's device can be opened exclusively right now. False when the
    // device is missing, held by another user of the adapter, or the GUID is malformed.
    bool isReady() const;

    // The Win32_NetworkAdapter object of this adapter, or null (see WbemLocator). The
    // caller owns the object.
    WmiObject *wmiNetworkAdapter() const;

    // The folder that holds the adapters' device files. setDeviceRoot() also exports the
    // folder to the environment (VELTO_TAP_DEVICE_ROOT) so that helper programs started
    // afterwards see the same devices. Without a setting: VELTO_TAP_DEVICE_ROOT, else a
    // folder under the per-user data location.
    static void setDeviceRoot(const QString &path);
    static QString deviceRoot();
    // The device file of an adapter; empty unless guid has the form {8-4-4-4-12 hex}.
    static QString devicePath(const QString &guid);
    static bool isValidGuid(const QString &guid);

private:
    QString name_;
    QString guid_;
};
