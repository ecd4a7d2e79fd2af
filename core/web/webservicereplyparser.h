#pragma once

#include "qvelto_global.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

namespace QVelto {

// Names the requests of the web API, gives each its URL path and reads the JSON bodies of
// their replies into plain values. Stateless: every operation is static. The `ok` flags may
// be null; when given they are always written.
class QVELTO_EXPORT WebServiceReplyParser
{
public:
    enum ReplyType {
        IpEchoReply = 0,
        DetailServerListReply = 1,
        // 2 is not used.
        UserProfileReply = 3,
        GetUpdateDownloadPageReply = 4,
        LogoutReply = 5,
        LoginReply = 6,
        SsApiSsNewReply = 7,
        SsApiSsReply = 8,
        SsApiSsCloseReply = 9
    };

    // Columns of a server row, the first eleven columns of the server table.
    enum ServerRowColumn {
        DomainColumn = 0,
        CountryCodeColumn = 1,
        NameColumn = 2,
        ListenIpPoolColumn = 3,
        CaColumn = 4,
        SshUserNameColumn = 5,
        SshUserKeyColumn = 6,
        HiddenColumn = 7,
        SelectedColumn = 8,
        RowTypeColumn = 9,
        PrivateColumn = 10,
        ServerRowColumnCount = 11
    };

    WebServiceReplyParser() = delete;

    // "sender_ip" of the IP echo; empty and ok false when missing or null.
    static QString parseIpEcho(const QByteArray &data, bool *ok);

    // True when "status" is "ok"; a missing "status" counts as "error".
    static bool parseLogin(const QByteArray &data);

    // ("active", "end_paid" as dd.MM.yyyy). A reply with an "error" key, or no object,
    // gives (false, invalid date) and ok false.
    static QPair<bool, QDate> parseProfile(const QByteArray &data, bool *ok);

    // An array of server records. When the body is not an array: a warning, ok false and
    // `rows` untouched. Otherwise `rows` is replaced by the complete records, in order.
    static void parseServerList(const QByteArray &data, QList<QList<QVariant>> &rows, bool *ok);

    // One server record into a row of ServerRowColumnCount values; false when a required
    // key is missing or a value is unusable (the record is incomplete).
    static bool parseServerListEntry(const QVariantMap &entry, QList<QVariant> &row);

    // The id of a new ShadowSocks session.
    static QString parseSsApiSsNew(const QByteArray &data, bool *ok);

    // Password and port of an active ShadowSocks session; `isReady` receives the session's
    // readiness only on success (it may be null). A port outside 1..65535 is a failure.
    static QPair<QString, quint16> parseSsApiSs(const QByteArray &data, bool *isReady, bool *ok);

    // ("version", "download_page_url"); the URL must be http or https with a host.
    static QPair<QString, QUrl> parseGetUpdateDownloadPage(const QByteArray &data, bool *ok);

    // The URL path of a request type; empty for a value that names no request.
    static QString replyTypeToUrlPath(WebServiceReplyParser::ReplyType type);
};

} // namespace QVelto
