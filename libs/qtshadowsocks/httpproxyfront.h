#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace QSS {

// An HTTP proxy on a local port in front of a local SOCKS5 server: "CONNECT host:port"
// opens a tunnel, and a request with an absolute "http://" URL is sent on to its origin
// server (one request per connection, with "Connection: close"). Every outgoing
// connection goes through the SOCKS5 server, which resolves host names itself.
class HttpProxyFront : public QObject
{
    Q_OBJECT

public:
    explicit HttpProxyFront(quint16 socksPort, QObject *parent = nullptr);
    ~HttpProxyFront() override;

    bool listen(const QHostAddress &address, quint16 port);
    quint16 serverPort() const;
    QString errorString() const;

private:
    void onNewConnection();

    quint16 socksPort_;
    QTcpServer *server_;
};

// One client connection of the front: reads the request head, opens the outgoing
// connection through SOCKS5, then relays bytes both ways until either side closes.
class HttpProxyConnection : public QObject
{
    Q_OBJECT

public:
    // Bytes of a request head the front accepts before it answers 431.
    static constexpr int kMaxHeadSize = 32 * 1024;

    HttpProxyConnection(QTcpSocket *client, quint16 socksPort, QObject *parent = nullptr);

private:
    void onClientReadyRead();
    void handleHead(const QByteArray &head, const QByteArray &rest);
    void openUpstream(const QString &host, quint16 port);
    void onUpstreamConnected();
    void onUpstreamReadyRead();
    void respondAndClose(const QByteArray &status);
    void closeBoth();
    void onSocketDisconnected();
    void finishWhenClosed();

    static constexpr int kCloseGraceMs = 30000;

    QTcpSocket *client_;
    QTcpSocket *upstream_ = nullptr;
    quint16 socksPort_;
    QByteArray buffer_;
    QByteArray pendingForUpstream_;
    bool tunnelMode_ = false;
    bool headDone_ = false;
    bool upstreamReady_ = false;
    bool closing_ = false;
};

} // namespace QSS
