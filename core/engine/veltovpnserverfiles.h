#pragma once

#include "qvelto_global.h"

#include <QByteArray>
#include <QString>

namespace QVelto {

// The per-server files of the VPN engine: the SSH key the tunnels read ("sshstore",
// "<domain>.key") and the certificate authority OpenVPN reads ("castore", "<domain>.crt"),
// in the per-user data folder. Both hold server secrets: the folders are 0700, the files
// 0600. The content is the server record's Base64 text, decoded, with LF line ends and one
// line feed at the end.
class QVELTO_EXPORT VpnServerFileStore
{
public:
    VpnServerFileStore() = delete;

    static QString keyFolderName() { return QStringLiteral("sshstore"); }
    static QString caFolderName() { return QStringLiteral("castore"); }

    // The folder's path with native separators.
    static QString folderPath(const QString &folderName);
    // Writes the file and returns its path with native separators; empty when the domain
    // is no host name (it names the file) or the file cannot be written.
    static QString write(const QString &folderName, const QString &domain, const QString &extension,
                         const QString &base64Data);
    // The bytes the file holds for the decoded server data.
    static QByteArray fileContent(const QByteArray &decoded);
};

} // namespace QVelto
