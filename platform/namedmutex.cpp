#include "platform/namedmutex.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VeltoPlatform {

namespace {

constexpr int kMaxNameBytes = 200;

// A folder of this user that nobody else can use: owned by the effective user, a real
// folder (no link), and no group or other permissions. A looser mode is narrowed to 0700
// when narrowLooseMode is set.
bool isPrivateFolder(const QString &path, bool narrowLooseMode)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 0077) == 0)
        return true;
    if (!narrowLooseMode)
        return false;
    return ::chmod(native.constData(), 0700) == 0;
}

} // namespace

NamedMutex::NamedMutex(const QString &name)
    : m_name(name)
{
}

NamedMutex::~NamedMutex()
{
    release();
}

bool NamedMutex::isValidName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.toUtf8().size() > kMaxNameBytes)
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QString NamedMutex::runtimeDirectory()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg) && isPrivateFolder(xdg, false))
        return QDir::cleanPath(xdg);

    const QString fallback = QDir::tempPath() + QStringLiteral("/velto-%1").arg(::geteuid());
    const QByteArray native = QFile::encodeName(fallback);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    return isPrivateFolder(fallback, true) ? fallback : QString();
}

QString NamedMutex::lockFilePath() const
{
    if (!isValidName(m_name))
        return QString();
    const QString dir = runtimeDirectory();
    if (dir.isEmpty())
        return QString();
    return dir + QLatin1Char('/') + m_name + QStringLiteral(".mutex");
}

bool NamedMutex::tryAcquire()
{
    if (m_fd >= 0)
        return false;
    const QString path = lockFilePath();
    if (path.isEmpty())
        return false;

    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // A lock on a separate open file description: a second holder in this very process
    // is refused like one in another process, as with a named mutex that already exists.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void NamedMutex::release()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

} // namespace VeltoPlatform
