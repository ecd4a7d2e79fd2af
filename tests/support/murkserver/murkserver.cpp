/*
 * Runs a UDP test server with two sockets on one libuv loop. Datagrams from the feed socket
 * collect in pending until the generation is full or its timer fires; flush() then encodes them,
 * puts the packets in the planned order and hands them to transmit(), which drops a packet or
 * sends it scrambled to the client. bind() has to come before run() and turns away addresses that
 * are not loopback. The counters are atomic so that other threads can read them during a run.
 */
#include "murkserver.h"

#include "veltobuildconfig.h"

#include <uv.h>

#include <cstring>
#include <tuple>
#include <random>

namespace MurkTest {

// Takes numeric addresses only and looks nothing up, so a host name such as "localhost" gives
// false.
bool isLoopbackAddress(const QByteArray &address)
{
    sockaddr_in v4;
    if (uv_ip4_addr(address.constData(), 0, &v4) == 0)
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    sockaddr_in6 v6;
    if (uv_ip6_addr(address.constData(), 0, &v6) == 0)
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    return false;
}

namespace {

bool toSockaddr(const QByteArray &address, quint16 port, sockaddr_storage *out)
{
    std::memset(out, 0, sizeof *out);
    if (uv_ip4_addr(address.constData(), port, reinterpret_cast<sockaddr_in *>(out)) == 0)
        return true;
    return uv_ip6_addr(address.constData(), port, reinterpret_cast<sockaddr_in6 *>(out)) == 0;
}

} // namespace

// Lives on the heap behind d because libuv keeps pointers to the handles, which therefore must not
// move after bind().
struct MurkTestServer::Impl
{
    MurkTestServerConfig config;
    MurkFecEncoder encoder;
    MurkDropper dropper;
    std::mt19937 maskRng;
    uv_loop_t loop;
    uv_udp_t socket; // tunnel
    uv_udp_t feed;
    uv_timer_t flushTimer;
    uv_timer_t limitTimer;
    uv_async_t wakeup;
    // Set once the handles are initialised, even if binding a port then fails; it tells the
    // destructor that there are handles to close.
    bool bound = false;
    sockaddr_storage client;
    quint16 boundPort = 0;
    quint16 boundFeedPort = 0;
    QVector<QByteArray> pending;
    QVector<MurkServerPacket> heldRepairs;
    quint32 generation = 0;
    std::atomic<quint64> in{0};
    std::atomic<quint64> tunnelIn{0};
    std::atomic<quint64> sent{0};
    std::atomic<quint64> dropped{0};
    // One buffer serves both sockets: the loop is single-threaded, and the feed callback copies
    // the bytes out before the next read.
    char readBuffer[65536];

    explicit Impl(const MurkTestServerConfig &c)
        : config(c), maskRng(c.maskSeed)
    {
        if (config.bindAddress.isEmpty())
            config.bindAddress = MURK_TESTSERVER_BIND_ADDRESS;
        if (config.clientAddress.isEmpty())
            config.clientAddress = MURK_TESTSERVER_BIND_ADDRESS;
        config.generationSize = std::max(1, std::min(config.generationSize, 100));
        dropper.dropSequences(config.dropSequences);
        if (config.lossRate > 0)
            dropper.setBernoulli(config.lossRate, config.lossSeed);
        if (config.burstRate > 0)
            dropper.setBursts(config.burstRate, config.burstMin, config.burstMax, config.burstSeed);
        uv_loop_init(&loop);
    }

    // Dropped packets count as well, so a run that loses everything still reaches the limit.
    bool overLimit() const { return in + tunnelIn + sent + dropped >= config.maxPackets; }

    uint8_t nextMask() { return config.mask >= 0 ? uint8_t(config.mask) : uint8_t(maskRng() & 0xff); }

    // Each packet offered here ends up in exactly one of sent and dropped; a failed send counts as
    // dropped too.
    void transmit(const MurkServerPacket &packet)
    {
        if (dropper.drop(packet)) {
            ++dropped;
            return;
        }
        QByteArray wire = packet.scrambled(nextMask());
        uv_buf_t buf = uv_buf_init(wire.data(), unsigned(wire.size()));
        // uv_udp_try_send() sends at once or fails and never queues, so wire may be a local
        // buffer.
        if (uv_udp_try_send(&socket, &buf, 1, reinterpret_cast<const sockaddr *>(&client)) >= 0)
            ++sent;
        else
            ++dropped;
    }

    void flush()
    {
        // A generation that filled up early leaves its timer running; without this stop it would
        // fire into the next generation and cut it short.
        uv_timer_stop(&flushTimer);
        if (pending.isEmpty())
            return;
        QVector<MurkServerPacket> packets = encoder.encode(generation++, pending, config.repairRows, config.announceSize);
        pending.clear();
        MurkSendPlan plan = config.plan;
        // arrangePackets() gets a single generation here and has no next one to put the repairs
        // behind, so heldRepairs does the delay instead. With generations 0 and 1 the order is
        // sources 0, sources 1, repairs 0, and finish() sends repairs 1. repairsFirst wins if both
        // flags are set.
        const bool late = plan.lateRepairs && !plan.repairsFirst;
        plan.lateRepairs = false;
        QVector<MurkServerPacket> sources;
        QVector<MurkServerPacket> repairs;
        for (const MurkServerPacket &p : packets)
            (p.kind == MurkServerPacket::Source ? sources : repairs).append(p);
        QVector<MurkServerPacket> ordered = arrangePackets({late ? sources : packets}, plan);
        if (late) {
            ordered << heldRepairs;
            heldRepairs = repairs;
        }
        for (const MurkServerPacket &p : ordered) {
            if (overLimit()) {
                uv_stop(&loop);
                return;
            }
            transmit(p);
        }
    }

