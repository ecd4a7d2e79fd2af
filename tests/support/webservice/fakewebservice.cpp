/*
 * Plays the service's web API over HTTP and HTTPS inside a test. A listener hands each accepted
 * socket to a FakeHttpConnection, which reads one request head, has the service log it and choose
 * an answer, sends that answer and deletes itself. Scripted answers come first; without one, the
 * built-in routes answer from the accounts, login sessions and ss sessions kept in the service.
 * Everything runs on the event loop and shares this state without locks, so the service must be
 * used from its own thread, and that thread must not block while a client waits.
 */
#include "support/webservice/fakewebservice.h"

#include <QEventLoop>
#include <functional>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace VeltoTest {

namespace {

// Bounds what is buffered while the end of the head has not yet been seen.
constexpr int maxHeadBytes = 64 * 1024;

// Each entry ends with "/", so it also covers the path without the slash and anything below it.
// The slash also keeps "/api/ssapi/ss/" from matching "/api/ssapi/ssnew/".
const char *const apiPaths[] = {
    "/api/ip_echo/",       "/api/login/",        "/api/user_profile/",
    "/api/logout/",        "/api/detail_server_list/", "/api/get_update_download_page/",
    "/api/ssapi/ssnew/",   "/api/ssapi/ss/",     "/api/ssapi/ssclose/",
};

// A key ending with "/" covers the path itself, the path without its last "/" and
// everything below it; any other key only the same path.
bool pathMatches(const QString &key, const QString &path)
{
    // The key "/api/login/" matches "/api/login/", "/api/login" and "/api/login/x", but not
    // "/api/login2". The key "/api/login" matches only itself.
    if (key == path)
        return true;
    if (!key.endsWith(QLatin1Char('/')))
        return false;
    return path.startsWith(key) || path + QLatin1Char('/') == key;
}

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Keeps the status line well formed for a scripted status that is not listed.
    default: return "Status";
    }
}

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Gives two digits for each byte, so 16 bytes make 32 characters.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw)
        c = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

// Overrides incomingConnection() so that an encrypted listener can create a QSslSocket. Sockets go
// straight to the callback and are not queued for nextPendingConnection().
class ListenerServer : public QTcpServer
{
public:
    ListenerServer(const IssuedCertificate &certificate, bool encrypted,
                   std::function<void(QTcpSocket *, bool)> take, QObject *parent)
        : QTcpServer(parent), certificate_(certificate), encrypted_(encrypted), take_(std::move(take))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!encrypted_) {
            auto *socket = new QTcpSocket;
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                return;
            }
            // The socket has no parent yet; the callback takes ownership of it.
            take_(socket, false);
            return;
        }
        auto *socket = new QSslSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // The server asks the client for no certificate.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setLocalCertificate(certificate_.certificate);
        socket->setPrivateKey(certificate_.key);
        // Handed over before the handshake starts, so that the receiver's signal handlers are in
        // place for whatever the handshake brings. The certificate and key must be set before
        // startServerEncryption().
        take_(socket, true);
        socket->startServerEncryption();
    }

private:
    IssuedCertificate certificate_;
    bool encrypted_;
    std::function<void(QTcpSocket *, bool)> take_;
};

} // namespace

// One connection: reads one request head, asks the service for the answer and sends it as
// scripted (at once, late, in pieces, partly, or not at all), then closes.
class FakeHttpConnection : public QObject
{
public:
    // The service is the parent, so connections still open when it is destroyed go with it.
    FakeHttpConnection(FakeWebService *service, QTcpSocket *socket, bool encrypted)
        : QObject(service), service_(service), socket_(socket), encrypted_(encrypted)
    {
        socket_->setParent(this);
        connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket_, &QTcpSocket::disconnected, this, [this] { finish(); });
        // An error that leaves the socket connected or closing is ignored here; the disconnected
        // signal then ends the object.
        connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (socket_->state() == QAbstractSocket::UnconnectedState)
                finish();
        });
    }

