/*
 * Relays datagrams between a client on the loopback interface and a remote server, over UDP or
 * TCP, on one libuv loop inside a QThread. MurkRuntime sends parallel requests from slots; the
 * first slot whose answer arrives becomes the tunnel, and later hops repeat this while the old
 * tunnel stays in place. Local datagrams go through onLocalUdp and forwardLocal to the tunnel;
 * server packets go through onTunnelPacket and, for UDP data, the receiver back to sendLocal.
 * linkState decides which of these paths are open. The loop, sockets and timers belong to the
 * engine thread, which close_murk() wakes from outside.
 */
#include "murkengine.h"

#include "fec.h"
#include "gf256.h"
#include "wire.h"

#include <QByteArray>
#include <QDebug>
#include <QVector>

#include <uv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

namespace QMurk {

namespace {

// The local client always talks to us on the loopback interface.
const char *const LocalBindAddress = "127.0.0.1";
constexpr size_t MaxDatagram = 65536;
// Room behind a received local datagram for the trailer, the type byte and the wrapping.
constexpr size_t PacketHeadroom = Wire::TrailerSize + 1 + Wire::ScrambleOverhead + 3;

bool isLoopbackSender(const sockaddr *addr)
{
    if (!addr || addr->sa_family != AF_INET)
        return false;
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

void setBufferSizes(uv_handle_t *handle, int sndbuf, int rcvbuf)
{
    // A value of 0 asks libuv to read the size instead, so 0 simply keeps the default.
    if (sndbuf > 0) {
        int v = sndbuf;
        uv_send_buffer_size(handle, &v);
    }
    if (rcvbuf > 0) {
        int v = rcvbuf;
        uv_recv_buffer_size(handle, &v);
    }
}

// req has to stay the first member: the send callback gets a pointer to it and casts that back to
// the whole request to delete it.
struct UdpSendRequest
{
    uv_udp_send_t req;
    QByteArray data;
};

struct TcpWriteRequest
{
    uv_write_t req;
    QByteArray data;
};

} // namespace

struct MurkRuntime;

// A UDP socket shared by whoever holds it (a request slot, the tunnel endpoint, the local
// peer). It stays allocated until libuv has finished closing it and no holder is left.
struct MurkUdpSocket : std::enable_shared_from_this<MurkUdpSocket>
{
    uv_udp_t handle;
    MurkRuntime *rt = nullptr;
    bool closing = false;
    std::shared_ptr<MurkUdpSocket> self; // released by the close callback
};

struct MurkTcpConnection : std::enable_shared_from_this<MurkTcpConnection>
{
    explicit MurkTcpConnection(MurkFrameReader::Handler handler) : reader(std::move(handler)) {}
    uv_tcp_t handle;
    uv_connect_t connectReq;
    MurkRuntime *rt = nullptr;
    MurkFrameReader reader;
    QByteArray request; // sent as soon as the connection completes
    bool closing = false;
    std::shared_ptr<MurkTcpConnection> self;
};

struct MurkEndpoint
{
    std::shared_ptr<MurkUdpSocket> udp;
    std::shared_ptr<MurkTcpConnection> tcp;
    sockaddr_in peer{};
    bool hasPeer = false;
    bool isTcp = false;

    // TCP needs no peer address because the connection already has one; UDP also needs hasPeer,
    // which select() sets.
    bool usable() const
    {
        if (isTcp)
            return tcp && !tcp->closing;
        return udp && !udp->closing && hasPeer;
    }
};

struct MurkRequestSlot
{
    bool isTcp = false;
    sockaddr_in addr{};
    std::shared_ptr<MurkUdpSocket> udp;
    std::shared_ptr<MurkTcpConnection> tcp;
};

// Everything the run owns; lives on the engine thread for the duration of run().
struct MurkRuntime
{
    // clock only stores the address of loop here, so loop may still be uninitialised; setUp()
    // initialises it before the first time is read. The receiver's callback passes each packet to
    // the local client within receive().
    explicit MurkRuntime(murk *engine)
        : q(engine), clock(&loop), sender(&clock),
          receiver(&clock, [this](const uint8_t *d, size_t n) { sendLocal(d, n); })
    {
    }

    murk *q;
    uv_loop_t loop;
    MurkUvClock clock;
    std::minstd_rand rng;
    uv_async_t wakeup;
    bool wakeupOpen = false;
    bool stopping = false;

