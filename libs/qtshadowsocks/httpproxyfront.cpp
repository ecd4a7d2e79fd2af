/*
 * Accepts HTTP proxy clients and carries their traffic through a local SOCKS5 server.
 * HttpProxyFront creates one HttpProxyConnection per accepted socket, and that object deletes
 * itself when done. A connection collects the request head, parses it in handleHead(), holds the
 * outgoing bytes in pendingForUpstream_ until the upstream socket is connected, and then copies
 * data both ways without looking at it. Errors and disconnects lead to closeBoth(), which runs
 * once and lets both sockets finish their writes.
 */
#include "httpproxyfront.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace QSS {

HttpProxyFront::HttpProxyFront(quint16 socksPort, QObject *parent)
    : QObject(parent)
    , socksPort_(socksPort)
    , server_(new QTcpServer(this))
{
    // The front itself never goes through an application-wide proxy.
    server_->setProxy(QNetworkProxy::NoProxy);
    connect(server_, &QTcpServer::newConnection, this, &HttpProxyFront::onNewConnection);
}

HttpProxyFront::~HttpProxyFront() = default;

bool HttpProxyFront::listen(const QHostAddress &address, quint16 port)
{
    return server_->listen(address, port);
}

quint16 HttpProxyFront::serverPort() const
{
    return server_->serverPort();
}

QString HttpProxyFront::errorString() const
{
    return server_->errorString();
}

void HttpProxyFront::onNewConnection()
{
    // One signal may stand for several waiting clients, so the queue is emptied each time.
    while (QTcpSocket *client = server_->nextPendingConnection())
        new HttpProxyConnection(client, socksPort_, this);
}

namespace {

// "host:port" or "[v6]:port" of a CONNECT request; false for anything else.
bool parseAuthority(const QByteArray &authority, QString *host, quint16 *port)
{
    // The leading slashes make QUrl read the text as an authority. "example.org:443" gives that
    // host and 443; without a port, port() is -1 and the request is refused.
    const QUrl url(QStringLiteral("//") + QString::fromLatin1(authority));
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0 || !url.userInfo().isEmpty()
        || !url.path().isEmpty())
        return false;
    *host = url.host();
    *port = quint16(url.port());
    return true;
}

// Header names that belong to the hop between the client and this proxy.
bool isHopHeader(const QByteArray &name)
{
    const QByteArray lower = name.trimmed().toLower();
    return lower == "proxy-connection" || lower == "proxy-authorization" || lower == "connection"
        || lower == "keep-alive";
}

} // namespace

HttpProxyConnection::HttpProxyConnection(QTcpSocket *client, quint16 socksPort, QObject *parent)
    : QObject(parent)
    , client_(client)
    , socksPort_(socksPort)
{
    // The socket arrives as a child of the server; taking it over ties its life to this object.
    client_->setParent(this);
    connect(client_, &QTcpSocket::readyRead, this, &HttpProxyConnection::onClientReadyRead);
    connect(client_, &QTcpSocket::disconnected, this, &HttpProxyConnection::onSocketDisconnected);
    connect(client_, &QTcpSocket::errorOccurred, this, [this] {
        // A close by the peer is left to the disconnected signal; other errors end the connection
        // here.
        if (client_->error() != QAbstractSocket::RemoteHostClosedError)
            closeBoth();
    });
}

void HttpProxyConnection::onClientReadyRead()
{
    const QByteArray data = client_->readAll();
    if (closing_)
        return;
    // After the head, client bytes are passed on unparsed. Until the upstream is connected they
    // are queued behind what handleHead() stored, which keeps their order.
    if (headDone_) {
        if (upstreamReady_)
            upstream_->write(data);
        else
            pendingForUpstream_.append(data);
        return;
    }
    buffer_.append(data);
    const int end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
        // Only a head still without its blank line is measured: 32768 bytes may wait for more,
        // 32769 are answered with 431.
        if (buffer_.size() > kMaxHeadSize)
            respondAndClose("431 Request Header Fields Too Large");
        return;
    }
    headDone_ = true;
    // For "A\r\nB: c\r\n\r\nxy" end is 7: the head is the first 9 bytes, with its last line break,
    // and the rest from byte 11 is "xy".
    const QByteArray head = buffer_.left(end + 2);
    const QByteArray rest = buffer_.mid(end + 4);
    buffer_.clear();
    handleHead(head, rest);
}

