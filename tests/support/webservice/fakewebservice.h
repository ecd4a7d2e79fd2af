#pragma once

#include "support/webservice/testcertificateauthority.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

namespace VeltoTest {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One request as the service received it.
struct FakeWebRequest {
    QByteArray method;
    QByteArray rawPath;               // as sent, percent-encoding kept
    QString path;                     // percent-decoded
    QByteArray rawQuery;              // the text after "?", as sent
    QList<QPair<QString, QString>> query; // decoded items in the order sent ("+" stays "+")
    HeaderList headers;               // in the order sent, names as sent
    QMap<QString, QString> cookies;   // from the Cookie header
    QDateTime time;                   // UTC, when the request head was complete
    qint64 receivedMs = -1;           // service clock (ms since the service was made)
    qint64 answeredMs = -1;           // service clock when the last byte of the answer went out
    quint16 localPort = 0;            // the listener that took it
    bool encrypted = false;
    QString peerAddress;

    QString queryValue(const QString &key) const;
    bool hasQueryItem(const QString &key) const;
    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray &name) const;
};

// A scripted answer. The builders cover the common cases; every field may be combined.
struct FakeWebResponse {
    int status = 200;
    QByteArray reason;               // empty: the usual text for the status
    HeaderList headers;
    QList<QByteArray> setCookies;    // one Set-Cookie header each
    QByteArray body;
    int delayMs = 0;                 // wait before the status line
    int trickleBytes = 0;            // > 0: the body goes out in pieces of this size ...
    int trickleIntervalMs = 0;       // ... one piece every this many ms
    qint64 stallAfterBytes = -1;     // >= 0: send the head and this much body, then nothing more
    bool closeWithoutAnswer = false; // drop the connection when the request is complete

    static FakeWebResponse json(const QByteArray &body, int status = 200);
    static FakeWebResponse redirect(const QByteArray &location, int status = 302);
    static FakeWebResponse closed();
    static FakeWebResponse stalled(const QByteArray &body, qint64 afterBytes);
    static FakeWebResponse trickled(const QByteArray &body, int pieceBytes, int intervalMs);
};

struct FakeAccount {
    QString username;
    QString password;
    bool active = true;
    QDate endPaid;                   // invalid: a year from today
};

// A local stand-in for the service's web API: HTTP and HTTPS listeners on loopback ports,
// each one an anchor. Every path of the API answers from a small account, server-list,
// update and ShadowSocks model; any path can be scripted (for every listener or one port),
// and every request is logged. Used in-process by the tests and by the demo program.
class FakeWebService : public QObject
{
    Q_OBJECT

public:
    explicit FakeWebService(QObject *parent = nullptr);
    ~FakeWebService() override;

    // Listeners. Port 0 picks a free port; the port in use is returned, 0 on failure.
    quint16 listenHttp(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    quint16 listenHttps(const IssuedCertificate &certificate, quint16 port = 0,
                        const QHostAddress &address = QHostAddress::LocalHost);
    void closeListener(quint16 port);   // later connections to it are refused
    QList<quint16> ports() const;
    // "https://host:port" or "http://host:port" for a listener; empty for an unknown port.
    QString baseUrl(quint16 port, const QString &host = QStringLiteral("127.0.0.1")) const;
    QString errorString() const;

    // Scripts. A key that ends with "/" also matches every path below it; the longest key
    // wins. A once-script is used for one request, in the order given, before the standing
    // script of its path; port 0 matches every listener.
    void script(const QString &path, const FakeWebResponse &response, quint16 port = 0);
    void scriptOnce(const QString &path, const FakeWebResponse &response, quint16 port = 0);
    void clearScripts();

    // The model behind the default answers.
    void addAccount(const FakeAccount &account);
    void removeAccounts();
    QStringList sessionCookies() const; // "sessionid" values signed in now
    void setServerList(const QByteArray &json);
    void setUpdateInfo(const QString &version, const QString &downloadPageUrl);
    void setEchoAddress(const QString &address); // empty: the peer's own address
    // ShadowSocks sessions report ready at the n-th readiness query (1: the first one).
    void setSsReadyAfter(int queries);
    void setSsCredentials(const QString &password, quint16 port); // empty: random password
    QStringList ssSessionIds() const;

    // The request log.
    QList<FakeWebRequest> requests() const;
    QList<FakeWebRequest> requests(const QString &path) const; // path, or below it when it ends with "/"
    int requestCount() const;
    void clearLog();
    qint64 elapsedMs() const; // the service clock of the log
    // Run the event loop until the log holds `count` requests (in all, or for `path`);
    // false on time-out.
    bool waitForRequests(int count, int timeoutMs = 10000);
    bool waitForRequests(const QString &path, int count, int timeoutMs = 10000);

    static QString sessionCookieName() { return QStringLiteral("sessionid"); }

signals:
    void requestReceived(const VeltoTest::FakeWebRequest &request);
    void responseSent(const VeltoTest::FakeWebRequest &request);

private:
    friend class FakeHttpConnection;

    struct Script {
        QString path;
        quint16 port = 0;
        FakeWebResponse response;
    };
    struct SsSession {
        QString id;
        QString nasDomain;
        QString password;
        quint16 port = 0;
        int queries = 0;
    };

    quint16 listen(QTcpServer *server, quint16 port, const QHostAddress &address, bool encrypted);
    void takeConnection(QTcpSocket *socket, bool encrypted);
    int logRequest(const FakeWebRequest &request);
    void markAnswered(int index);
    FakeWebResponse answer(const FakeWebRequest &request);
    bool takeScript(const FakeWebRequest &request, FakeWebResponse &response);
    FakeWebResponse defaultAnswer(const FakeWebRequest &request);
    QString accountOf(const FakeWebRequest &request) const;

    FakeWebResponse answerLogin(const FakeWebRequest &request);
    FakeWebResponse answerProfile(const FakeWebRequest &request);
    FakeWebResponse answerLogout(const FakeWebRequest &request);
    FakeWebResponse answerSsNew(const FakeWebRequest &request, const QString &part);
    FakeWebResponse answerSs(const FakeWebRequest &request, const QString &part);
    FakeWebResponse answerSsClose(const FakeWebRequest &request, const QString &part);

    QMap<quint16, QPointer<QTcpServer>> listeners_;
    QMap<quint16, bool> encryptedListeners_;
    QString error_;
    QList<Script> once_;
    QList<Script> standing_;
    QHash<QString, FakeAccount> accounts_;
    QHash<QString, QString> sessions_; // cookie value -> user name
    QByteArray serverList_ = "[]";
    QString updateVersion_ = QStringLiteral("2.5.1");
    QString updateUrl_ = QStringLiteral("https://127.0.0.1/download/");
    QString echoAddress_;
    int ssReadyAfter_ = 1;
    QString ssPassword_;
    quint16 ssPort_ = 0;
    QHash<QString, SsSession> ssSessions_;
    QList<FakeWebRequest> log_;
    QElapsedTimer clock_;
};

} // namespace VeltoTest

Q_DECLARE_METATYPE(VeltoTest::FakeWebRequest)