    std::shared_ptr<MurkUdpSocket> localSocket;
    MurkEndpoint localPeer;
    MurkEndpoint tunnel;
    QVector<MurkRequestSlot> requestSlots;
    std::set<std::shared_ptr<MurkUdpSocket>> udpSockets;
    std::set<std::shared_ptr<MurkTcpConnection>> tcpConnections;
    std::set<uint32_t> serverAddresses; // network order; where UDP answers may come from

    // 0 before the first server answer, 1 while a tunnel is selected and alive, 2 after the
    // connection-lost timer has fired. Reports and local datagrams pass only in state 1.
    int linkState = 0;
    // Retries still allowed after the attempt now running.
    int attemptsLeft = 0;
    bool hopInProgress = false;
    bool useTcpNext = true;
    QByteArray token;

    uv_timer_t reportTimer;
    uv_timer_t handshakeTimer;
    uv_timer_t connectionLostTimer;
    uv_timer_t hopTimer;
    uv_timer_t flushTimer;
    uv_timer_t expiryTimer;
    bool hopTimerCreated = false;
    bool timersCreated = false;

    MurkFecSender sender;
    MurkFecReceiver receiver;

    // allocLocal offers libuv only the first MaxDatagram bytes; the headroom behind them lets
    // forwardLocal append without a copy.
    alignas(8) uint8_t localBuffer[MaxDatagram + PacketHeadroom];
    // One buffer serves every tunnel socket, since libuv runs the read callback straight after the
    // allocation callback. The next read overwrites it, so whatever outlasts the callback needs a
    // copy.
    alignas(8) uint8_t tunnelBuffer[MaxDatagram];

    uint8_t mask() { return uint8_t(rng() & 0xff); }
    int randomValue() { return int(rng() & 0x7fffffff); }

    // ---- sockets ----

    std::shared_ptr<MurkUdpSocket> newUdpSocket()
    {
        auto s = std::make_shared<MurkUdpSocket>();
        s->rt = this;
        // self is set only after a successful init, so a failed socket is freed on return. Once
        // initialised, the handle must be closed before its memory goes.
        if (uv_udp_init(&loop, &s->handle) != 0)
            return nullptr;
        s->handle.data = s.get();
        s->self = s;
        udpSockets.insert(s);
        return s;
    }

    void closeUdp(const std::shared_ptr<MurkUdpSocket> &s)
    {
        if (!s || s->closing)
            return;
        s->closing = true;
        uv_close(reinterpret_cast<uv_handle_t *>(&s->handle), [](uv_handle_t *h) {
            auto *sock = static_cast<MurkUdpSocket *>(h->data);
            std::shared_ptr<MurkUdpSocket> keep = std::move(sock->self);
            sock->rt->udpSockets.erase(keep);
        });
    }

    void closeTcp(const std::shared_ptr<MurkTcpConnection> &c)
    {
        if (!c || c->closing)
            return;
        c->closing = true;
        uv_close(reinterpret_cast<uv_handle_t *>(&c->handle), [](uv_handle_t *h) {
            auto *conn = static_cast<MurkTcpConnection *>(h->data);
            // The reader is emptied here and not in closeTcp itself, so a close made while feed()
            // is handing out frames leaves the reader intact until feed() is done.
            conn->reader.reset();
            conn->request.clear();
            std::shared_ptr<MurkTcpConnection> keep = std::move(conn->self);
            conn->rt->tcpConnections.erase(keep);
        });
    }

    void closeSlot(MurkRequestSlot &slot)
    {
        closeUdp(slot.udp);
        closeTcp(slot.tcp);
        slot.udp.reset();
        slot.tcp.reset();
    }

    // ---- sending ----

    void sendUdp(MurkUdpSocket *s, const sockaddr_in &to, QByteArray packet)
    {
        if (!s || s->closing || stopping)
            return;
        uv_buf_t buf = uv_buf_init(packet.data(), unsigned(packet.size()));
        const int rc = uv_udp_try_send(&s->handle, &buf, 1, reinterpret_cast<const sockaddr *>(&to));
        // Only a socket that cannot take the datagram now, or a platform without the direct call,
        // leads to the queue. Other errors drop the datagram, as UDP may lose it anyway.
        if (rc >= 0 || (rc != UV_EAGAIN && rc != UV_ENOSYS))
            return;
        // The request owns the bytes until libuv calls back.
        auto *req = new UdpSendRequest;
        req->data = std::move(packet);
        buf = uv_buf_init(req->data.data(), unsigned(req->data.size()));
        if (uv_udp_send(&req->req, &s->handle, &buf, 1, reinterpret_cast<const sockaddr *>(&to),
                        [](uv_udp_send_t *r, int) { delete reinterpret_cast<UdpSendRequest *>(r); })
            != 0)
            delete req;
    }

