/*
 * Adds and removes network devices, each made up of a class entry, a connection key and a device
 * file; the GUID stored in the class entry leads to the other two. add() writes the registry
 * values first and the file last, and takes the registry part back when a step fails. remove()
 * finds class entries by hardware id and follows their GUIDs. New names are chosen by looking at
 * what exists, so two processes must not add at once; the devcon program holds its lock file
 * around both calls.
 */
#include "netdevicestore.h"

#include "platform/registry.h"
#include "tapwarden/tapadapterinfo.h"
#include "tapwarden/tapregistrykeys.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QUuid>

using VeltoPlatform::Registry;

namespace {

constexpr QFileDevice::Permissions kOwnerOnlyDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

bool createDeviceFile(const QString &path, QString &error)
{
    const QString root = TapAdapterInfo::deviceRoot();
    if (!QDir().mkpath(root)) {
        error = QStringLiteral("cannot create the device folder %1").arg(root);
        return false;
    }
    // mkpath() also succeeds for a folder that is already there, so the permissions are set again
    // on each call.
    QFile::setPermissions(root, kOwnerOnlyDir);
    QFile file(path);
    // NewOnly makes the open fail if the path exists, so an existing device file is never taken
    // over.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        error = QStringLiteral("cannot create the device %1: %2").arg(path, file.errorString());
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

} // namespace

// Returns the lowest free number, padded to four digits: with 0000, 0001 and 0003 in use it gives
// 0002, so gaps left by remove() are filled again.
QString NetDeviceStore::nextClassEntry() const
{
    const QStringList used = Registry(TapRegistryKeys::networkClass()).childGroups();
    for (int i = 0;; ++i) {
        const QString name = QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0'));
        if (!used.contains(name, Qt::CaseInsensitive))
            return name;
    }
}

// The first connection gets the plain name and numbering starts at 2. With Ethernet and Ethernet 3
// in use, the result is Ethernet 2.
QString NetDeviceStore::nextConnectionName() const
{
    const Registry connections(TapRegistryKeys::networkConnections());
    QSet<QString> used;
    for (const QString &guid : connections.childGroups())
        used.insert(connections.subKey(guid + QStringLiteral("\\Connection")).value(QStringLiteral("Name")).toString());
    const QString base = QStringLiteral("Ethernet");
    if (!used.contains(base))
        return base;
    for (int i = 2;; ++i) {
        const QString name = QStringLiteral("%1 %2").arg(base).arg(i);
        if (!used.contains(name))
            return name;
    }
}

QString NetDeviceStore::add(const QString &hardwareId, const QString &description, const QString &infPath)
{
    error_.clear();
    const QString guid = QUuid::createUuid().toString().toUpper();
    const QString entry = nextClassEntry();
    const QString pnpId = QStringLiteral("ROOT\\NET\\%1").arg(entry);

    Registry device = Registry(TapRegistryKeys::networkClass()).subKey(entry);
    Registry connection = Registry(TapRegistryKeys::networkConnections()).subKey(guid + QStringLiteral("\\Connection"));
    // The chain stops at the first value that cannot be written, and error_ is then set below.
    // ComponentId and NetCfgInstanceId are the two values remove() relies on.
    const bool written = device.setValue(QStringLiteral("ComponentId"), hardwareId)
        && device.setValue(QStringLiteral("NetCfgInstanceId"), guid)
        && device.setValue(QStringLiteral("DriverDesc"), description)
        && device.setValue(QStringLiteral("MatchingDeviceId"), hardwareId.toLower())
        && device.setValue(QStringLiteral("InfPath"), infPath)
        && connection.setValue(QStringLiteral("Name"), nextConnectionName())
        && connection.setValue(QStringLiteral("PnpInstanceID"), pnpId);
    if (!written)
        error_ = QStringLiteral("cannot write the registry under %1").arg(Registry::rootPath());
    // The file is tried only after all values are written; createDeviceFile() fills error_ itself
    // when it fails.
    if (written && createDeviceFile(TapAdapterInfo::devicePath(guid), error_))
        return guid;

    // Both kinds of failure end here, possibly with just some of the values written.
    device.remove(QString());
    Registry(TapRegistryKeys::networkConnections()).remove(guid);
    return QString();
}

int NetDeviceStore::remove(const QString &hardwareId)
{
    error_.clear();
    Registry classKey(TapRegistryKeys::networkClass());
    Registry connections(TapRegistryKeys::networkConnections());
    int removed = 0;
    // The list of entries is fetched once, before the loop deletes any of them.
    for (const QString &entry : classKey.childGroups()) {
        const Registry device = classKey.subKey(entry);
        if (device.value(QStringLiteral("ComponentId")).toString().compare(hardwareId, Qt::CaseInsensitive) != 0)
            continue;
        const QString guid = device.value(QStringLiteral("NetCfgInstanceId")).toString();
        // Without a GUID neither the connection nor the file can be named, so just the class entry
        // goes.
        if (!guid.isEmpty()) {
            connections.remove(guid);
            const QString file = TapAdapterInfo::devicePath(guid);
            if (!file.isEmpty())
                QFile::remove(file);
        }
        // The class entry goes last because it holds the GUID; if the run is cut short before
        // this, a later one can still find the device.
        classKey.remove(entry);
        ++removed;
    }
    return removed;
}
