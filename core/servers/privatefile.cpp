/*
 * Prepares files and folders with owner-only permissions through POSIX calls, because the mode has
 * to be set at creation itself. prepareFile() first secures the folder, then the file; both report
 * failure by false and an optional text.
 */
#include "servers/privatefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVelto {

namespace {

// Builds the text from errno, so it must be called before any other call can change that value.
bool fail(QString *error, const QString &what, const QString &path)
{
    if (error)
        *error = QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

} // namespace

bool PrivateFile::prepareFolder(const QString &folderPath, QString *error)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(QDir(folderPath).absolutePath()));
    struct stat st;
    if (::stat(path.constData(), &st) != 0) {
        if (errno != ENOENT)
            return fail(error, QStringLiteral("cannot inspect"), folderPath);
        // Create the missing parents as usual, the folder itself for its owner only.
        const QString parent = QFileInfo(QFile::decodeName(path)).absolutePath();
        if (!QDir().mkpath(parent))
            return fail(error, QStringLiteral("cannot create"), parent);
        // EEXIST is accepted because another process may create the folder after the first stat();
        // the second stat() then examines whatever is there.
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return fail(error, QStringLiteral("cannot create"), folderPath);
        if (::stat(path.constData(), &st) != 0)
            return fail(error, QStringLiteral("cannot inspect"), folderPath);
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return fail(error, QStringLiteral("not a folder:"), folderPath);
    }
    // Only a folder of our own that is not a shared one (sticky, like /tmp) is tightened.
    if (st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX) && (st.st_mode & 077)) {
        if (::chmod(path.constData(), 0700) != 0)
            return fail(error, QStringLiteral("cannot restrict"), folderPath);
    }
    return true;
}

bool PrivateFile::prepareFile(const QString &filePath, QString *error)
{
    if (!prepareFolder(QFileInfo(filePath).absolutePath(), error))
        return false;
    const QByteArray path = QFile::encodeName(filePath);
    // Without O_TRUNC existing content is kept, and O_NOFOLLOW makes a symbolic link as the last
    // path part fail.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(error, QStringLiteral("cannot create"), filePath);
    // The mode given to open() counts only for a new file, so an existing one is tightened here,
    // through the descriptor.
    const bool ok = ::fchmod(fd, 0600) == 0;
    // close() may overwrite errno, which fail() still needs.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok) {
        errno = savedErrno;
        return fail(error, QStringLiteral("cannot restrict"), filePath);
    }
    return true;
}

} // namespace QVelto
