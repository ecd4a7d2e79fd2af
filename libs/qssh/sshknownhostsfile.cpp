/*
 * Names the default store of known host keys and prepares the place for a store: it creates the
 * folder and narrows the permissions of a file that is already there.
 */
#include "qssh/sshknownhostsfile.h"
#include "qssh/sshconnectionparameters.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace QSsh {

QString SshConnectionParameters::defaultKnownHostsFile()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Qt found no location, so the usual path below the home folder is built by hand.
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.local/share/") + QCoreApplication::applicationName();
    return dir + QStringLiteral("/ssh_known_hosts");
}

QString SshKnownHostsFile::prepare(const QString &path)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(dir)) {
        if (!QDir().mkpath(dir))
            return QStringLiteral("Could not create the folder %1 for the known host keys").arg(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Before the first key is stored there is no file to narrow, which is not an error.
    if (QFileInfo::exists(path))
        restrict(path);
    return QString();
}

void SshKnownHostsFile::restrict(const QString &path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace QSsh
