/*
 * Seals a text under a pass phrase and opens it again. Encryption puts version, salt and nonce
 * into one header, derives the key, runs AES-256-GCM and wraps the result in Base64 between two
 * marker lines. Decryption takes the same steps back and gives up with an empty string at the
 * first one that fails. Apart from the pass phrase, a message carries its own salt, nonce and tag,
 * and no state is kept between calls. The sizes and the iteration count are not in the message, so
 * both directions must share these constants.
 */
#include "qssh/sshcryptobox.h"

#include <QByteArray>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace QSsh {

const char SshCryptoBox::BeginLine[] = "-----BEGIN BOTAN CRYPTOBOX MESSAGE-----";
const char SshCryptoBox::EndLine[] = "-----END BOTAN CRYPTOBOX MESSAGE-----";

namespace {

// Binary layout of a message body: version | salt | nonce | ciphertext | tag.
constexpr char FormatVersion = 1;
constexpr int SaltSize = 16;
constexpr int NonceSize = 12;
constexpr int TagSize = 16;
constexpr int KeySize = 32;
// 1 + 16 + 12 = 29 bytes. With the tag, the shortest body that decrypt() accepts is 29 + 16 = 45
// bytes.
constexpr int HeaderSize = 1 + SaltSize + NonceSize;
// Not recorded in the message: with another count the same pass phrase gives another key, so
// messages sealed before the change no longer open.
constexpr int Iterations = 100000;
constexpr int LineLength = 64;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Wipes the derived key when it goes out of scope.
struct Key
{
    unsigned char bytes[KeySize];
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool deriveKey(const QString &passphrase, const unsigned char *salt, Key &key)
{
    QByteArray secret = passphrase.toUtf8();
    const int ok = PKCS5_PBKDF2_HMAC(secret.constData(), secret.size(), salt, SaltSize, Iterations,
                                     EVP_sha256(), KeySize, key.bytes);
    // Only this UTF-8 copy is wiped; the caller's QString keeps the pass phrase.
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    return ok == 1;
}

QString armour(const QByteArray &binary)
{
    const QByteArray text = binary.toBase64();
    QStringList lines;
    // For a 10-byte text the body is 29 + 10 + 16 = 55 bytes, which is 76 Base64 characters: one
    // line of 64 and one of 12.
    for (int i = 0; i < text.size(); i += LineLength)
        lines << QString::fromLatin1(text.mid(i, LineLength));
    return QLatin1String(SshCryptoBox::BeginLine) + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))
           + QLatin1Char('\n') + QLatin1String(SshCryptoBox::EndLine) + QLatin1Char('\n');
}

// The binary body of an armoured message, or empty when the armour is not intact.
QByteArray unarmour(const QString &message)
{
    // Dropping carriage returns lets a message with CRLF line ends through. The newline that
    // armour() puts after the end marker yields an empty last element here, which the loop below
    // removes.
    QStringList lines = QString(message).remove(QLatin1Char('\r')).split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    // At least the two markers and one body line are needed. Text or blank lines before the begin
    // marker are not skipped but make the message fail.
    if (lines.size() < 3 || lines.first() != QLatin1String(SshCryptoBox::BeginLine)
        || lines.last() != QLatin1String(SshCryptoBox::EndLine))
        return QByteArray();
    const QByteArray body = lines.mid(1, lines.size() - 2).join(QString()).toLatin1();
    // Qt's default decoding skips characters outside the alphabet; this option makes a damaged
    // body fail here instead.
    const auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

QString SshCryptoBox::encrypt(const QString &plaintext, const QString &passphrase)
{
    if (passphrase.isEmpty())
        return QString();
    QByteArray out(HeaderSize, Qt::Uninitialized);
    out[0] = FormatVersion;
    // salt and nonce point into out, so out must not be resized while they are in use. They lie
    // side by side, which lets one RAND_bytes() call of 28 bytes fill both.
    auto *salt = reinterpret_cast<unsigned char *>(out.data() + 1);
    auto *nonce = salt + SaltSize;
    if (RAND_bytes(salt, SaltSize + NonceSize) != 1)
        return QString();
    Key key;
    if (!deriveKey(passphrase, salt, key))
        return QString();

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const QByteArray plain = plaintext.toUtf8();
    QByteArray cipher(plain.size() + TagSize, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    // The order matters: cipher first, then the nonce length, then key and nonce. The update
    // without an output buffer feeds the header in as additional data, so the tag covers version,
    // salt and nonce although they are sent in the clear.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(out.constData()),
                             HeaderSize) != 1
        || EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()) != 1)
        return QString();
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()) + total, &len) != 1)
        return QString();
    total += len;
    // The tag exists only after the final call. It goes right behind the ciphertext, into the
    // TagSize bytes reserved for it in cipher.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize,
                            reinterpret_cast<unsigned char *>(cipher.data()) + total) != 1)
        return QString();
    cipher.resize(total + TagSize);
    return armour(out + cipher);
}

QString SshCryptoBox::decrypt(const QString &message, const QString &passphrase)
{
    if (passphrase.isEmpty())
        return QString();
    const QByteArray binary = unarmour(message);
    // The size check must come first: it keeps at(0) and the pointers below inside the buffer, and
    // cipherSize from going negative.
    if (binary.size() < HeaderSize + TagSize || binary.at(0) != FormatVersion)
        return QString();
    const auto *header = reinterpret_cast<const unsigned char *>(binary.constData());
    const unsigned char *salt = header + 1;
    const unsigned char *nonce = salt + SaltSize;
    const int cipherSize = binary.size() - HeaderSize - TagSize;
    const unsigned char *cipher = header + HeaderSize;
    QByteArray tag = binary.right(TagSize);

    Key key;
    if (!deriveKey(passphrase, salt, key))
        return QString();
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray plain(cipherSize, Qt::Uninitialized);
    int len = 0;
    // Mirrors the calls in encrypt(), header included. The expected tag has to be set before the
    // final call, which compares it.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &len, header, HeaderSize) != 1
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &len, cipher,
                             cipherSize) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag.data()) != 1)
        return QString();
    int total = len;
    // Up to this point the decrypted bytes are unverified. A wrong pass phrase or a changed byte
    // shows only here, so the output is wiped and not returned.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + total, &len) != 1) {
        OPENSSL_cleanse(plain.data(), size_t(plain.size()));
        return QString();
    }
    total += len;
    plain.resize(total);
    const QString result = QString::fromUtf8(plain);
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    return result;
}

} // namespace QSsh
