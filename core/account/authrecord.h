#pragma once

#include "qvelto_global.h"
#include "account/authmanager.h"

#include <QJsonObject>

namespace QVelto {

// The plain form of the stored account record ("authtoken" before encryption): a JSON object
// with "ac" (active), "ep" (paid-until date as dd.MM.yyyy, empty when invalid), "pa" (the
// password), "sc" (Base64 of the session cookie's full raw form) and "un" (the user name).
class QVELTO_EXPORT AuthRecord
{
public:
    AuthRecord() = delete;

    static QJsonObject toJson(const AuthManager::AuthData &data);
    // Missing members give empty or false values; an "sc" that holds no cookie gives the
    // empty cookie. The result is always valid.
    static AuthManager::AuthData fromJson(const QJsonObject &record);
};

} // namespace QVelto
