/*
 * Pairs an adapter's name with its GUID and finds out whether its device file is free. The GUID
 * leads to the file through devicePath(), which isReady() opens and locks for a moment; the same
 * GUID finds the adapter's management object through WbemLocator. The device root is shared by the
 * whole process.
 */
#include "tapwarden/tapadapterinfo.h"

#include "tapwarden/wbemlocator.h"
#include "platform/registry.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Built on first use, so it does not depend on the order in which static objects are set up.
VeltoPlatform::SharedFolderSetting &deviceRootSetting()
{
    static VeltoPlatform::SharedFolderSetting setting("VELTO_TAP_DEVICE_ROOT", QStringLiteral("tapdevices"));
    return setting;
}

} // namespace

TapAdapterInfo::TapAdapterInfo() = default;

TapAdapterInfo::TapAdapterInfo(const QString &name, const QString &guid)
    : name_(name)
    , guid_(guid)
{
}

TapAdapterInfo::TapAdapterInfo(const TapAdapterInfo &other) = default;
TapAdapterInfo &TapAdapterInfo::operator=(const TapAdapterInfo &other) = default;
TapAdapterInfo::~TapAdapterInfo() = default;

bool TapAdapterInfo::operator==(const TapAdapterInfo &other) const
{
    return name_ == other.name_ && guid_ == other.guid_;
}

bool TapAdapterInfo::operator!=(const TapAdapterInfo &other) const
{
    return !(*this == other);
}

QString TapAdapterInfo::name() const
{
    return name_;
}

QString TapAdapterInfo::guid() const
{
    return guid_;
}

bool TapAdapterInfo::isReady() const
{
    const QString path = devicePath(guid_);
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    // There is no O_CREAT, so a missing device stays missing. O_NOFOLLOW refuses a symbolic link
    // in place of the file, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(native.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // A user of the adapter holds the device exclusively; so do we, for a moment.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Closing also gives up the lock, so true describes this moment only; another process may take
    // the device right after.
    if (::close(fd) != 0) {
        std::printf("Warn: Could not close %s\n", path.toLatin1().constData());
        std::fflush(stdout);
    }
    return true;
}

WmiObject *TapAdapterInfo::wmiNetworkAdapter() const
{
    WbemLocator *locator = WbemLocator::instance();
    if (!locator)
        return nullptr;
    return locator->networkAdapterByGuid(guid_);
}

void TapAdapterInfo::setDeviceRoot(const QString &path)
{
    deviceRootSetting().set(path);
}

QString TapAdapterInfo::deviceRoot()
{
    return deviceRootSetting().path();
}

QString TapAdapterInfo::devicePath(const QString &guid)
{
    if (!isValidGuid(guid))
        return QString();
    return deviceRoot() + QLatin1Char('/') + guid + QLatin1String(".tap");
}

bool TapAdapterInfo::isValidGuid(const QString &guid)
{
    // \z is used because $ would also accept a line feed after the brace. The check keeps slashes
    // out of the file name built by devicePath().
    static const QRegularExpression re(QStringLiteral(
        "\\A\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}\\z"));
    return re.match(guid).hasMatch();
}