private:
    void onReadyRead()
    {
        if (handled_) {
            socket_->readAll(); // one request per connection; the rest is ignored
            return;
        }
        // A head may arrive in several pieces, so they are collected until the blank line appears.
        buffer_ += socket_->readAll();
        const int end = buffer_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (buffer_.size() > maxHeadBytes) {
                // Such a request is never parsed or logged. logIndex_ stays -1, so markAnswered()
                // later does nothing for it.
                handled_ = true;
                FakeWebResponse tooLarge = FakeWebResponse::json("{\"error\":\"Header too large\"}", 431);
                send(tooLarge);
            }
            return;
        }
        handled_ = true;
        FakeWebRequest request = parseHead(buffer_.left(end));
        // Logging emits requestReceived before the answer is chosen, so a directly connected slot
        // can still script the answer to this very request.
        logIndex_ = service_->logRequest(request);
        // Chosen now, even when it is sent late: scripts changed during the delay no longer affect
        // it. It is kept in a member because the delayed send reads it after this method has
        // returned.
        response_ = service_->answer(request);
        if (response_.delayMs > 0)
            QTimer::singleShot(response_.delayMs, this, [this] { send(response_); });
        else
            send(response_);
    }

    // Never fails: value() yields an empty array for a missing part, so a malformed first line
    // gives an empty method or path, which then goes through the normal routing.
    FakeWebRequest parseHead(const QByteArray &head) const
    {
        FakeWebRequest request;
        // Splitting at "\n" leaves a "\r" on each line, which trimmed() removes.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        const QByteArray target = first.value(1);
        const int q = target.indexOf('?');
        request.rawPath = q < 0 ? target : target.left(q);
        request.rawQuery = q < 0 ? QByteArray() : target.mid(q + 1);
        request.path = QUrl::fromPercentEncoding(request.rawPath);
        if (!request.rawQuery.isEmpty()) {
            // Split first and decoded afterwards, so an encoded separator stays inside its value:
            // "username=a%26b&x=1" gives username "a&b" and x "1". A "+" stays a plus sign, and an
            // item without "=" gets an empty value.
            for (const QByteArray &item : request.rawQuery.split('&')) {
                const int eq = item.indexOf('=');
                const QByteArray key = eq < 0 ? item : item.left(eq);
                const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
                request.query.append(qMakePair(QUrl::fromPercentEncoding(key), QUrl::fromPercentEncoding(value)));
            }
        }
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append(qMakePair(name, value));
            if (name.compare("cookie", Qt::CaseInsensitive) == 0) {
                for (const QByteArray &pair : value.split(';')) {
                    const int eq = pair.indexOf('=');
                    if (eq > 0)
                        request.cookies.insert(QString::fromUtf8(pair.left(eq).trimmed()),
                                               QString::fromUtf8(pair.mid(eq + 1).trimmed()));
                }
            }
        }
        request.time = QDateTime::currentDateTimeUtc();
        request.localPort = socket_->localPort();
        request.encrypted = encrypted_;
        QHostAddress peer = socket_->peerAddress();
        bool mapped = false;
        const quint32 v4 = peer.toIPv4Address(&mapped);
        if (mapped)
            peer = QHostAddress(v4);
        request.peerAddress = peer.toString();
        return request;
    }

    void send(const FakeWebResponse &response)
    {
        // A delayed answer can find the socket already gone; the QPointer is null then.
        if (!socket_)
            return;
        // Nothing is sent, yet the log entry is marked answered at the moment of closing.
        if (response.closeWithoutAnswer) {
            service_->markAnswered(logIndex_);
            socket_->disconnectFromHost();
            return;
        }
        // A scripted Content-Length or Content-Type replaces the automatic one and is sent
        // unchecked, so a test can announce a length that differs from the body.
        bool hasLength = false;
        bool hasType = false;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
            + (response.reason.isEmpty() ? reasonFor(response.status) : response.reason) + "\r\n";
        for (const auto &header : response.headers) {
            hasLength |= header.first.compare("content-length", Qt::CaseInsensitive) == 0;
            hasType |= header.first.compare("content-type", Qt::CaseInsensitive) == 0;
            head += header.first + ": " + header.second + "\r\n";
        }
        for (const QByteArray &cookie : response.setCookies)
            head += "Set-Cookie: " + cookie + "\r\n";
        if (!hasType && !response.body.isEmpty())
            head += "Content-Type: application/json\r\n";
        if (!hasLength)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket_->write(head);
        body_ = response.body;
        sent_ = 0;

        // A negative value means no stall. The head still announces the full body: with 100 bytes
        // and a stall after 10, the client is told 100 and gets 10. The log entry is never marked
        // answered, because done() is not reached.
        if (response.stallAfterBytes >= 0) {
            const qint64 n = qMin<qint64>(response.stallAfterBytes, body_.size());
            socket_->write(body_.left(int(n)));
            socket_->flush();
            return; // the connection stays open and silent until the peer gives up
        }
        // A 10-byte body in pieces of 4 every 50 ms goes out as 4, 4 and 2 bytes at about 50, 100
        // and 150 ms. sent_ then reaches 12, which is past the end, and the connection closes. The
        // head has left before the first piece.
        if (response.trickleBytes > 0) {
            auto *timer = new QTimer(this);
            timer->setInterval(qMax(1, response.trickleIntervalMs));
            connect(timer, &QTimer::timeout, this, [this, timer, piece = response.trickleBytes] {
                if (!socket_) {
                    timer->stop();
                    return;
                }
                socket_->write(body_.mid(int(sent_), piece));
                sent_ += piece;
                if (sent_ >= body_.size()) {
                    timer->stop();
                    done();
                }
            });
            timer->start();
            return;
        }
        socket_->write(body_);
        done();
    }

    void done()
    {
        // The time noted is when the last bytes were queued, not when the client received them.
        // disconnectFromHost() sends pending data before it closes, so it may directly follow a
        // write.
        service_->markAnswered(logIndex_);
        socket_->disconnectFromHost();
    }

    void finish()
    {
        // A failing socket can report both an error and a disconnect; only the first counts.
        if (finished_)
            return;
        finished_ = true;
        // Deferred because this runs inside a signal of the socket, which is a child of this
        // object and would be destroyed while still emitting.
        deleteLater();
    }

    FakeWebService *service_;
    QPointer<QTcpSocket> socket_;
    bool encrypted_;
    QByteArray buffer_;
    bool handled_ = false;
    bool finished_ = false;
    // Place of the request in the service's log; -1 until it is logged.
    int logIndex_ = -1;
    FakeWebResponse response_;
    QByteArray body_;
    qint64 sent_ = 0;
};

