#pragma once

#include "qvelto_global.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace QVelto {

// The encrypted values of the per-user settings store: the per-installation pass phrase
// ("appuuid") and JSON objects stored under it in the crypto box envelope. The store is the
// application's default QSettings; every write is synced, and the settings file is kept
// 0600 in a 0700 folder because it holds the pass phrase beside what it protects.
//
// Nothing here logs a stored or decrypted value.
class QVELTO_EXPORT AccountVault
{
public:
    AccountVault() = delete;

    static QString appUuidKey() { return QStringLiteral("appuuid"); }
    static QString authTokenKey() { return QStringLiteral("authtoken"); }
    static QString shadowSocksTokenKey() { return QStringLiteral("shadowsockstoken"); }

    // The pass phrase; a new random UUID text is made and stored when none is stored.
    static QString appUuid();

    // Encrypts the object's indented JSON under the pass phrase and stores the body under
    // `key`. False, and nothing stored, when the encryption fails.
    static bool storeSealed(const QString &key, const QJsonObject &object);
    // The object stored under `key`. Nothing when the key is empty or missing, or when its
    // value cannot be decrypted or is not a JSON object. With `acceptPlainObject` a value
    // that is itself a JSON object is taken as it stands.
    static std::optional<QJsonObject> readSealed(const QString &key, bool acceptPlainObject = false);

    static void remove(const QStringList &keys);

    // The text that is encrypted for an object: its indented JSON, one UTF-8 byte per
    // character; and back.
    static QString plainTextOf(const QJsonObject &object);
    static std::optional<QJsonObject> objectOf(const QString &plainText);

    static QString settingsFilePath();
};

} // namespace QVelto
