/*
 * Judges a private key file by its metadata alone, without opening it, and returns the first
 * objection found.
 */
#include "qssh/sshprivatekeyfile.h"

#include <QFile>

#include <sys/stat.h>

namespace QSsh {

QString SshPrivateKeyFile::checkAccess(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("No private key file given");
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("The private key file %1 does not exist or cannot be read").arg(path);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("The private key file %1 is not a regular file").arg(path);
    // One group or other bit is enough: 0640 & 0077 leaves 0040, so the file is refused and shown
    // as "0640", while 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return QStringLiteral("The private key file %1 is accessible by group or others (mode %2); "
                              "it must be readable by its owner only (0600)")
            .arg(path)
            .arg(QString::number(st.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')));
    return QString();
}

} // namespace QSsh