    void writeTcp(MurkTcpConnection *c, const QByteArray &packet, bool isData)
    {
        if (!c || c->closing || stopping)
            return;
        auto *stream = reinterpret_cast<uv_stream_t *>(&c->handle);
        // Data is dropped while more than tcp_write_queue_limit bytes wait, which bounds memory
        // and delay on a slow connection. Reports, echoes and requests are exempt, so the link
        // does not look dead just because it is busy.
        if (isData && uv_stream_get_write_queue_size(stream) > size_t(q->tcp_write_queue_limit))
            return;
        auto *req = new TcpWriteRequest;
        req->data = Wire::frame(packet);
        uv_buf_t buf = uv_buf_init(req->data.data(), unsigned(req->data.size()));
        if (uv_write(&req->req, stream, &buf, 1, [](uv_write_t *r, int) { delete reinterpret_cast<TcpWriteRequest *>(r); }) != 0)
            delete req;
    }

    // Sends on the selected server connection; dropped when there is none (yet).
    void sendTunnel(QByteArray packet, bool isData)
    {
        if (!tunnel.usable())
            return;
        if (tunnel.isTcp)
            writeTcp(tunnel.tcp.get(), packet, isData);
        else
            sendUdp(tunnel.udp.get(), tunnel.peer, std::move(packet));
    }

    // The bytes go to the local client as they are; synchronously when the socket can take
    // them at once, else from a copy owned by the send request.
    void sendLocal(const uint8_t *data, size_t length)
    {
        if (!localPeer.hasPeer || !localSocket || localSocket->closing || stopping)
            return;
        uv_buf_t buf = uv_buf_init(const_cast<char *>(reinterpret_cast<const char *>(data)), unsigned(length));
        const sockaddr *to = reinterpret_cast<const sockaddr *>(&localPeer.peer);
        const int rc = uv_udp_try_send(&localSocket->handle, &buf, 1, to);
        if (rc >= 0 || (rc != UV_EAGAIN && rc != UV_ENOSYS))
            return;
        sendUdp(localSocket.get(), localPeer.peer, QByteArray(reinterpret_cast<const char *>(data), int(length)));
    }

    // ---- timers ----

    void startTimer(uv_timer_t *t, uv_timer_cb cb, uint64_t timeout, uint64_t repeat = 0)
    {
        // Starting a timer that already runs sets it anew, which is how echoes push back the
        // connection-lost timer. While stopping, nothing is armed.
        if (!stopping)
            uv_timer_start(t, cb, timeout, repeat);
    }

    static MurkRuntime *of(uv_timer_t *t) { return static_cast<MurkRuntime *>(t->data); }

    // Keeps one timer on the earliest expiry of all open generations. With now = 1000 and an
    // expiry at 1020 it waits 20 ms; an expiry already past gives 0 and not a wrapped unsigned
    // difference.
    void armExpiry()
    {
        uint64_t at = 0;
        if (!receiver.nextExpiry(&at)) {
            uv_timer_stop(&expiryTimer);
            return;
        }
        const uint64_t now = uv_now(&loop);
        startTimer(&expiryTimer, [](uv_timer_t *t) {
            MurkRuntime *rt = of(t);
            rt->receiver.expire();
            rt->armExpiry();
        }, at > now ? at - now : 0);
    }

    void stopLoop()
    {
        // uv_stop ends the loop only after the current pass, so the flag keeps callbacks still due
        // in it from sending or arming timers.
        stopping = true;
        uv_stop(&loop);
    }

    // ---- handshake and hop ----

