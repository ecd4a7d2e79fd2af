/*
 * Keeps JSON objects encrypted in the application's settings. Storing turns an object into text,
 * seals it under the pass phrase and writes the result; reading runs the same steps backwards. The
 * pass phrase lies in the same store and is created on first use, so values sealed earlier become
 * unreadable if it is lost. Writes share one helper that handles file permissions and syncing.
 */
#include "account/accountvault.h"

#include "account/cryptoboxenvelope.h"
#include "account/owneronlyfile.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSettings>
#include <QUuid>

namespace QVelto {

namespace {

// Writes through `write` into the default settings store, keeping the file private.
template <typename Write>
bool writeSettings(Write write)
{
    const QString path = AccountVault::settingsFilePath();
    OwnerOnlyFile::prepare(path);
    QSettings settings;
    write(settings);
    settings.sync();
    // Repeated after sync(), which may put a newly written file in place of the one prepared
    // above.
    OwnerOnlyFile::restrict(path);
    // Write errors show up in the status only once sync() has run.
    return settings.status() == QSettings::NoError;
}

} // namespace

QString AccountVault::settingsFilePath()
{
    return QSettings().fileName();
}

QString AccountVault::appUuid()
{
    const QString stored = QSettings().value(appUuidKey()).toString();
    if (!stored.isEmpty())
        return stored;
    const QString created = QUuid::createUuid().toString(QUuid::WithBraces);
    writeSettings([&created](QSettings &settings) { settings.setValue(appUuidKey(), created); });
    return created;
}

QString AccountVault::plainTextOf(const QJsonObject &object)
{
    // Each UTF-8 byte becomes one character, so "é" turns into the two characters C3 and A9;
    // toLatin1() in objectOf() restores the bytes.
    return QString::fromLatin1(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

std::optional<QJsonObject> AccountVault::objectOf(const QString &plainText)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(plainText.toLatin1(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

bool AccountVault::storeSealed(const QString &key, const QJsonObject &object)
{
    const QString passphrase = appUuid();
    const QString body = CryptoBoxEnvelope::seal(plainTextOf(object), passphrase);
    if (body.isEmpty())
        return false;
    return writeSettings([&key, &body](QSettings &settings) { settings.setValue(key, body); });
}

std::optional<QJsonObject> AccountVault::readSealed(const QString &key, bool acceptPlainObject)
{
    const QString passphrase = appUuid();
    const QString stored = QSettings().value(key).toString();
    if (stored.isEmpty())
        return std::nullopt;
    // Tried before decryption; a value that is not a JSON object falls through to it.
    if (acceptPlainObject) {
        if (auto plain = objectOf(stored))
            return plain;
    }
    const QString plainText = CryptoBoxEnvelope::open(stored, passphrase);
    // Empty text can only mean failure here, since even an empty object is sealed as a pair of
    // braces.
    if (plainText.isEmpty()) {
        qWarning().noquote() << "AccountVault::readSealed() - the value of" << key << "cannot be decrypted.";
        return std::nullopt;
    }
    auto object = objectOf(plainText);
    if (!object)
        qWarning().noquote() << "AccountVault::readSealed() - the value of" << key << "holds no JSON object.";
    return object;
}

void AccountVault::remove(const QStringList &keys)
{
    writeSettings([&keys](QSettings &settings) {
        for (const QString &key : keys)
            settings.remove(key);
    });
}

} // namespace QVelto
