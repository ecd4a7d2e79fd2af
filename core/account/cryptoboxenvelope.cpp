/*
 * Converts between the crypto box's armoured message and the bare body that goes into the settings
 * store. Sealing encrypts and then strips the frame through bodyOf(); opening puts the frame back
 * through messageOf() before it decrypts. Both directions build the frame from one head and one
 * tail, so a body cut by one fits the other.
 */
#include "account/cryptoboxenvelope.h"

#include <qssh/sshcryptobox.h>

#include <QDebug>

namespace QVelto {

namespace {

const QLatin1Char LineFeed('\n');

QString headOfMessage()
{
    return CryptoBoxEnvelope::beginLine() + LineFeed;
}

QString tailOfMessage()
{
    return LineFeed + CryptoBoxEnvelope::endLine() + LineFeed;
}

} // namespace

const QString &CryptoBoxEnvelope::beginLine()
{
    static const QString line = QStringLiteral("-----BEGIN BOTAN CRYPTOBOX MESSAGE-----");
    return line;
}

const QString &CryptoBoxEnvelope::endLine()
{
    static const QString line = QStringLiteral("-----END BOTAN CRYPTOBOX MESSAGE-----");
    return line;
}

QString CryptoBoxEnvelope::bodyOf(const QString &message, bool *ok)
{
    const QString head = headOfMessage();
    const QString tail = tailOfMessage();
    // The size must exceed both parts together, so that at least one character remains between
    // them. The head has 40 characters and the tail 39: a message of 79 is refused, one of 80
    // gives a body of 1.
    const bool framed = message.size() > head.size() + tail.size() && message.startsWith(head)
                        && message.endsWith(tail);
    if (ok)
        *ok = framed;
    if (!framed)
        return QString();
    return message.mid(head.size(), message.size() - head.size() - tail.size());
}

QString CryptoBoxEnvelope::messageOf(const QString &body)
{
    return headOfMessage() + body + tailOfMessage();
}

QString CryptoBoxEnvelope::seal(const QString &plaintext, const QString &passphrase)
{
    const QString message = QSsh::SshCryptoBox::encrypt(plaintext, passphrase);
    if (message.isEmpty()) {
        qWarning() << "CryptoBoxEnvelope::seal() - encryption failed, nothing to store.";
        return QString();
    }
    bool ok = false;
    const QString body = bodyOf(message, &ok);
    if (!ok)
        qWarning() << "CryptoBoxEnvelope::seal() - the encrypted message is not in armour form, nothing to store.";
    return body;
}

QString CryptoBoxEnvelope::open(const QString &body, const QString &passphrase)
{
    // An empty body is also what a failed seal() gives; it ends here without a call to the box.
    if (body.isEmpty())
        return QString();
    return QSsh::SshCryptoBox::decrypt(messageOf(body), passphrase);
}

} // namespace QVelto
