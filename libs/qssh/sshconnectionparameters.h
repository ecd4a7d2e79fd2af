#pragma once

#include "qssh/qssh_global.h"

#include <QString>

namespace QSsh {

// What an SshConnection needs to log in. Only public-key login is supported.
class QSSH_EXPORT SshConnectionParameters
{
public:
    enum AuthenticationType { AuthenticationTypePublicKey };

    QString host;
    quint16 port = 22;
    QString userName;
    AuthenticationType authenticationType = AuthenticationTypePublicKey;
    QString privateKeyFile;
    int timeout = 10; // seconds, for the TCP connection, the handshake and the login together
    // The trust-on-first-use store of host keys; empty means defaultKnownHostsFile().
    QString knownHostsFile;

    // "ssh_known_hosts" in the per-user data folder of the application.
    static QString defaultKnownHostsFile();
};

} // namespace QSsh
