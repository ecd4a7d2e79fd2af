/*
 * Keeps files in a folder that only the service's user can enter. prepare() creates or checks the
 * folder and has to succeed first, since writePrivateFile() does not repeat those checks. A
 * failure in either leaves its text in error_.
 */
#include "statefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VeltoService {

namespace {

QString systemError(const char *what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

StateFolder::StateFolder(const QString &path)
    : path_(QDir::cleanPath(path))
{
}

QString StateFolder::filePath(const QString &name) const
{
    return path_ + QLatin1Char('/') + name;
}

bool StateFolder::prepare()
{
    const QByteArray native = QFile::encodeName(path_);
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link at this path fails the folder check below
    // even if it points to a folder.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT) {
            error_ = systemError("cannot inspect", path_);
            return false;
        }
        const QString parent = QFileInfo(path_).absolutePath();
        if (!QDir().mkpath(parent)) {
            error_ = QStringLiteral("cannot create %1").arg(parent);
            return false;
        }
        // EEXIST is accepted because the folder may have appeared since the first look; the second
        // lstat() then puts it through the same checks.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            error_ = systemError("cannot create", path_);
            return false;
        }
        if (::lstat(native.constData(), &st) != 0) {
            error_ = systemError("cannot inspect", path_);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error_ = QStringLiteral("%1 is not a folder").arg(path_);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error_ = QStringLiteral("%1 belongs to another user").arg(path_);
        return false;
    }
    // The mask includes the set-id and sticky bits: 0750 or 01700 is changed to 0700, while an
    // exact 0700 needs no call.
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        error_ = systemError("cannot restrict", path_);
        return false;
    }
    return true;
}

bool StateFolder::writePrivateFile(const QString &name, const QByteArray &contents)
{
    const QByteArray target = QFile::encodeName(filePath(name));
    const QByteArray temp = target + ".new";
    ::unlink(temp.constData());
    // O_EXCL refuses a name that already exists, so a leftover temporary file has to be removed
    // first.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = systemError("cannot create", QFile::decodeName(temp));
        return false;
    }
    // The umask can take bits away from the mode given to open(); this sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    qint64 written = 0;
    // write() may take only part of the data: after 300 of 1000 bytes the next round offers the
    // remaining 700.
    while (ok && written < contents.size()) {
        const ssize_t n = ::write(fd, contents.constData() + written, size_t(contents.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            written += n;
    }
    // The data is flushed to disk before the rename, so the final name does not come to stand for
    // contents still unwritten.
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        error_ = systemError("cannot write", QFile::decodeName(target));
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

} // namespace VeltoService
