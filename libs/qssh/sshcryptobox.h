#pragma once

#include "qssh/qssh_global.h"

#include <QString>

namespace QSsh {

// Encrypts a text under a pass phrase into an armoured message and back.
// The key comes from the pass phrase by PBKDF2-HMAC-SHA256 with a fresh random salt per
// message; the text is sealed with AES-256-GCM, so a changed message or a wrong pass phrase
// is detected. Every failure gives an empty text.
class QSSH_EXPORT SshCryptoBox
{
public:
    static QString encrypt(const QString &plaintext, const QString &passphrase);
    static QString decrypt(const QString &message, const QString &passphrase);

    static const char BeginLine[]; // "-----BEGIN BOTAN CRYPTOBOX MESSAGE-----"
    static const char EndLine[];   // "-----END BOTAN CRYPTOBOX MESSAGE-----"
};

} // namespace QSsh
