#pragma once

#include "qssh/qssh_global.h"

#include <QMetaType>

namespace QSsh {

// Why an SSH connection failed; the connection's errorString() has the details.
enum SshError {
    SshNoError,
    SshSocketError,         // the TCP connection could not be made or broke
    SshTimeoutError,        // no login within the connection's time-out
    SshProtocolError,       // the SSH handshake or a request failed
    SshHostKeyError,        // the server's host key differs from the one stored before
    SshKeyFileError,        // the private key file is missing, unreadable, not private or invalid
    SshAuthenticationError, // the server refused the key
    SshClosedByServerError, // the server ended an established connection
    SshInternalError
};

} // namespace QSsh

Q_DECLARE_METATYPE(QSsh::SshError)