    void sendAttempt()
    {
        // Armed before any request goes out, so an attempt that finds no usable host still ends in
        // onHandshakeTimeout and counts.
        startTimer(&handshakeTimer, [](uv_timer_t *t) { of(t)->onHandshakeTimeout(); }, uint64_t(std::max(0, q->handshake_timeout)));
        bool tcp = false;
        if (q->transport_mode == 1)
            tcp = true;
        else if (q->transport_mode == 0)
            tcp = false;
        else
            tcp = useTcpNext;
        // In modes other than 0 and 1 attempts alternate: TCP, UDP, TCP and so on from a fresh
        // start, but UDP first after select() has cleared the flag.
        useTcpNext = !useTcpNext;

        const QList<RemoteHost> &hosts = tcp ? q->tcp_remote_hosts : q->udp_remote_hosts;
        for (MurkRequestSlot &slot : requestSlots) {
            // Dropping the last attempt's sockets means a late answer to them matches no slot.
            closeSlot(slot);
            const QByteArray body = hopInProgress ? MurkPackets::hopRequest(token, mask())
                                                  : MurkPackets::handshakeRequest(uint32_t(q->request_big_packets), q->no_fragment, mask());
            // Without hosts the modulo below would divide by zero.
            if (hosts.isEmpty())
                continue;
            const RemoteHost &host = hosts.at(randomValue() % hosts.size());
            int port = host.firstPort;
            // Both ends are included: 4000 to 4009 gives a span of 10 and an offset of 0 to 9. A
            // last port not above the first means a single port.
            if (host.lastPort > host.firstPort)
                port = host.firstPort + randomValue() % (host.lastPort - host.firstPort + 1);
            slot.isTcp = tcp;
            // uv_ip4_addr parses dotted IPv4 only and resolves no names; a host name makes the
            // slot sit out this attempt.
            if (uv_ip4_addr(host.host.toLatin1().constData(), port, &slot.addr) != 0 || port <= 0 || port > 65535)
                continue;
            if (tcp)
                openTcp(slot, body);
            else
                openUdp(slot, body);
            qDebug("sending %s request to %s:%d using %s transport\n", hopInProgress ? "hop" : "handshake",
                   host.host.toLatin1().constData(), port, tcp ? "tcp" : "udp");
        }
    }

    void openUdp(MurkRequestSlot &slot, const QByteArray &body)
    {
        std::shared_ptr<MurkUdpSocket> s = newUdpSocket();
        if (!s)
            return;
        sockaddr_in any{};
        uv_ip4_addr("0.0.0.0", 0, &any);
        uv_udp_bind(&s->handle, reinterpret_cast<const sockaddr *>(&any), 0);
        uv_udp_recv_start(&s->handle, allocTunnel, onTunnelUdp);
        setBufferSizes(reinterpret_cast<uv_handle_t *>(&s->handle), q->sndbuf, q->rcvbuf);
        slot.udp = s;
        sendUdp(s.get(), slot.addr, body);
    }

    void openTcp(MurkRequestSlot &slot, const QByteArray &body)
    {
        auto c = std::make_shared<MurkTcpConnection>(MurkFrameReader::Handler());
        MurkTcpConnection *raw = c.get();
        // The reader is replaced after construction because its handler needs the object's
        // address. It captures a raw pointer, as a shared one stored inside the object would keep
        // it alive for ever.
        c->reader = MurkFrameReader([raw](uint8_t *p, size_t n) {
            // A frame handled earlier in this chunk may have closed the connection.
            if (!raw->closing)
                raw->rt->onTunnelPacket(p, n, true, nullptr, raw);
        });
        c->rt = this;
        // Passing AF_INET creates the socket now and not at connect time, so the options below
        // have something to act on.
        if (uv_tcp_init_ex(&loop, &c->handle, AF_INET) != 0)
            return;
        c->handle.data = raw;
        c->connectReq.data = raw;
        c->self = c;
        tcpConnections.insert(c);
        slot.tcp = c;
        uv_tcp_nodelay(&c->handle, 1);
        setBufferSizes(reinterpret_cast<uv_handle_t *>(&c->handle), q->sndbuf, q->rcvbuf);
        c->request = body;
        if (uv_tcp_connect(&c->connectReq, &c->handle, reinterpret_cast<const sockaddr *>(&slot.addr), onTcpConnect) != 0)
            closeTcp(c);
    }

    static void onTcpConnect(uv_connect_t *req, int status)
    {
        auto *c = static_cast<MurkTcpConnection *>(req->data);
        MurkRuntime *rt = c->rt;
        if (status < 0 || c->closing) {
            c->request.clear();
            if (!c->closing)
                rt->closeTcp(c->shared_from_this());
            return;
        }
        uv_read_start(reinterpret_cast<uv_stream_t *>(&c->handle), allocTunnel, onTcpRead);
        const QByteArray request = std::move(c->request);
        c->request.clear();
        // Sent as non-data so that the queue limit cannot drop it.
        rt->writeTcp(c, request, false);
    }

