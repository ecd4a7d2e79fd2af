/*
 * Runs a TCP echo server on its own thread, listening on the loopback address. start() and stop()
 * hand their work to that thread and block until it is done, so neither may be called from it.
 * Both buffers of a connection are limited, so a client that does not read its echo is held back
 * in its sending.
 */
#include "support/sshd/echoserver.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace VeltoTest {

namespace {

constexpr qint64 MaxQueued = 1024 * 1024;

void echo(QTcpSocket *socket)
{
    // With 1000000 bytes queued, room is 48576; with a full queue nothing is read until some of it
    // is written.
    const qint64 room = MaxQueued - socket->bytesToWrite();
    if (room > 0 && socket->bytesAvailable() > 0)
        socket->write(socket->read(room));
}

void serve(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        socket->setReadBufferSize(256 * 1024);
        QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { echo(socket); });
        // readyRead is not repeated for bytes left unread, so finished writes have to resume the
        // echo.
        QObject::connect(socket, &QIODevice::bytesWritten, socket, [socket] { echo(socket); });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    }
}

} // namespace

EchoServer::EchoServer()
{
    m_thread.setObjectName(QStringLiteral("echo-server"));
}

EchoServer::~EchoServer()
{
    stop();
}

bool EchoServer::start(quint16 port)
{
    if (m_server)
        return true;
    if (!m_context) {
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    }
    m_thread.start();
    bool ok = false;
    QTcpServer *server = nullptr;
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            server = new QTcpServer;
            ok = server->listen(QHostAddress::LocalHost, port);
            QObject::connect(server, &QTcpServer::newConnection, server, [server] { serve(server); });
        },
        Qt::BlockingQueuedConnection);
    // Kept even after a failed listen(), so that stop() can delete the server in its own thread.
    m_server = server;
    if (!ok) {
        stop();
        return false;
    }
    m_port = m_server->serverPort();
    return true;
}

void EchoServer::stop()
{
    if (m_server) {
        QTcpServer *server = m_server;
        m_server = nullptr;
        QMetaObject::invokeMethod(
            server,
            [server] {
                for (QTcpSocket *s : server->findChildren<QTcpSocket *>())
                    s->abort();
                delete server;
            },
            Qt::BlockingQueuedConnection);
    }
    // Only now, as the blocking call above needs the thread's event loop still running.
    m_thread.quit();
    m_thread.wait();
    m_context = nullptr; // deleted when the thread finished
}

} // namespace VeltoTest