    void finish()
    {
        for (const MurkServerPacket &p : heldRepairs)
            transmit(p);
        heldRepairs.clear();
    }
};

MurkTestServer::MurkTestServer(const MurkTestServerConfig &config)
    : d(new Impl(config))
{
}

MurkTestServer::~MurkTestServer()
{
    if (d->bound) {
        // uv_close() only requests the closing, which completes in a later turn of the loop, and
        // uv_loop_close() refuses a loop that still has handles.
        uv_walk(
            &d->loop,
            [](uv_handle_t *h, void *) {
                if (!uv_is_closing(h))
                    uv_close(h, nullptr);
            },
            nullptr);
        uv_run(&d->loop, UV_RUN_DEFAULT);
    }
    uv_loop_close(&d->loop);
}

bool MurkTestServer::bind(QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (d->bound)
        return fail(QStringLiteral("already bound"));
    if (!isLoopbackAddress(d->config.bindAddress))
        return fail(QStringLiteral("refusing to bind %1: not a loopback address").arg(QString::fromLatin1(d->config.bindAddress)));
    if (!isLoopbackAddress(d->config.clientAddress))
        return fail(QStringLiteral("refusing to send to %1: not a loopback address").arg(QString::fromLatin1(d->config.clientAddress)));
    toSockaddr(d->config.clientAddress, d->config.clientPort, &d->client);

    uv_udp_init(&d->loop, &d->socket);
    uv_udp_init(&d->loop, &d->feed);
    uv_timer_init(&d->loop, &d->flushTimer);
    uv_timer_init(&d->loop, &d->limitTimer);
    uv_async_init(&d->loop, &d->wakeup, [](uv_async_t *a) { uv_stop(a->loop); });
    d->socket.data = d.get();
    d->feed.data = d.get();
    d->flushTimer.data = d.get();
    d->limitTimer.data = d.get();
    d->bound = true;
    for (auto [handle, wanted, bound] : {std::make_tuple(&d->socket, d->config.port, &d->boundPort),
                                         std::make_tuple(&d->feed, d->config.feedPort, &d->boundFeedPort)}) {
        sockaddr_storage local;
        toSockaddr(d->config.bindAddress, wanted, &local);
        const int rc = uv_udp_bind(handle, reinterpret_cast<const sockaddr *>(&local), 0);
        if (rc != 0)
            return fail(QStringLiteral("bind failed: %1").arg(QString::fromLatin1(uv_strerror(rc))));
        sockaddr_storage name;
        int len = sizeof name;
        // With a wanted port of 0 the system picks one, so the real number has to be read back.
        uv_udp_getsockname(handle, reinterpret_cast<sockaddr *>(&name), &len);
        *bound = name.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&name)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in *>(&name)->sin_port);
    }
    return true;
}

quint16 MurkTestServer::port() const
{
    return d->boundPort;
}

quint16 MurkTestServer::feedPort() const
{
    return d->boundFeedPort;
}

void MurkTestServer::run()
{
    if (!d->bound)
        return;
    uv_timer_start(
        &d->limitTimer, [](uv_timer_t *t) { uv_stop(t->loop); }, d->config.maxRunMs, 0);
    const auto alloc = [](uv_handle_t *h, size_t, uv_buf_t *buf) {
        Impl *impl = static_cast<Impl *>(h->data);
        *buf = uv_buf_init(impl->readBuffer, sizeof impl->readBuffer);
    };
    uv_udp_recv_start(&d->feed, alloc, [](uv_udp_t *s, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned) {
        Impl *impl = static_cast<Impl *>(s->data);
        // libuv also calls back with nread 0 and no address when nothing is left to read; an empty
        // datagram does have an address and is counted.
        if (nread < 0 || !addr)
            return;
        ++impl->in;
        // The timer starts with the first datagram and later ones do not restart it, so flushMs
        // limits how long the oldest one waits.
        if (impl->pending.isEmpty())
            uv_timer_start(
                &impl->flushTimer, [](uv_timer_t *t) { static_cast<Impl *>(t->data)->flush(); }, impl->config.flushMs, 0);
        impl->pending.append(QByteArray(buf->base, int(nread)));
        if (impl->pending.size() >= impl->config.generationSize)
            impl->flush();
        if (impl->overLimit())
            uv_stop(s->loop);
    });
    uv_udp_recv_start(&d->socket, alloc, [](uv_udp_t *s, ssize_t nread, const uv_buf_t *, const sockaddr *addr, unsigned) {
        Impl *impl = static_cast<Impl *>(s->data);
        if (nread < 0 || !addr)
            return;
        ++impl->tunnelIn;
        if (impl->overLimit())
            uv_stop(s->loop);
    });
    uv_run(&d->loop, UV_RUN_DEFAULT);
    uv_udp_recv_stop(&d->socket);
    uv_udp_recv_stop(&d->feed);
    // With late repairs, flush() still has to put the earlier held repairs behind the last sources
    // and hold the new ones, so finish() comes second.
    d->flush();
    d->finish();
}

void MurkTestServer::stop()
{
    // uv_async_send() may be called from any thread but uv_stop() may not, so the wakeup callback
    // calls uv_stop() on the loop's own thread.
    if (d->bound)
        uv_async_send(&d->wakeup);
}

quint64 MurkTestServer::datagramsIn() const
{
    return d->in;
}

quint64 MurkTestServer::tunnelPacketsIn() const
{
    return d->tunnelIn;
}

quint64 MurkTestServer::packetsSent() const
{
    return d->sent;
}

quint64 MurkTestServer::packetsDropped() const
{
    return d->dropped;
}

} // namespace MurkTest
