/*
 * Creates a folder and file for secrets and narrows their POSIX modes. A writer calls prepare(),
 * writes, and then calls restrict(), because replacing a file can bring in another mode. Both
 * report failure as false.
 */
#include "account/owneronlyfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVelto {

namespace {

bool restrictFolder(const QString &dir)
{
    if (!QDir().mkpath(dir))
        return false;
    return ::chmod(QFile::encodeName(dir).constData(), S_IRWXU) == 0;
}

} // namespace

bool OwnerOnlyFile::prepare(const QString &filePath)
{
    if (filePath.isEmpty())
        return false;
    const QFileInfo info(filePath);
    if (!restrictFolder(info.absolutePath())) {
        qWarning() << "OwnerOnlyFile::prepare() - cannot close the folder of" << filePath;
        return false;
    }
    if (info.exists())
        return restrict(filePath);
    // O_EXCL makes the call fail if the file appeared since the check; that file is then
    // restricted instead. The umask can take bits away from 0600, so restrict() sets the exact
    // mode afterwards.
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return QFileInfo::exists(filePath) && restrict(filePath);
    ::close(fd);
    return restrict(filePath);
}

bool OwnerOnlyFile::restrict(const QString &filePath)
{
    if (filePath.isEmpty())
        return false;
    const QFileInfo info(filePath);
    bool ok = restrictFolder(info.absolutePath());
    // The chmod stands before ok, so it runs even when the folder failed. A missing file is no
    // failure.
    if (info.exists())
        ok = ::chmod(QFile::encodeName(filePath).constData(), S_IRUSR | S_IWUSR) == 0 && ok;
    if (!ok)
        qWarning() << "OwnerOnlyFile::restrict() - cannot restrict" << filePath << "to its owner";
    return ok;
}

} // namespace QVelto
