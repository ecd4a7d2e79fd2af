#pragma once

#include "qvelto_global.h"

#include <QString>

namespace QVelto {

// The form in which an encrypted value lies in the settings store: the crypto box's armoured
// message without its begin line (and that line's line feed) and without the line feed
// before the end line, the end line and its line feed. Only the body lines remain, with
// their inner line feeds.
class QVELTO_EXPORT CryptoBoxEnvelope
{
public:
    CryptoBoxEnvelope() = delete;

    static const QString &beginLine();
    static const QString &endLine();

    // The body of an armoured message. A message that is not framed by exactly these lines,
    // or that has no body, gives an empty text and `ok` false.
    static QString bodyOf(const QString &message, bool *ok = nullptr);
    // The armoured message around a stored body.
    static QString messageOf(const QString &body);

    // Encrypts `plaintext` under `passphrase` and returns the body to store; empty when the
    // box fails or hands back a message in another form (a warning is logged then).
    static QString seal(const QString &plaintext, const QString &passphrase);
    // The plain text of a stored body; empty when it cannot be decrypted.
    static QString open(const QString &body, const QString &passphrase);
};

} // namespace QVelto
