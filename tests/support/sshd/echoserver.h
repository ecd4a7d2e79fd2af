#pragma once

#include <QObject>
#include <QThread>

class QTcpServer;

namespace VeltoTest {

// A TCP echo server on 127.0.0.1 that runs in its own thread. It reads from a client only
// while less than about 1 MiB of echo is queued for it, so a slow client slows its sender
// down as a real server would.
class EchoServer
{
public:
    EchoServer();
    ~EchoServer();

    // Listens on port (0: a free one). False when the port cannot be bound.
    bool start(quint16 port = 0);
    void stop();
    quint16 port() const { return m_port; }

private:
    QThread m_thread;
    QObject *m_context = nullptr; // lives in m_thread
    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
};

} // namespace VeltoTest