void HttpProxyConnection::handleHead(const QByteArray &head, const QByteArray &rest)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    // The head ends with a line break, so split() leaves an empty last element that would
    // otherwise fail the header check below.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const QList<QByteArray> requestLine = lines.isEmpty() ? QList<QByteArray>() : lines.first().split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
        respondAndClose("400 Bad Request");
        return;
    }
    const QByteArray method = requestLine.at(0);
    const QByteArray target = requestLine.at(1);
    const QByteArray version = requestLine.at(2);

    QString host;
    quint16 port = 0;
    if (method == "CONNECT") {
        if (!parseAuthority(target, &host, &port)) {
            respondAndClose("400 Bad Request");
            return;
        }
        tunnelMode_ = true;
        // Bytes the client sent right behind the CONNECT head already belong to the tunnel and
        // must reach the target first.
        pendingForUpstream_ = rest;
        openUpstream(host, port);
        return;
    }

    const QUrl url = QUrl::fromEncoded(target, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
        respondAndClose("400 Bad Request");
        return;
    }
    const int urlPort = url.port(80);
    if (urlPort <= 0 || urlPort > 65535) {
        respondAndClose("400 Bad Request");
        return;
    }
    host = url.host();
    port = quint16(urlPort);

    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toLatin1();

    QByteArray outgoing = method + ' ' + path + ' ' + version + "\r\n";
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        // Catches both a line without a colon (-1) and one with an empty name (0).
        if (colon <= 0) {
            respondAndClose("400 Bad Request");
            return;
        }
        if (!isHopHeader(lines.at(i).left(colon)))
            outgoing += lines.at(i) + "\r\n";
    }
    // Later client bytes are not parsed as a new request, so the origin is asked to close after
    // its response; the client's own connection headers were dropped above.
    outgoing += "Connection: close\r\n\r\n";
    pendingForUpstream_ = outgoing + rest;
    openUpstream(host, port);
}

void HttpProxyConnection::openUpstream(const QString &host, quint16 port)
{
    upstream_ = new QTcpSocket(this);
    upstream_->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort_));
    connect(upstream_, &QTcpSocket::connected, this, &HttpProxyConnection::onUpstreamConnected);
    connect(upstream_, &QTcpSocket::readyRead, this, &HttpProxyConnection::onUpstreamReadyRead);
    connect(upstream_, &QTcpSocket::disconnected, this, &HttpProxyConnection::onSocketDisconnected);
    connect(upstream_, &QTcpSocket::errorOccurred, this, [this] {
        // Before the connection stands, the client has had no reply yet and can still get a 502.
        // Later the stream may be in the middle of a response or tunnel, so it is only closed.
        if (!upstreamReady_)
            respondAndClose("502 Bad Gateway");
        else if (upstream_->error() != QAbstractSocket::RemoteHostClosedError)
            closeBoth();
    });
    upstream_->connectToHost(host, port);
}

void HttpProxyConnection::onUpstreamConnected()
{
    // The 200 line is written before any upstream data can be relayed. The queue is flushed in
    // this same call, so client data that arrives later cannot overtake it.
    upstreamReady_ = true;
    if (tunnelMode_)
        client_->write("HTTP/1.1 200 Connection established\r\n\r\n");
    if (!pendingForUpstream_.isEmpty()) {
        upstream_->write(pendingForUpstream_);
        pendingForUpstream_.clear();
    }
}

void HttpProxyConnection::onUpstreamReadyRead()
{
    if (!closing_)
        client_->write(upstream_->readAll());
}

void HttpProxyConnection::respondAndClose(const QByteArray &status)
{
    if (closing_)
        return;
    client_->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    closeBoth();
}

void HttpProxyConnection::closeBoth()
{
    if (closing_)
        return;
    // Set before the sockets are closed, because disconnectFromHost() can emit disconnected at
    // once; onSocketDisconnected() then only checks for completion instead of closing again.
    closing_ = true;
    // Whatever one side sent last still reaches the other before the close.
    if (upstream_ && upstreamReady_ && upstream_->bytesAvailable() > 0)
        client_->write(upstream_->readAll());
    if (upstream_ && upstreamReady_ && client_->bytesAvailable() > 0)
        upstream_->write(client_->readAll());
    // disconnectFromHost() sends what is still buffered before it closes, so an error reply
    // written just before still goes out.
    client_->disconnectFromHost();
    if (upstream_)
        upstream_->disconnectFromHost();
    // A peer that never finishes its close does not keep the connection object alive.
    QTimer::singleShot(kCloseGraceMs, this, &QObject::deleteLater);
    // Sockets that are already closed emit no further signal, so completion is checked here too.
    finishWhenClosed();
}

void HttpProxyConnection::onSocketDisconnected()
{
    if (closing_)
        finishWhenClosed();
    else
        closeBoth();
}

void HttpProxyConnection::finishWhenClosed()
{
    const bool clientClosed = client_->state() == QAbstractSocket::UnconnectedState;
    // No upstream exists when the request was refused before openUpstream(); that counts as
    // closed.
    const bool upstreamClosed = !upstream_ || upstream_->state() == QAbstractSocket::UnconnectedState;
    if (clientClosed && upstreamClosed)
        deleteLater();
}

} // namespace QSS