QString FakeWebRequest::queryValue(const QString &key) const
{
    // The first item with the key wins. An absent key and an empty value both give an empty
    // string; hasQueryItem() tells them apart.
    for (const auto &item : query) {
        if (item.first == key)
            return item.second;
    }
    return QString();
}

bool FakeWebRequest::hasQueryItem(const QString &key) const
{
    for (const auto &item : query) {
        if (item.first == key)
            return true;
    }
    return false;
}

QByteArray FakeWebRequest::header(const QByteArray &name) const
{
    // Header names are compared without regard to case, and the first match wins when a header is
    // repeated.
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

bool FakeWebRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

FakeWebResponse FakeWebResponse::json(const QByteArray &body, int status)
{
    FakeWebResponse r;
    r.status = status;
    r.body = body;
    return r;
}

FakeWebResponse FakeWebResponse::redirect(const QByteArray &location, int status)
{
    // There is no body, so the answer goes out with Content-Length 0 and no Content-Type.
    FakeWebResponse r;
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Location"), location));
    return r;
}

FakeWebResponse FakeWebResponse::closed()
{
    FakeWebResponse r;
    r.closeWithoutAnswer = true;
    return r;
}

FakeWebResponse FakeWebResponse::stalled(const QByteArray &body, qint64 afterBytes)
{
    FakeWebResponse r = json(body);
    // afterBytes counts body bytes only; with 0 the client gets the complete head and then
    // silence.
    r.stallAfterBytes = afterBytes;
    return r;
}

FakeWebResponse FakeWebResponse::trickled(const QByteArray &body, int pieceBytes, int intervalMs)
{
    FakeWebResponse r = json(body);
    // Must be above 0 to take effect; otherwise the body is sent in one go.
    r.trickleBytes = pieceBytes;
    r.trickleIntervalMs = intervalMs;
    return r;
}

FakeWebService::FakeWebService(QObject *parent)
    : QObject(parent)
{
    // Lets requestReceived and responseSent carry the request through queued connections and
    // signal spies.
    qRegisterMetaType<VeltoTest::FakeWebRequest>();
    // receivedMs, answeredMs and elapsedMs() all count from here, so they can be compared with
    // each other.
    clock_.start();
}

FakeWebService::~FakeWebService() = default;

quint16 FakeWebService::listenHttp(quint16 port, const QHostAddress &address)
{
    // Without encryption the certificate is never used, so an empty one will do.
    auto *server = new ListenerServer(IssuedCertificate(), false,
                                      [this](QTcpSocket *s, bool e) { takeConnection(s, e); }, this);
    return listen(server, port, address, false);
}

quint16 FakeWebService::listenHttps(const IssuedCertificate &certificate, quint16 port, const QHostAddress &address)
{
    if (certificate.isNull()) {
        error_ = QStringLiteral("an HTTPS listener needs a certificate and its key");
        return 0;
    }
    auto *server = new ListenerServer(certificate, true,
                                      [this](QTcpSocket *s, bool e) { takeConnection(s, e); }, this);
    return listen(server, port, address, true);
}

// Takes over the server: it is deleted when it cannot listen, and otherwise kept under its port.
// The result 0 means failure, with the reason in errorString().
quint16 FakeWebService::listen(QTcpServer *server, quint16 port, const QHostAddress &address, bool encrypted)
{
    if (!server->listen(address, port)) {
        error_ = server->errorString();
        delete server;
        return 0;
    }
    // The port really bound, which differs from the argument when that was 0.
    const quint16 used = server->serverPort();
    listeners_.insert(used, server);
    encryptedListeners_.insert(used, encrypted);
    return used;
}

void FakeWebService::closeListener(quint16 port)
{
    // An unknown port yields a null pointer and nothing happens. Connections already accepted go
    // on, because they belong to the service and not to the listener.
    QPointer<QTcpServer> server = listeners_.take(port);
    encryptedListeners_.remove(port);
    if (server) {
        server->close();
        server->deleteLater();
    }
}

QList<quint16> FakeWebService::ports() const
{
    return listeners_.keys();
}

QString FakeWebService::baseUrl(quint16 port, const QString &host) const
{
    // Unknown or closed ports give an empty string.
    const auto it = encryptedListeners_.constFind(port);
    if (it == encryptedListeners_.constEnd())
        return QString();
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1://%2:%3").arg(*it ? QStringLiteral("https") : QStringLiteral("http"), shownHost).arg(port);
}

QString FakeWebService::errorString() const
{
    return error_;
}

void FakeWebService::takeConnection(QTcpSocket *socket, bool encrypted)
{
    // No pointer is kept: the object deletes itself when its socket closes, or goes with the
    // service.
    new FakeHttpConnection(this, socket, encrypted);
}

void FakeWebService::script(const QString &path, const FakeWebResponse &response, quint16 port)
{
    // One standing answer exists per path and port, and scripting it again replaces it. Paths are
    // compared literally here, so "/api/login" and "/api/login/" are two scripts.
    for (Script &s : standing_) {
        if (s.path == path && s.port == port) {
            s.response = response;
            return;
        }
    }
    standing_.append(Script{path, port, response});
}

void FakeWebService::scriptOnce(const QString &path, const FakeWebResponse &response, quint16 port)
{
    // Appended without looking for duplicates, so several answers for one path are used up in the
    // order they were added.
    once_.append(Script{path, port, response});
}

void FakeWebService::clearScripts()
{
    once_.clear();
    standing_.clear();
}

bool FakeWebService::takeScript(const FakeWebRequest &request, FakeWebResponse &response)
{
    // A script with port 0 fits every listener. For "/api/login/" the key "/api/login/" (11
    // characters) beats "/api/" (5). Naming a port gives no priority: with keys of equal length
    // the script added first wins.
    auto best = [&request](const QList<Script> &scripts) {
        int found = -1;
        for (int i = 0; i < scripts.size(); ++i) {
            const Script &s = scripts.at(i);
            if ((s.port != 0 && s.port != request.localPort) || !pathMatches(s.path, request.path))
                continue;
            // The longest key wins; among equals the first (once-scripts keep their order).
            if (found < 0 || s.path.size() > scripts.at(found).path.size())
                found = i;
        }
        return found;
    };
    // A matching once-script always goes before the standing ones, even when its key is shorter.
    const int once = best(once_);
    if (once >= 0) {
        response = once_.takeAt(once).response;
        return true;
    }
    const int standing = best(standing_);
    if (standing >= 0) {
        response = standing_.at(standing).response;
        return true;
    }
    return false;
}

void FakeWebService::addAccount(const FakeAccount &account)
{
    accounts_.insert(account.username, account);
}

void FakeWebService::removeAccounts()
{
    accounts_.clear();
    // Cookies handed out earlier must stop working too, since some routes check only the session
    // and not the account.
    sessions_.clear();
}

QStringList FakeWebService::sessionCookies() const
{
    return sessions_.keys();
}

void FakeWebService::setServerList(const QByteArray &json)
{
    serverList_ = json;
}

void FakeWebService::setUpdateInfo(const QString &version, const QString &downloadPageUrl)
{
    updateVersion_ = version;
    updateUrl_ = downloadPageUrl;
}

void FakeWebService::setEchoAddress(const QString &address)
{
    echoAddress_ = address;
}

void FakeWebService::setSsReadyAfter(int queries)
{
    // At least 1, since the count is raised before it is compared. With 3, the first two queries
    // report is_ready false and the third true.
    ssReadyAfter_ = qMax(1, queries);
}

void FakeWebService::setSsCredentials(const QString &password, quint16 port)
{
    // An empty password or port 0 means that each new session gets a random one.
    ssPassword_ = password;
    ssPort_ = port;
}

QStringList FakeWebService::ssSessionIds() const
{
    return ssSessions_.keys();
}

QList<FakeWebRequest> FakeWebService::requests() const
{
    return log_;
}

QList<FakeWebRequest> FakeWebService::requests(const QString &path) const
{
    QList<FakeWebRequest> out;
    for (const FakeWebRequest &r : log_) {
        // Matches like a script key, so a path ending in "/" also finds requests below it.
        if (pathMatches(path, r.path))
            out.append(r);
    }
    return out;
}

int FakeWebService::requestCount() const
{
    return log_.size();
}

void FakeWebService::clearLog()
{
    log_.clear();
}

qint64 FakeWebService::elapsedMs() const
{
    return clock_.elapsed();
}

bool FakeWebService::waitForRequests(int count, int timeoutMs)
{
    return waitForRequests(QString(), count, timeoutMs);
}

bool FakeWebService::waitForRequests(const QString &path, int count, int timeoutMs)
{
    // Counts everything in the log, not just what arrives during the wait, so earlier requests can
    // satisfy it at once. Call clearLog() first to wait for new ones.
    auto enough = [&] { return (path.isEmpty() ? log_.size() : requests(path).size()) >= count; };
    if (enough())
        return true;
    // A nested loop is needed because the connections are served by this same thread; a blocking
    // wait would keep the requests from ever arriving.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &FakeWebService::requestReceived, &loop, [&] {
        if (enough())
            loop.quit();
    });
    timer.start(timeoutMs);
    loop.exec();
    // Asked again because the loop ends in the same way on success and on timeout.
    return enough();
}

