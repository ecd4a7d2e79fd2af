/*
 * Converts account data to the JSON object that is stored between runs, and back. Both directions
 * share the member names and the date format, so changing one of them makes records written
 * earlier lose that field.
 */
#include "account/authrecord.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>

namespace QVelto {

namespace {

const QString DateFormat = QStringLiteral("dd.MM.yyyy");
const QString ActiveMember = QStringLiteral("ac");
const QString EndPaidMember = QStringLiteral("ep");
const QString PasswordMember = QStringLiteral("pa");
const QString CookieMember = QStringLiteral("sc");
const QString UserNameMember = QStringLiteral("un");

} // namespace

QJsonObject AuthRecord::toJson(const AuthManager::AuthData &data)
{
    QJsonObject record;
    record.insert(ActiveMember, data.active);
    // An invalid date is stored as empty text and read back as invalid, which AuthManager treats
    // as expired.
    record.insert(EndPaidMember, data.endPaidDate.toString(DateFormat));
    record.insert(PasswordMember, data.password);
    // The full form keeps attributes such as path and expiry; Base64 makes the raw bytes plain
    // ASCII for JSON.
    record.insert(CookieMember, QString::fromLatin1(data.cookie.toRawForm(QNetworkCookie::Full).toBase64()));
    record.insert(UserNameMember, data.username);
    return record;
}

AuthManager::AuthData AuthRecord::fromJson(const QJsonObject &record)
{
    AuthManager::AuthData data;
    data.username = record.value(UserNameMember).toString();
    data.password = record.value(PasswordMember).toString();
    data.endPaidDate = QDate::fromString(record.value(EndPaidMember).toString(), DateFormat);
    data.active = record.value(ActiveMember).toBool();
    const QList<QNetworkCookie> cookies =
        QNetworkCookie::parseCookies(QByteArray::fromBase64(record.value(CookieMember).toString().toLatin1()));
    if (!cookies.isEmpty())
        data.cookie = cookies.first();
    // Not stored, since AuthManager writes only valid data; members missing from the record read
    // as empty values.
    data.valid = true;
    return data;
}

} // namespace QVelto
