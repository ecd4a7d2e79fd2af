/*
 * Reads JSON bodies of web API replies into plain values and maps request types to URL paths.
 * Object bodies go through readObject(), after which a parser picks its keys from the variant map.
 * The server list has an array at its top level, so it is decoded separately and handed record by
 * record to parseServerListEntry(). Failures show in the return values and in the optional flags
 * written by setFlag(). No state is kept between calls, so their order does not matter.
 */
#include "web/webservicereplyparser.h"

#include "common/portrange.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <QVector>
#include <QtDebug>

namespace QVelto {

namespace {

// The top-level object of a reply as a variant map; false when the body is not valid JSON
// or its top level is not an object.
bool readObject(const QByteArray &data, QVariantMap &out)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    // `out` is written after both tests, so it stays untouched on failure. An empty object passes,
    // which leaves it to the callers to check for their keys.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    out = doc.object().toVariantMap();
    return true;
}

void setFlag(bool *flag, bool value)
{
    if (flag)
        *flag = value;
}

// A dotted-quad IPv4 literal and nothing else: four decimal parts of 1 to 3 digits, each
// 0..255, without leading zeros (which some resolvers read as octal) or surrounding space.
bool isStrictIpv4Literal(const QString &text)
{
    // Empty parts are kept by splitRef(): "1..2.3" gives four parts and fails on the empty one
    // below, while "1.2.3" gives three and fails here.
    const QVector<QStringRef> parts = text.splitRef(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QStringRef &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const QChar c : part) {
            // Digits are compared by hand because toInt() also accepts a sign, so "+12" would pass
            // as 12. With at most three digits, toInt() below cannot overflow.
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        if (part.size() > 1 && part.at(0) == QLatin1Char('0'))
            return false;
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

// "listen_ip_pool": an array whose every element is an IPv4 literal, joined with ";".
bool readIpPool(const QVariant &value, QString &joined)
{
    if (value.userType() != QMetaType::QVariantList)
        return false;
    QStringList addresses;
    const QVariantList list = value.toList();
    for (const QVariant &element : list) {
        // A number would be turned into text by toString(), so the type is tested before
        // converting.
        if (element.userType() != QMetaType::QString)
            return false;
        const QString address = element.toString();
        if (!isStrictIpv4Literal(address))
            return false;
        addresses.append(address);
    }
    joined = addresses.join(QLatin1Char(';'));
    return true;
}

} // namespace

QString WebServiceReplyParser::parseIpEcho(const QByteArray &data, bool *ok)
{
    QVariantMap object;
    if (!readObject(data, object)) {
        setFlag(ok, false);
        return QString();
    }
    const QVariant ip = object.value(QStringLiteral("sender_ip"));
    // A missing key gives an invalid variant and a JSON null gives a null one. Both are caught
    // here because toString() would make them look like an ordinary empty string.
    if (!ip.isValid() || ip.isNull()) {
        setFlag(ok, false);
        return QString();
    }
    setFlag(ok, true);
    return ip.toString();
}

bool WebServiceReplyParser::parseLogin(const QByteArray &data)
{
    QVariantMap object;
    if (!readObject(data, object))
        return false;
    const QString status = object.value(QStringLiteral("status"), QStringLiteral("error")).toString();
    return status == QLatin1String("ok");
}

QPair<bool, QDate> WebServiceReplyParser::parseProfile(const QByteArray &data, bool *ok)
{
    QVariantMap object;
    if (!readObject(data, object) || object.contains(QStringLiteral("error"))) {
        setFlag(ok, false);
        return qMakePair(false, QDate());
    }
    const bool active = object.value(QStringLiteral("active"), false).toBool();
    // Without "end_paid" the date is 1 January 2011, a valid day in the past. Text in another
    // form, such as "2024-12-31", gives an invalid QDate while `ok` is still true, so callers have
    // to test the date itself.
    const QString endPaid = object.value(QStringLiteral("end_paid"), QStringLiteral("01.01.2011")).toString();
    setFlag(ok, true);
    return qMakePair(active, QDate::fromString(endPaid, QStringLiteral("dd.MM.yyyy")));
}

void WebServiceReplyParser::parseServerList(const QByteArray &data, QList<QList<QVariant>> &rows, bool *ok)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    // Malformed JSON gives a null document, so this one test covers bad syntax as well as a wrong
    // top level. In the second case the logged error string reports no parse error.
    if (!doc.isArray()) {
        qWarning().noquote() << "Error Server List response parsing:" << error.errorString();
        setFlag(ok, false);
        return;
    }
    // Cleared once the body is known to be an array, so an empty array empties `rows` and reports
    // success. Elements dropped below do not affect `ok`, and positions in `rows` can differ from
    // those in the array.
    rows.clear();
    const QJsonArray array = doc.array();
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            continue;
        QList<QVariant> row;
        if (parseServerListEntry(element.toObject().toVariantMap(), row))
            rows.append(row);
    }
    setFlag(ok, true);
}