int FakeWebService::logRequest(const FakeWebRequest &request)
{
    FakeWebRequest logged = request;
    logged.receivedMs = clock_.elapsed();
    log_.append(logged);
    emit requestReceived(logged);
    // The connection keeps this index to mark the entry once its answer is out.
    return log_.size() - 1;
}

void FakeWebService::markAnswered(int index)
{
    if (index < 0 || index >= log_.size())
        return; // the log was cleared meanwhile
    log_[index].answeredMs = clock_.elapsed();
    emit responseSent(log_.at(index));
}

FakeWebResponse FakeWebService::answer(const FakeWebRequest &request)
{
    FakeWebResponse response;
    // A scripted answer bypasses the built-in logic completely: a scripted login, for example,
    // opens no session.
    if (takeScript(request, response))
        return response;
    return defaultAnswer(request);
}

QString FakeWebService::accountOf(const FakeWebRequest &request) const
{
    // An empty result means that there is no valid session; the callers treat it as not logged in.
    const QString cookie = request.cookies.value(sessionCookieName());
    if (cookie.isEmpty())
        return QString();
    return sessions_.value(cookie);
}

FakeWebResponse FakeWebService::defaultAnswer(const FakeWebRequest &request)
{
    // The request method is not looked at, so GET and POST reach the same route.
    QString route;
    for (const char *api : apiPaths) {
        const QString key = QLatin1String(api);
        if (pathMatches(key, request.path) && key.size() > route.size())
            route = key;
    }
    // What follows the route: "/api/ssapi/ssnew/de1.servers.localhost/" leaves
    // "de1.servers.localhost". For "/api/ssapi/ssnew" the route is one character longer than the
    // path, and the rest is empty.
    QString part = request.path.mid(route.size());
    while (part.endsWith(QLatin1Char('/')))
        part.chop(1);

    if (route == QLatin1String("/api/ip_echo/")) {
        const QString ip = echoAddress_.isEmpty() ? request.peerAddress : echoAddress_;
        return FakeWebResponse::json(jsonBody({{QStringLiteral("sender_ip"), ip}}));
    }
    if (route == QLatin1String("/api/login/"))
        return answerLogin(request);
    if (route == QLatin1String("/api/user_profile/"))
        return answerProfile(request);
    if (route == QLatin1String("/api/logout/"))
        return answerLogout(request);
    if (route == QLatin1String("/api/detail_server_list/"))
        return FakeWebResponse::json(serverList_);
    if (route == QLatin1String("/api/get_update_download_page/")) {
        return FakeWebResponse::json(jsonBody({{QStringLiteral("version"), updateVersion_},
                                               {QStringLiteral("download_page_url"), updateUrl_}}));
    }
    if (route == QLatin1String("/api/ssapi/ssnew/"))
        return answerSsNew(request, part);
    if (route == QLatin1String("/api/ssapi/ss/"))
        return answerSs(request, part);
    if (route == QLatin1String("/api/ssapi/ssclose/"))
        return answerSsClose(request, part);
    return FakeWebResponse::json("{\"detail\":\"Not found.\"}", 404);
}