    static void allocTunnel(uv_handle_t *h, size_t, uv_buf_t *buf)
    {
        MurkRuntime *rt = h->type == UV_TCP ? static_cast<MurkTcpConnection *>(h->data)->rt
                                            : static_cast<MurkUdpSocket *>(h->data)->rt;
        *buf = uv_buf_init(reinterpret_cast<char *>(rt->tunnelBuffer), sizeof rt->tunnelBuffer);
    }

    static void onTcpRead(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
    {
        auto *c = static_cast<MurkTcpConnection *>(stream->data);
        // End of stream or an error only closes the connection. If it was the tunnel, usable() is
        // false from now on and the connection-lost timer brings on the hop or the exit.
        if (nread < 0) {
            c->rt->closeTcp(c->shared_from_this());
            return;
        }
        if (nread == 0 || c->closing)
            return;
        // Keep the connection alive while its frames are handled, whatever they close.
        std::shared_ptr<MurkTcpConnection> keep = c->shared_from_this();
        c->reader.feed(reinterpret_cast<const uint8_t *>(buf->base), size_t(nread));
    }

    static void onTunnelUdp(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned flags)
    {
        auto *s = static_cast<MurkUdpSocket *>(h->data);
        MurkRuntime *rt = s->rt;
        // libuv reports an empty read with nread 0 and no address. Partial datagrams are refused
        // because the trailer sits behind the datagram and would be cut off.
        if (nread <= 0 || !addr || (flags & UV_UDP_PARTIAL) || s->closing || addr->sa_family != AF_INET)
            return;
        // Only the configured servers may talk to us.
        const uint32_t from = reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr;
        if (!rt->serverAddresses.count(from))
            return;
        rt->onTunnelPacket(reinterpret_cast<uint8_t *>(buf->base), size_t(nread), false, s, nullptr);
    }

    void onTunnelPacket(uint8_t *buf, size_t length, bool tcp, MurkUdpSocket *udp, MurkTcpConnection *conn)
    {
        if (stopping || length == 0)
            return;
        MurkReceiveContext context;
        context.established = linkState != 0;
        context.hopInProgress = hopInProgress;
        MurkPacketView view;
        // A UDP datagram stays scrambled here; the receiver unscrambles it as it stores it.
        if (!openPacketDeferred(buf, length, tcp ? MurkTransport::Tcp : MurkTransport::Udp, context, &view))
            return;
        switch (view.type) {
        case ReportPacket:
            sendTunnel(MurkPackets::echo(readReport(view).timeMs, mask()), false);
            break;
        case DataPacket:
            if (tcp) {
                // TCP data goes straight on; UDP data passes through the receiver, which drops
                // duplicates and rebuilds lost packets before it calls sendLocal.
                sendLocal(view.payload, view.payloadLength);
            } else {
                receiver.receive(view.payload, view.payloadLength, view.datagramMask);
                armExpiry();
            }
            break;
        case EchoPacket:
            // In state 2 an echo no longer helps: the hop is already under way, and only an answer
            // to it restores state 1.
            if (linkState == 1)
                startTimer(&connectionLostTimer, [](uv_timer_t *t) { of(t)->onConnectionLost(); },
                           uint64_t(std::max(0, q->connection_lost_timeout)));
            break;
        case HandshakeResponsePacket: {
            // Only sockets of the current attempt match. After the first answer select() has
            // emptied the slots, so answers from the parallel requests end here.
            const int slot = findSlot(tcp, udp, conn);
            if (slot < 0) {
                qDebug("warning: hop socket mismatch\n");
                return;
            }
            applyHandshakeToken(view, &token);
            qDebug("connection established\n");
            select(slot);
            emit q->connection_establishedsg(q->bound_port());
            break;
        }
        case HopResponsePacket: {
            const int slot = findSlot(tcp, udp, conn);
            if (slot < 0) {
                qDebug("warning: hop socket mismatch\n");
                return;
            }
            qDebug("connection established after hop\n");
            hopInProgress = false;
            select(slot);
            break;
        }
        default:
            break;
        }
    }

    int findSlot(bool tcp, MurkUdpSocket *udp, MurkTcpConnection *conn) const
    {
        for (int i = 0; i < requestSlots.size(); ++i) {
            const MurkRequestSlot &s = requestSlots.at(i);
            if (s.isTcp != tcp)
                continue;
            // Matched by object, not by address, since several slots may have picked the same
            // server.
            if (tcp ? (s.tcp && s.tcp.get() == conn) : (s.udp && s.udp.get() == udp))
                return i;
        }
        return -1;
    }

    void select(int index)
    {
        linkState = 1;
        uv_timer_stop(&handshakeTimer);
        startTimer(&connectionLostTimer, [](uv_timer_t *t) { of(t)->onConnectionLost(); },
                   uint64_t(std::max(0, q->connection_lost_timeout)));
        if (q->hop_enabled && hopTimerCreated)
            startTimer(&hopTimer, [](uv_timer_t *t) { of(t)->onHopTimer(); }, uint64_t(std::max(0, q->hop_interval)));

        // The old tunnel is closed first, as the assignment below only drops the reference and
        // would leave the socket open until tear-down. At the first handshake both pointers are
        // null.
        closeUdp(tunnel.udp);
        closeTcp(tunnel.tcp);
        MurkRequestSlot &chosen = requestSlots[index];
        tunnel = MurkEndpoint();
        tunnel.isTcp = chosen.isTcp;
        if (chosen.isTcp) {
            tunnel.tcp = std::move(chosen.tcp);
        } else {
            tunnel.udp = std::move(chosen.udp);
            tunnel.peer = chosen.addr;
            tunnel.hasPeer = true;
        }
        chosen.tcp.reset();
        chosen.udp.reset();
        // The chosen socket has been moved out of its slot, so this loop closes only the losers.
        for (MurkRequestSlot &other : requestSlots)
            closeSlot(other);
        useTcpNext = false;
    }

    void onHandshakeTimeout()
    {
        for (MurkRequestSlot &slot : requestSlots)
            closeSlot(slot);
        // With handshake_attempts = 3 the first attempt runs uncounted and three retries follow,
        // four in all.
        if (attemptsLeft > 0) {
            --attemptsLeft;
            sendAttempt();
        } else if (linkState != 1) {
            // No tunnel works in state 0 or 2, so the run ends.
            qDebug("failed to establish connection, exiting\n");
            stopLoop();
            emit q->connection_refused();
        } else {
            // The old tunnel still answers, so a failed hop just leaves it in use.
            hopInProgress = false;
        }
    }

    // Leaves the tunnel untouched, so in state 1 traffic flows on until select() replaces it.
    void startHop()
    {
        attemptsLeft = q->handshake_attempts;
        hopInProgress = true;
        sendAttempt();
    }

    void onConnectionLost()
    {
        // Set even while a hop is running: it makes onHandshakeTimeout end the run when that hop
        // fails, and it stops local traffic into the dead tunnel.
        linkState = 2;
        if (q->hop_enabled) {
            if (hopInProgress)
                return;
            qDebug("hopping because connection lost\n");
            startHop();
        } else {
            qDebug("connection lost, exiting since hop is disabled\n");
            stopLoop();
            emit q->connection_timeouted();
        }
    }

    void onHopTimer()
    {
        if (hopInProgress)
            return;
        qDebug("hopping because regular interval has expired\n");
        startHop();
    }

    void onReportTimer()
    {
        if (linkState != 1)
            return;
        const MurkReportCounts counts = receiver.receivedGenerations().takeReport(uv_now(&loop));
        MurkReportPayload report;
        report.firstGeneration = counts.firstGeneration;
        report.lastGeneration = counts.lastGeneration;
        report.received = counts.received;
        report.timeMs = uv_now(&loop);
        sendTunnel(MurkPackets::report(report, mask()), false);
    }

    // ---- local side ----

    static void allocLocal(uv_handle_t *h, size_t, uv_buf_t *buf)
    {
        MurkRuntime *rt = static_cast<MurkUdpSocket *>(h->data)->rt;
        *buf = uv_buf_init(reinterpret_cast<char *>(rt->localBuffer), unsigned(MaxDatagram));
    }

    static void onLocalUdp(uv_udp_t *h, ssize_t nread, const uv_buf_t *, const sockaddr *addr, unsigned flags)
    {
        auto *s = static_cast<MurkUdpSocket *>(h->data);
        MurkRuntime *rt = s->rt;
        if (nread <= 0 || !addr || (flags & UV_UDP_PARTIAL) || s->closing || rt->stopping)
            return;
        if (!isLoopbackSender(addr) || rt->linkState != 1 || !rt->tunnel.usable())
            return;
        // The last accepted sender gets the answers, so a client that changes its port is followed
        // with its next datagram.
        std::memcpy(&rt->localPeer.peer, addr, sizeof(sockaddr_in));
        rt->localPeer.hasPeer = true;
        rt->forwardLocal(size_t(nread));
    }

    // The datagram sits at the start of localBuffer with room behind it: the packet is
    // built in place.
    void forwardLocal(size_t length)
    {
        if (tunnel.isTcp) {
            // TCP data goes without a trailer, so it uses up no generation numbers. The raw
            // wrapper avoids a copy of localBuffer.
            writeTcp(tunnel.tcp.get(), MurkPackets::data(QByteArray::fromRawData(reinterpret_cast<const char *>(localBuffer), int(length)), nullptr, mask()), true);
            return;
        }
        const MurkFecSender::Step step = sender.next();
        // For 1200 bytes the generation id goes to offset 1200, its size to 1204 and the index to
        // 1208; the type byte follows the trailer.
        uint8_t *p = localBuffer + length;
        Wire::putU32Le(p, step.trailer.generationId);
        Wire::putU32Le(p + 4, step.trailer.generationSize);
        p[8] = step.trailer.index;
        localBuffer[length + Wire::TrailerSize] = DataPacket;
        // Scrambling covers the trailer and type too. Its result is the length to send, and
        // PacketHeadroom reserves room for what it adds.
        const size_t packetLength = Wire::scramble(localBuffer, length + Wire::TrailerSize + 1, mask());
        uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(localBuffer), unsigned(packetLength));
        const int rc = uv_udp_try_send(&tunnel.udp->handle, &buf, 1, reinterpret_cast<const sockaddr *>(&tunnel.peer));
        if (rc == UV_EAGAIN || rc == UV_ENOSYS)
            sendUdp(tunnel.udp.get(), tunnel.peer, QByteArray(reinterpret_cast<const char *>(localBuffer), int(packetLength)));
        if (step.startFlushTimer)
            startTimer(&flushTimer, [](uv_timer_t *t) { of(t)->sender.onFlushTimer(); }, MurkFec::FlushIntervalMs);
        if (step.stopFlushTimer)
            uv_timer_stop(&flushTimer);
    }