// The order of the appends is the column mapping and has to follow ServerRowColumn: 3 texts, the
// pool, 3 texts, the hidden flag, 2 constants and the private flag make 11 values. For the text
// keys presence is enough; a null value is stored as empty text.
bool WebServiceReplyParser::parseServerListEntry(const QVariantMap &entry, QList<QVariant> &row)
{
    static const char *const textKeysBeforePool[] = {"domain", "country_code", "name"};
    static const char *const textKeysAfterPool[] = {"ca", "ssh_user_name", "ssh_user_key"};

    QList<QVariant> values;
    for (const char *key : textKeysBeforePool) {
        const auto it = entry.constFind(QLatin1String(key));
        if (it == entry.constEnd())
            return false;
        values.append(it->toString());
    }

    const auto pool = entry.constFind(QStringLiteral("listen_ip_pool"));
    if (pool == entry.constEnd())
        return false;
    QString addresses;
    if (!readIpPool(*pool, addresses))
        return false;
    values.append(addresses);

    for (const char *key : textKeysAfterPool) {
        const auto it = entry.constFind(QLatin1String(key));
        if (it == entry.constEnd())
            return false;
        values.append(it->toString());
    }

    const auto hidden = entry.constFind(QStringLiteral("openvpn_hidden"));
    if (hidden == entry.constEnd())
        return false;
    values.append(hidden->toBool());
    values.append(0); // not selected
    values.append(0); // an ordinary server row

    const auto isPrivate = entry.constFind(QStringLiteral("openvpn_private"));
    if (isPrivate == entry.constEnd())
        return false;
    values.append(isPrivate->toBool());

    // Assigned last, so a false return leaves the caller's row as it was.
    row = values;
    return true;
}

QString WebServiceReplyParser::parseSsApiSsNew(const QByteArray &data, bool *ok)
{
    QVariantMap object;
    if (readObject(data, object) && object.contains(QStringLiteral("status"))
        && object.contains(QStringLiteral("session_id"))
        && object.value(QStringLiteral("status")).toString() == QLatin1String("ok")) {
        setFlag(ok, true);
        return object.value(QStringLiteral("session_id")).toString();
    }
    setFlag(ok, false);
    return QString();
}

QPair<QString, quint16> WebServiceReplyParser::parseSsApiSs(const QByteArray &data, bool *isReady, bool *ok)
{
    const QPair<QString, quint16> failed(QString(), 0);
    QVariantMap object;
    if (!readObject(data, object) || !object.contains(QStringLiteral("status"))
        || object.value(QStringLiteral("status")).toString() != QLatin1String("ok")) {
        setFlag(ok, false);
        return failed;
    }
    // A missing "session" becomes an empty map whose "is_active" reads as false, so it fails the
    // same way as an inactive session.
    const QVariantMap session = object.value(QStringLiteral("session")).toMap();
    if (!session.value(QStringLiteral("is_active")).toBool()) {
        setFlag(ok, false);
        return failed;
    }
    // A port the session cannot be reached on is a failed answer, not a truncated number.
    const std::optional<quint16> port = portFromVariant(session.value(QStringLiteral("port")));
    // Zero fits a quint16, so it needs its own test besides the empty optional.
    if (!port || *port == 0) {
        setFlag(ok, false);
        return failed;
    }
    // Written after the last failure exit. A session that is active but not ready is still a
    // success and returns its password and port.
    setFlag(isReady, session.value(QStringLiteral("is_ready")).toBool());
    setFlag(ok, true);
    return qMakePair(session.value(QStringLiteral("password")).toString(), *port);
}

QPair<QString, QUrl> WebServiceReplyParser::parseGetUpdateDownloadPage(const QByteArray &data, bool *ok)
{
    QVariantMap object;
    if (readObject(data, object) && object.contains(QStringLiteral("version"))
        && object.contains(QStringLiteral("download_page_url"))) {
        // The page is opened by the desktop later: only a web page with a host will do.
        const QUrl url(object.value(QStringLiteral("download_page_url")).toString(), QUrl::TolerantMode);
        // QUrl lower-cases the scheme, so "HTTPS" in the reply matches too. A relative path has
        // neither scheme nor host and is refused.
        const QString scheme = url.scheme();
        if (url.isValid() && !url.host().isEmpty()
            && (scheme == QLatin1String("https") || scheme == QLatin1String("http"))) {
            setFlag(ok, true);
            return qMakePair(object.value(QStringLiteral("version")).toString(), url);
        }
    }
    setFlag(ok, false);
    return qMakePair(QString(), QUrl());
}

QString WebServiceReplyParser::replyTypeToUrlPath(WebServiceReplyParser::ReplyType type)
{
    // Without a default label the compiler can warn when a new ReplyType has no path. A value such
    // as 2 matches no case and reaches the empty string below.
    switch (type) {
    case IpEchoReply:
        return QStringLiteral("/api/ip_echo/");
    case DetailServerListReply:
        return QStringLiteral("/api/detail_server_list/");
    case UserProfileReply:
        return QStringLiteral("/api/user_profile/");
    case GetUpdateDownloadPageReply:
        return QStringLiteral("/api/get_update_download_page/");
    case LogoutReply:
        return QStringLiteral("/api/logout/");
    case LoginReply:
        return QStringLiteral("/api/login/");
    case SsApiSsNewReply:
        return QStringLiteral("/api/ssapi/ssnew/");
    case SsApiSsReply:
        return QStringLiteral("/api/ssapi/ss/");
    case SsApiSsCloseReply:
        return QStringLiteral("/api/ssapi/ssclose/");
    }
    return QString();
}

} // namespace QVelto
