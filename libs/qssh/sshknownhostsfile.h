#pragma once

#include <QString>

namespace QSsh {

// The file of trusted host keys: lives in a folder only its owner may enter, and only its
// owner may read it.
class SshKnownHostsFile
{
public:
    // Creates the folder (0700) if needed; empty on success, otherwise why it failed.
    static QString prepare(const QString &path);
    // Makes the file 0600 after it was written.
    static void restrict(const QString &path);
};

} // namespace QSsh