    // ---- run ----

    bool setUp()
    {
        rng.seed(uint32_t(std::time(nullptr)));
        // Needed before the first repair packet is solved, or every product would read as 0.
        Gf256::init();
        if (uv_loop_init(&loop) != 0)
            return false;
        {
            // close_murk() reads these fields from another thread under the same lock, so it sees
            // the handle either not at all or fully set up.
            std::lock_guard<std::mutex> lock(q->m_wakeMutex);
            uv_async_init(&loop, &wakeup, [](uv_async_t *a) { static_cast<MurkRuntime *>(a->data)->stopLoop(); });
            wakeup.data = this;
            wakeupOpen = true;
            q->m_runtime = this;
        }

        for (const QList<RemoteHost> *list : {&q->udp_remote_hosts, &q->tcp_remote_hosts})
            for (const RemoteHost &h : *list) {
                sockaddr_in a{};
                if (uv_ip4_addr(h.host.toLatin1().constData(), 0, &a) == 0)
                    serverAddresses.insert(a.sin_addr.s_addr);
            }

        for (uv_timer_t *t : {&reportTimer, &handshakeTimer, &connectionLostTimer, &flushTimer, &expiryTimer}) {
            uv_timer_init(&loop, t);
            t->data = this;
        }
        if (q->hop_enabled) {
            uv_timer_init(&loop, &hopTimer);
            hopTimer.data = this;
            hopTimerCreated = true;
        }
        timersCreated = true;
        return true;
    }

