/*
 * Answers lookups of network adapters by GUID with objects built from the registry. instance()
 * makes a locator object and a service object once and keeps them in a shared WbemLocator;
 * networkAdapterByGuid() then runs the one supported query and copies the matching row into a new
 * object. The rows are read afresh on each lookup, so registry changes show up without a new
 * instance.
 */
#include "tapwarden/wbemlocator.h"

#include "tapwarden/wmiobject.h"
#include "tapwarden/tapregistrykeys.h"
#include "platform/registry.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QList>
#include <QVariantMap>

#include <memory>
#include <optional>

using VeltoPlatform::Registry;

WbemLocator *WbemLocator::instance_ = nullptr;

namespace {

const QString kNamespace = QStringLiteral("root\\cimv2");
const QString kAdapterQuery = QStringLiteral("SELECT * FROM Win32_NetworkAdapter");

// The scripting locator exists where the system keeps its registry.
WmiObject *createLocator()
{
    if (!QDir(Registry::rootPath()).exists())
        return nullptr;
    return new WmiObject(QStringLiteral("SWbemLocator"));
}

// ConnectServer(".", "root\cimv2"): the local machine's namespace, readable when the
// machine hive is.
WmiObject *connectServer(WmiObject *locator)
{
    // Opened only to learn whether the hive can be read; nothing is read from it, and it closes
    // when the function returns.
    QFile hive(Registry::hiveFilePath(QStringLiteral("HKEY_LOCAL_MACHINE")));
    if (!hive.open(QIODevice::ReadOnly))
        return nullptr;
    QVariantMap props;
    props.insert(QStringLiteral("Namespace"), kNamespace);
    props.insert(QStringLiteral("Server"), QStringLiteral("."));
    // The locator becomes the parent, so deleting it deletes the service too.
    return new WmiObject(QStringLiteral("SWbemServices"), props, locator);
}

// ExecQuery: the one query this service answers lists every network adapter, in the
// order of the device class entries. nullopt for any other query.
std::optional<QList<QVariantMap>> execQuery(const QString &query)
{
    if (query.compare(kAdapterQuery, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    QList<QVariantMap> rows;
    const Registry classKey(TapRegistryKeys::networkClass());
    for (const QString &entry : classKey.childGroups()) {
        const Registry device = classKey.subKey(entry);
        const QVariant guid = device.value(QStringLiteral("NetCfgInstanceId"));
        // Without a GUID the entry could not be matched or joined to its connection, so it gives
        // no row.
        if (!guid.isValid())
            continue;
        QVariantMap row;
        row.insert(QStringLiteral("GUID"), guid.toString());
        // The number drops leading zeros: entry "0007" becomes "7". An entry name that is not a
        // number becomes "0".
        row.insert(QStringLiteral("DeviceID"), QString::number(entry.toInt()));
        row.insert(QStringLiteral("ServiceName"), device.value(QStringLiteral("ComponentId")));
        row.insert(QStringLiteral("Name"), device.value(QStringLiteral("DriverDesc")));
        const Registry connection = Registry(TapRegistryKeys::networkConnections()).subKey(guid.toString() + QStringLiteral("\\Connection"));
        // A device without a connection key still gets its row; these two values are then whatever
        // value() yields for a missing entry.
        row.insert(QStringLiteral("NetConnectionID"), connection.value(QStringLiteral("Name")));
        row.insert(QStringLiteral("PNPDeviceID"), connection.value(QStringLiteral("PnpInstanceID")));
        rows.append(row);
    }
    return rows;
}

} // namespace

WbemLocator::WbemLocator() = default;

WbemLocator::~WbemLocator()
{
    delete locator_;
}

WbemLocator &WbemLocator::operator=(const WbemLocator &other)
{
    locator_ = other.locator_;
    service_ = other.service_;
    return *this;
}

WbemLocator *WbemLocator::instance()
{
    if (instance_)
        return instance_;

    // Held by a unique_ptr until both steps have succeeded, so an early return frees it.
    std::unique_ptr<WmiObject> locator(createLocator());
    if (!locator || locator->isNull()) {
        qDebug("WbemScripting.SWbemLocator not created");
        return nullptr;
    }
    WmiObject *service = connectServer(locator.get());
    if (!service || service->isNull()) {
        qDebug("WMIService not created");
        return nullptr; // the service, a child of the locator, goes with it
    }

    auto *created = new WbemLocator;
    // Ownership leaves the unique_ptr only here, after the last step that can fail. instance_ is
    // set last, so a failed attempt leaves it null and the next call starts again.
    created->locator_ = locator.release();
    created->service_ = service;
    instance_ = created;
    return instance_;
}

WmiObject *WbemLocator::networkAdapterByGuid(const QString &guid)
{
    if (!service_)
        return nullptr;
    const auto resultSet = execQuery(kAdapterQuery);
    if (!resultSet || resultSet->isEmpty())
        return nullptr;
    // The first row with this exact spelling wins; a GUID in other letter case is not found.
    for (const QVariantMap &row : *resultSet) {
        if (row.value(QStringLiteral("GUID")).toString() == guid)
            return new WmiObject(QStringLiteral("Win32_NetworkAdapter"), row);
    }
    return nullptr;
}