FakeWebResponse FakeWebService::answerLogin(const FakeWebRequest &request)
{
    const QString user = request.queryValue(QStringLiteral("username"));
    const auto it = accounts_.constFind(user);
    // The credentials are taken from the query, not from a body. An unknown user and a wrong
    // password get the same answer.
    if (user.isEmpty() || it == accounts_.constEnd()
        || it->password != request.queryValue(QStringLiteral("password"))) {
        return FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("error")},
                                               {QStringLiteral("message"), QStringLiteral("Invalid username or password")}}));
    }
    // Every login adds a session, so one account can hold several cookies at a time.
    const QString cookie = randomHex(16);
    sessions_.insert(cookie, user);
    FakeWebResponse r = FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("ok")}}));
    r.setCookies.append(sessionCookieName().toLatin1() + '=' + cookie.toLatin1() + "; Path=/; HttpOnly");
    return r;
}

FakeWebResponse FakeWebService::answerProfile(const FakeWebRequest &request)
{
    const QString user = accountOf(request);
    // The account is checked as well as the session, because operator[] below would otherwise add
    // an empty account for an unknown name.
    if (user.isEmpty() || !accounts_.contains(user)) {
        return FakeWebResponse::json(jsonBody({{QStringLiteral("error"),
                                                QStringLiteral("Authentication credentials were not provided.")}}));
    }
    const FakeAccount &account = accounts_[user];
    // An account without an end date counts as paid for a year from today. The date is sent as
    // day, month, year, for example 05.03.2031.
    const QDate endPaid = account.endPaid.isValid() ? account.endPaid : QDate::currentDate().addYears(1);
    return FakeWebResponse::json(jsonBody({{QStringLiteral("username"), user},
                                           {QStringLiteral("active"), account.active},
                                           {QStringLiteral("end_paid"), endPaid.toString(QStringLiteral("dd.MM.yyyy"))}}));
}