    bool bindLocal()
    {
        linkState = 0;
        attemptsLeft = q->handshake_attempts;
        hopInProgress = false;
        localSocket = newUdpSocket();
        if (!localSocket)
            return false;
        sockaddr_in local{};
        // Port 0 is allowed and lets the system choose, which is why the bound port is read back
        // below.
        if (uv_ip4_addr(LocalBindAddress, q->local_port, &local) != 0 || q->local_port < 0 || q->local_port > 65535) {
            qDebug("failed to bind local udp port %d, exiting\n", q->local_port);
            return false;
        }
        // No address reuse: a port another socket holds must fail here.
        const int rc = uv_udp_bind(&localSocket->handle, reinterpret_cast<const sockaddr *>(&local), 0);
        if (rc != 0) {
            qDebug("failed to bind local udp port %d, exiting\n", q->local_port);
            return false;
        }
        uv_udp_recv_start(&localSocket->handle, allocLocal, onLocalUdp);
        setBufferSizes(reinterpret_cast<uv_handle_t *>(&localSocket->handle), q->sndbuf, q->rcvbuf);
        useTcpNext = true;
        sockaddr_in name{};
        int len = sizeof name;
        uv_udp_getsockname(&localSocket->handle, reinterpret_cast<sockaddr *>(&name), &len);
        q->m_boundPort = ntohs(name.sin_port);
        localPeer.udp = localSocket;
        qDebug("starting client on udp port %d\n", q->bound_port());
        return true;
    }

