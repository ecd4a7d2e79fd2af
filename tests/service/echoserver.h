#pragma once

#include <QTcpServer>

// A small HTTP server that answers every GET with the IP echo of the web API: the
// address the request came from as "sender_ip". It remembers the request lines.
class EchoServer : public QObject
{
public:
    explicit EchoServer(QObject *parent = nullptr);
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return server_.serverPort(); }

    QStringList requestLines;
    QStringList senders;

private:
    QTcpServer server_;
};
