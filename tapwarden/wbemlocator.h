#pragma once

#include "tapwarden/tapwarden_global.h"

#include <QString>

class WmiObject;

// The connection to the local management service (namespace "root\cimv2") through which
// network adapters are looked up by GUID. One shared instance per process, made on the
// first successful instance() call and kept until the process ends.
//
// The service answers from the system registry: every network-class device entry with a
// NetCfgInstanceId is a Win32_NetworkAdapter with the properties GUID, ServiceName,
// Name, NetConnectionID, PNPDeviceID and DeviceID.
class TAPWARDEN_EXPORT WbemLocator
{
public:
    // The shared instance; null when the management service cannot be reached (no
    // registry). A failed call leaves no instance, so the next call tries again.
    static WbemLocator *instance();

    // The Win32_NetworkAdapter whose "GUID" equals guid exactly (case-sensitive), or null.
    // The caller owns the object (it has no parent).
    WmiObject *networkAdapterByGuid(const QString &guid);

    WbemLocator &operator=(const WbemLocator &other);

    static WbemLocator *instance_;

private:
    WbemLocator();
    ~WbemLocator();
    WbemLocator(const WbemLocator &) = delete;

    WmiObject *locator_ = nullptr; // "WbemScripting.SWbemLocator", no parent
    WmiObject *service_ = nullptr; // the connected namespace, a child of locator_
};
