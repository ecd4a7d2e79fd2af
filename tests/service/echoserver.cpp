/*
 * Answers HTTP requests with the caller's IPv4 address as JSON from socket signal handlers, so the
 * owning thread needs a running event loop; request lines and senders are appended together and
 * pair up by index.
 */
#include "echoserver.h"

#include <QTcpSocket>

EchoServer::EchoServer(QObject *parent)
    : QObject(parent)
{
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = server_.nextPendingConnection()) {
            s->setParent(this);
            connect(s, &QTcpSocket::readyRead, this, [this, s] {
                const QByteArray request = s->readAll();
                if (!request.contains("\r\n\r\n"))
                    return;
                requestLines.append(QString::fromLatin1(request.left(request.indexOf("\r\n"))));
                const QString sender = QHostAddress(s->peerAddress().toIPv4Address()).toString();
                senders.append(sender);
                const QByteArray body = "{\"sender_ip\":\"" + sender.toLatin1() + "\"}";
                s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                s->disconnectFromHost();
            });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

bool EchoServer::listen(const QHostAddress &address, quint16 port)
{
    return server_.listen(address, port);
}
