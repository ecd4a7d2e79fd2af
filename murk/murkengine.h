#pragma once

#include "qmurk_global.h"

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

namespace QMurk {

// One server address with an inclusive port range (firstPort == lastPort for one port).
struct RemoteHost
{
    QString host;
    int firstPort = 0;
    int lastPort = 0;
};

// The Murk engine: one thread per tunnel, running its own libuv loop. It binds a local UDP
// socket on 127.0.0.1 for the local client, shakes hands with a server over UDP, TCP or
// both, keeps the link alive, hops between addresses and ports, and carries the local
// client's datagrams. All settings are written before start() and never changed after.
class QMURK_EXPORT murk : public QThread
{
    Q_OBJECT
public:
    murk();
    ~murk() override;

    // Settings (written by the tunnel before the thread starts).
    int local_port = 0;
    QList<RemoteHost> udp_remote_hosts;
    QList<RemoteHost> tcp_remote_hosts;
    int request_big_packets = 0;
    int handshake_attempts = 0;
    int handshake_timeout = 6000;
    int parallel_requests = 1;
    int connection_lost_timeout = 3000;
    int hop_interval = 1200000;
    int report_interval = 1000;
    bool hop_enabled = false;
    int transport_mode = 0;
    bool no_fragment = true;
    int sndbuf = 0;
    int rcvbuf = 0;
    // Data frames waiting on a TCP connection beyond this many bytes are dropped;
    // control packets are always queued.
    int tcp_write_queue_limit = 1 << 20;

    // The local port the run bound (0 before the bind, or when it failed).
    int bound_port() const { return m_boundPort.load(); }

public slots:
    // Stops the engine; safe from any thread, before the loop exists and more than once.
    void close_murk();

signals:
    void connection_establishedsg(int port);
    void connection_refused();
    void connection_timeouted();

protected:
    void run() override;

private:
    friend struct MurkRuntime;
    struct MurkRuntime *m_runtime = nullptr; // valid while run() holds its loop
    std::mutex m_wakeMutex;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int> m_boundPort{0};
};

} // namespace QMurk