    void run()
    {
        if (!setUp())
            return;
        // A failed bind still goes through tearDown(), since the loop, wakeup handle and timers
        // are open by now.
        if (!bindLocal()) {
            emit q->connection_refused();
        } else {
            // A repeat of 0 would make libuv fire the timer once only, so the interval is at least
            // 1 ms. Runs before the link is up do nothing.
            startTimer(&reportTimer, [](uv_timer_t *t) { of(t)->onReportTimer(); }, 0, uint64_t(std::max(1, q->report_interval)));
            // Clamped to 1 to 10: a setting of 0 gives 1 slot and 25 gives 10.
            requestSlots.resize(std::max(1, std::min(q->parallel_requests, 10)));
            sendAttempt();
            // A stop requested before setUp() published m_runtime sent no wakeup, so the flag is
            // checked here. A later one has its wakeup pending, and the loop ends on it.
            if (!q->m_stopRequested.load())
                uv_run(&loop, UV_RUN_DEFAULT);
        }
        tearDown();
    }

    void tearDown()
    {
        stopping = true;
        {
            std::lock_guard<std::mutex> lock(q->m_wakeMutex);
            // Withdrawn before the handle is closed, so close_murk() cannot signal a closing
            // handle.
            q->m_runtime = nullptr;
            if (wakeupOpen)
                uv_close(reinterpret_cast<uv_handle_t *>(&wakeup), nullptr);
            wakeupOpen = false;
        }
        for (MurkRequestSlot &slot : requestSlots)
            closeSlot(slot);
        closeUdp(tunnel.udp);
        closeTcp(tunnel.tcp);
        closeUdp(localSocket);
        const auto udps = udpSockets;
        for (const auto &s : udps)
            closeUdp(s);
        const auto tcps = tcpConnections;
        for (const auto &c : tcps)
            closeTcp(c);
        if (timersCreated) {
            for (uv_timer_t *t : {&reportTimer, &handshakeTimer, &connectionLostTimer, &flushTimer, &expiryTimer})
                uv_close(reinterpret_cast<uv_handle_t *>(t), nullptr);
            if (hopTimerCreated)
                uv_close(reinterpret_cast<uv_handle_t *>(&hopTimer), nullptr);
        }
        // Anything else still open (nothing should be) is closed as well.
        uv_walk(&loop, [](uv_handle_t *h, void *) {
            if (!uv_is_closing(h))
                uv_close(h, nullptr);
        }, nullptr);
        // Close callbacks run only inside the loop. With every handle closing, this returns once
        // they are done, and only then may the sockets be freed and the loop closed.
        uv_run(&loop, UV_RUN_DEFAULT);
        receiver.clear();
        sender.clear();
        tunnel = MurkEndpoint();
        localPeer = MurkEndpoint();
        localSocket.reset();
        requestSlots.clear();
        uv_loop_close(&loop);
    }
};

murk::murk()
    : QThread(nullptr)
{
}

murk::~murk()
{
    // The runtime uses this object through q, so the thread must end before the members go.
    if (isRunning()) {
        close_murk();
        wait();
    }
}

void murk::close_murk()
{
    // Set before the lock is taken: if the runtime is not published yet, run() finds the flag
    // instead of a wakeup.
    m_stopRequested = true;
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    if (m_runtime && m_runtime->wakeupOpen)
        uv_async_send(&m_runtime->wakeup);
}

void murk::run()
{
    if (m_stopRequested.load())
        return;
    auto rt = std::make_unique<MurkRuntime>(this);
    rt->run();
}

} // namespace QMurk