FakeWebResponse FakeWebService::answerLogout(const FakeWebRequest &request)
{
    // An unknown or missing cookie removes nothing, and the answer is "ok" all the same.
    sessions_.remove(request.cookies.value(sessionCookieName()));
    return FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("ok")}}));
}

FakeWebResponse FakeWebService::answerSsNew(const FakeWebRequest &request, const QString &part)
{
    // Needs a login and exactly one path segment, the domain; an empty one or one with a further
    // "/" is refused.
    if (accountOf(request).isEmpty() || part.isEmpty() || part.contains(QLatin1Char('/'))) {
        return FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("error")}}));
    }
    SsSession session;
    session.id = randomHex(8);
    session.nasDomain = part;
    session.password = ssPassword_.isEmpty() ? randomHex(12) : ssPassword_;
    // A random port lies between 20000 and 39999, because bounded() excludes its upper limit.
    session.port = ssPort_ != 0 ? ssPort_ : quint16(20000 + QRandomGenerator::global()->bounded(20000));
    ssSessions_.insert(session.id, session);
    return FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("ok")},
                                           {QStringLiteral("session_id"), session.id}}));
}

FakeWebResponse FakeWebService::answerSs(const FakeWebRequest &request, const QString &part)
{
    auto it = ssSessions_.find(part);
    if (accountOf(request).isEmpty() || it == ssSessions_.end())
        return FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("error")}}));
    // Only a query with a valid login and a known session counts towards readiness. The password
    // and port are sent even while is_ready is false.
    ++it->queries;
    const QJsonObject session{{QStringLiteral("is_active"), true},
                              {QStringLiteral("is_ready"), it->queries >= ssReadyAfter_},
                              {QStringLiteral("password"), it->password},
                              {QStringLiteral("port"), int(it->port)}};
    return FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("ok")},
                                           {QStringLiteral("session"), session}}));
}

FakeWebResponse FakeWebService::answerSsClose(const FakeWebRequest &request, const QString &part)
{
    // The login is checked first, so a request without one leaves the session in place. Closing
    // the same session twice gives an error the second time.
    if (accountOf(request).isEmpty() || !ssSessions_.remove(part))
        return FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("error")}}));
    return FakeWebResponse::json(jsonBody({{QStringLiteral("status"), QStringLiteral("ok")}}));
}

} // namespace VeltoTest
