#pragma once

#include <QString>

namespace QSsh {

// The rule for private key files: a regular file that neither the group nor others may
// access (as OpenSSH demands).
class SshPrivateKeyFile
{
public:
    // Empty when the file may be used, otherwise why not.
    static QString checkAccess(const QString &path);
};

} // namespace QSsh
