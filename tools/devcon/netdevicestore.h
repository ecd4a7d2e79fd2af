#pragma once

#include <QString>

// The network devices of the system: their registry entries (device class entry and
// network connection) and their device files under the TAP device root.
class NetDeviceStore
{
public:
    // Adds one device with the hardware id and description of a driver model and returns
    // its GUID; empty on failure, with error() saying why and nothing left behind.
    QString add(const QString &hardwareId, const QString &description, const QString &infPath);
    // Removes every device whose hardware id equals hardwareId without regard to case;
    // returns how many went.
    int remove(const QString &hardwareId);

    QString error() const { return error_; }

private:
    QString nextClassEntry() const;
    QString nextConnectionName() const;

    QString error_;
};
