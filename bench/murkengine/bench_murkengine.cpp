// The Murk tunnel on loopback: packet rate and round-trip latency over UDP and TCP for
// 64, 512 and 1400-byte datagrams, printed beside plain UDP echo (the ceiling) and a null
// relay (a bare libuv forwarder on the same path without protocol work); then the loss
// left after forward error correction at 1, 5 and 10% server-to-client loss, beside the
// ideal bound computed from the server's own drops.
//
//   bench_murkengine [seconds per run, default 1]
//
// A section on regular hops shows the longest interruption of a steady stream.
//
// Everything runs on 127.0.0.0/8. The test server is the Qt-based protocol server on a
// thread of its own, so the tunnel's figures include its cost as well.
#include "murk/murktunnel.h"
#include "murkprotocolserver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <uv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

using namespace QMurk;
using namespace MurkTest;
using Clock = std::chrono::steady_clock;

namespace {

// Length of the rate phase in measure; the latency phase runs for at most about half of it. Set
// once in main before the sections start.
double g_seconds = 1.0;

sockaddr_in loopback(quint16 port, const char *ip = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

quint16 portOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Port 0 lets the kernel choose a free port, which portOf reads back. The receive timeout is what
// ends the blocking recv loops in this file: recv returns -1 once it expires, so a lost datagram
// cannot hang a run.
int udpSocket(quint16 port = 0, int timeoutMs = 200)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // Split into seconds and microseconds, as timeval needs: 200 ms becomes {0, 200000} and 1500
    // ms becomes {1, 500000}.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Asks for 4 MiB so that bursts queue in the socket instead of being dropped and counted as
    // loss. The kernel may grant less.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// Plain UDP echo on a blocking socket.
class EchoThread
{
public:
    // The thread starts inside the initializer list, so m_thread must stay the last member: m_fd
    // and m_stop have to be initialized before run reads them.
    EchoThread() : m_fd(udpSocket(0, 100)), m_thread([this] { run(); }) {}
    ~EchoThread()
    {
        // The flag is seen once recvfrom returns, at the latest after its 100 ms timeout. The
        // socket is closed after the join, so run does not use a closed descriptor.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    quint16 port() const { return portOf(m_fd); }

private:
    void run()
    {
        char buf[65536];
        while (!m_stop) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n > 0)
                sendto(m_fd, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A bare libuv forwarder: what the client sends to its front socket goes to the target
// from its back socket, and the answers go back to the last client.
class NullRelay
{
public:
    // The loop and its handles are set up on the new thread. The constructor waits for the
    // promise, so m_port is filled in and both sockets are bound before port() can be called.
    explicit NullRelay(quint16 target) : m_target(loopback(target))
    {
        std::promise<void> ready;
        m_thread = std::thread([this, &ready] { run(ready); });
        ready.get_future().wait();
    }
    ~NullRelay()
    {
        // uv_async_send may be called from a thread other than the loop's, unlike uv_stop, so the
        // stop request goes through this handle and uv_stop runs on the loop thread.
        uv_async_send(&m_stop);
        m_thread.join();
    }
    quint16 port() const { return m_port; }

private:
    // Both sockets receive into the same buffer. That works because the two callbacks run on one
    // thread and send with uv_udp_try_send, which is done with the data before the callback
    // returns. A queued uv_udp_send would need a buffer of its own.
    static void alloc(uv_handle_t *h, size_t, uv_buf_t *buf)
    {
        auto *self = static_cast<NullRelay *>(h->data);
        *buf = uv_buf_init(self->m_buffer, sizeof self->m_buffer);
    }
    void run(std::promise<void> &ready)
    {
        uv_loop_init(&m_loop);
        uv_udp_init(&m_loop, &m_front);
        uv_udp_init(&m_loop, &m_back);
        m_front.data = m_back.data = this;
        sockaddr_in any = loopback(0);
        uv_udp_bind(&m_front, reinterpret_cast<sockaddr *>(&any), 0);
        uv_udp_bind(&m_back, reinterpret_cast<sockaddr *>(&any), 0);
        // The front socket was bound to port 0, so the port clients must use is known only after
        // asking for it here.
        sockaddr_in name{};
        int len = sizeof name;
        uv_udp_getsockname(&m_front, reinterpret_cast<sockaddr *>(&name), &len);
        m_port = ntohs(name.sin_port);
        uv_async_init(&m_loop, &m_stop, [](uv_async_t *a) { uv_stop(a->loop); });
        uv_udp_recv_start(&m_front, alloc, [](uv_udp_t *h, ssize_t n, const uv_buf_t *buf, const sockaddr *from, unsigned) {
            auto *self = static_cast<NullRelay *>(h->data);
            // libuv also calls back with n == 0 and no address when there is nothing left to read,
            // and with n < 0 on errors; neither may overwrite the stored client.
            if (n <= 0 || !from)
                return;
            std::memcpy(&self->m_client, from, sizeof(sockaddr_in));
            uv_buf_t out = uv_buf_init(buf->base, unsigned(n));
            uv_udp_try_send(&self->m_back, &out, 1, reinterpret_cast<const sockaddr *>(&self->m_target));
        });
        uv_udp_recv_start(&m_back, alloc, [](uv_udp_t *h, ssize_t n, const uv_buf_t *buf, const sockaddr *from, unsigned) {
            auto *self = static_cast<NullRelay *>(h->data);
            if (n <= 0 || !from)
                return;
            uv_buf_t out = uv_buf_init(buf->base, unsigned(n));
            // Answers go to the sender of the latest front datagram, so the relay serves one
            // client at a time. In throughput, measure calls run one after another, and a new
            // socket takes over with its first datagram.
            uv_udp_try_send(&self->m_front, &out, 1, reinterpret_cast<const sockaddr *>(&self->m_client));
        });
        // Signalled only after the binds, the async handle and both receive starts, since the
        // destructor may use m_stop as soon as construction is over.
        ready.set_value();
        uv_run(&m_loop, UV_RUN_DEFAULT);
        // uv_stop leaves the handles open. They are closed here, and the second uv_run lets the
        // closes complete; otherwise uv_loop_close would report the loop as busy.
        uv_walk(&m_loop, [](uv_handle_t *h, void *) { if (!uv_is_closing(h)) uv_close(h, nullptr); }, nullptr);
        uv_run(&m_loop, UV_RUN_DEFAULT);
        uv_loop_close(&m_loop);
    }

    sockaddr_in m_target;
    sockaddr_in m_client{};
    uv_loop_t m_loop;
    uv_udp_t m_front;
    uv_udp_t m_back;
    uv_async_t m_stop;
    quint16 m_port = 0;
    char m_buffer[65536];
    std::thread m_thread;
};

// The protocol server on its own thread with its own event loop.
class ServerThread : public QThread
{
public:
    // start() comes after the members are initialized because run reads m_config and m_ports at
    // once. Waiting on m_ready makes base() and server() usable when the constructor returns.
    explicit ServerThread(const MurkProtocolServerConfig &config, int ports = 1) : m_config(config), m_ports(ports)
    {
        start();
        m_ready.get_future().wait();
    }
    ~ServerThread() override
    {
        quit();
        wait();
    }
    quint16 base() const { return m_base; }
    MurkProtocolServer *server() const { return m_server; }

protected:
    void run() override
    {
        // The server is created on this thread's stack, so it belongs to this thread's event loop.
        // The pointer from server() is good until exec returns, that is, until the destructor
        // calls quit.
        MurkProtocolServer server(m_config);
        m_server = &server;
        m_base = server.listenBlock(QHostAddress(QStringLiteral("127.0.0.51")), m_ports, true, true);
        m_ready.set_value();
        exec();
        m_server = nullptr;
    }

private:
    MurkProtocolServerConfig m_config;
    int m_ports;
    std::promise<void> m_ready;
    MurkProtocolServer *m_server = nullptr;
    quint16 m_base = 0;
};

// Hops seen so far, counted by the message handler in main. Atomic because a Qt message handler
// runs on whichever thread logs. Readers take the difference between two loads, since it is never
// reset.
std::atomic<int> g_hops{0};

// Opens a tunnel and runs a local event loop until it is established, has finished or 10 seconds
// have passed. Returns null unless it is established. Mode 0 is UDP and 1 is TCP; a hop interval
// of 0 turns hopping off, and hopPorts is then ignored.
std::unique_ptr<MurkTunnel> openTunnel(quint16 base, int mode, int hopIntervalMs = 0, int hopPorts = 0)
{
    MurkTunnelTestSettings s;
    s.udpPort = s.tcpPort = base;
    s.handshakeTimeoutMs = 1000;
    if (hopIntervalMs > 0) {
        s.hopIntervalMs = hopIntervalMs;
        // Hops use the ports after the base port: with hopPorts 3 the range is base + 1 to base +
        // 3, matching the block of four ports that hopGap requests.
        s.udpHopFirstPort = s.tcpHopFirstPort = base + 1;
        s.udpHopLastPort = s.tcpHopLastPort = base + hopPorts;
    }
    // These settings are set globally, not passed to the tunnel, so they must be in place before
    // it is constructed. Starting from a fresh struct keeps one tunnel's hop settings from
    // carrying over to the next.
    setMurkTunnelTestSettings(s);
    MurkTunnelInfo info;
    info.servers = QStringList{QStringLiteral("127.0.0.51")};
    info.requestPacketSize = 1400;
    info.transportMode = mode;
    info.hopEnabled = hopIntervalMs > 0;
    auto tunnel = std::make_unique<MurkTunnel>(info);
    QEventLoop loop;
    QObject::connect(tunnel.get(), &MurkTunnel::established, &loop, &QEventLoop::quit);
    // A failed handshake ends in finished rather than established; listening for both avoids
    // sitting out the full 10 seconds.
    QObject::connect(tunnel.get(), &MurkTunnel::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    if (tunnel->tunnelState() != MurkTunnel::EstablishedTunnelState)
        return nullptr;
    return tunnel;
}

struct Figures
{
    double rate = 0;      // round trips per second with a window of 16
    double latencyUs = 0; // median round trip, one in flight
};

// Drives one path: numbered datagrams of the given size to port, counted when they return.
Figures measure(quint16 port, int size)
{
    Figures f;
    const int fd = udpSocket(0, 200);
    const sockaddr_in to = loopback(port);
    // At least 16 bytes, so writing the sequence number stays inside the buffer whatever the size;
    // send still transmits exactly size bytes.
    std::vector<char> buf(size_t(std::max(size, 16)), 'x');
    std::vector<char> in(65536);
    auto send = [&](uint32_t seq) {
        std::memcpy(buf.data(), &seq, 4);
        sendto(fd, buf.data(), size_t(size), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    };
    // Warm-up: the local client's first datagram teaches the tunnel where to answer.
    for (int i = 0; i < 20; ++i) {
        send(0);
        if (recv(fd, in.data(), in.size(), 0) > 0)
            break;
    }
    // Drain whatever is left of the warm-up.
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Warm-up may have sent several datagrams before the first answer came. Late answers would
    // otherwise be counted in the rate, so this reads until 20 ms pass in silence.
    while (recv(fd, in.data(), in.size(), 0) > 0) {
    }
    tv = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    const int window = 16;
    uint32_t seq = 1;
    uint64_t back = 0;
    for (int i = 0; i < window; ++i)
        send(seq++);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(g_seconds);
    while (Clock::now() < end) {
        if (recv(fd, in.data(), in.size(), 0) > 0)
            ++back;
        // One out per one back; a timeout (loss) refills the window.
        send(seq++);
    }
    // Divides by the time really elapsed, because the last recv can run up to 200 ms past the end.
    // For example, 60000 answers in 1.2 s give 50000 per second.
    f.rate = double(back) / std::chrono::duration<double>(Clock::now() - start).count();
    // Up to a window of answers is still under way. They are read off here so the latency phase
    // starts with nothing in flight.
    while (recv(fd, in.data(), in.size(), 0) > 0) {
    }

    std::vector<double> rtts;
    const auto latencyEnd = Clock::now() + std::chrono::duration<double>(g_seconds / 2);
    while (Clock::now() < latencyEnd && rtts.size() < 20000) {
        const uint32_t id = seq++;
        const auto t0 = Clock::now();
        send(id);
        while (recv(fd, in.data(), in.size(), 0) > 0) {
            uint32_t got = 0;
            std::memcpy(&got, in.data(), 4);
            // Answers to earlier datagrams are skipped, so a late one is not timed against the
            // wrong start. If recv times out first, the attempt leaves no sample: losses do not
            // show up in the median.
            if (got == id) {
                rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                break;
            }
        }
    }
    if (!rtts.empty()) {
        // nth_element puts just the middle value in place, which is cheaper than a full sort. For
        // an even count it is the upper of the two middle values: with 4 samples, index 2. Without
        // samples the latency stays 0.
        std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
        f.latencyUs = rtts[rtts.size() / 2];
    }
    close(fd);
    return f;
}

void throughput()
{
    EchoThread echo;
    NullRelay relay(echo.port());
    // One datagram per generation and no repair rows: the server answers at once
    // instead of waiting for its generation to fill or flush.
    MurkProtocolServerConfig config;
    config.maxPadding = 0;
    config.generationSize = 1;
    ServerThread server(config);
    // Both tunnels stay up through all sizes. They are declared after the server and so are
    // destroyed before it, also on the early return.
    auto udp = openTunnel(server.base(), 0);
    auto tcp = openTunnel(server.base(), 1);
    if (!udp || !tcp) {
        std::printf("the tunnels did not come up\n");
        return;
    }
    std::printf("%6s  %12s %12s %12s %12s   %8s %8s   %s\n", "bytes", "udp echo/s", "relay/s", "tunnel udp/s",
                "tunnel tcp/s", "udp/rel", "tcp/rel", "median RTT us: echo relay udp tcp");
    for (int size : {64, 512, 1400}) {
        const Figures e = measure(echo.port(), size);
        const Figures r = measure(relay.port(), size);
        const Figures u = measure(udp->localTunnelPort(), size);
        const Figures t = measure(tcp->localTunnelPort(), size);
        std::printf("%6d  %12.0f %12.0f %12.0f %12.0f   %8.2f %8.2f   %.0f %.0f %.0f %.0f\n", size, e.rate, r.rate, u.rate,
                    t.rate, u.rate / r.rate, t.rate / r.rate, e.latencyUs, r.latencyUs, u.latencyUs, t.latencyUs);
    }
    std::printf("goal: tunnel udp / relay >= 0.7 at 1400 bytes\n");
    // finished is connected before stop is called, so the signal cannot be missed, and the loop
    // keeps the tunnel and the server alive until the shutdown is over.
    for (auto *t : {udp.get(), tcp.get()}) {
        QEventLoop loop;
        QObject::connect(t, &MurkTunnel::finished, &loop, &QEventLoop::quit);
        t->stop();
        loop.exec();
    }
}

void residualLoss()
{
    std::printf("\nresidual loss after FEC, generations of 10 with 2 repair rows, 5000 datagrams of 512 bytes:\n");
    std::printf("%6s  %10s %10s %10s\n", "loss", "measured", "ideal", "ratio");
    for (double loss : {0.01, 0.05, 0.10}) {
        MurkProtocolServerConfig config;
        config.generationSize = 10;
        config.repairRows = {0, 1};
        config.lossRate = loss;
        // A fixed seed, so the server's random drops start from the same state in each run and for
        // each loss rate.
        config.lossSeed = 11;
        ServerThread server(config);
        auto tunnel = openTunnel(server.base(), 0);
        if (!tunnel) {
            std::printf("the tunnel did not come up\n");
            return;
        }
        // The 300 ms timeout matters in the warm-up and in the last read below; the reads in
        // between use MSG_DONTWAIT.
        const int fd = udpSocket(0, 300);
        const sockaddr_in to = loopback(tunnel->localTunnelPort());
        std::vector<char> buf(512, 'y');
        std::vector<char> in(65536);
        // The first datagram (id 0) teaches the tunnel the local client; it may be lost.
        for (int i = 0; i < 20; ++i) {
            uint32_t zero = 0;
            std::memcpy(buf.data(), &zero, 4);
            sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            if (recv(fd, in.data(), in.size(), 0) > 0)
                break;
        }
        while (recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0) {
        }
        // Baselines taken after the warm-up, so the id 0 datagrams sent until then stay out of the
        // ideal figure.
        const quint64 sentBefore = server.server()->sourcesToClient();
        const quint64 idealBefore = server.server()->idealSourcesLost();
        const int n = 5000;
        // Indexed by id from 1 to n; slot 0 is unused because id 0 belongs to the warm-up. It
        // makes a datagram count once even if it arrives twice.
        std::vector<bool> seen(size_t(n) + 1, false);
        int received = 0;
        for (uint32_t id = 1; id <= uint32_t(n); ++id) {
            std::memcpy(buf.data(), &id, 4);
            sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            // Whole generations at a gentle pace, reading what came back meanwhile.
            if (id % 10 == 0) {
                // The 500 pauses add at least 0.25 s to a run and keep the queues short, so that
                // overflow is not mistaken for the simulated loss.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                ssize_t r;
                while ((r = recv(fd, in.data(), in.size(), MSG_DONTWAIT)) > 0) {
                    uint32_t got = 0;
                    std::memcpy(&got, in.data(), 4);
                    if (got >= 1 && got <= uint32_t(n) && !seen[got]) {
                        seen[got] = true;
                        ++received;
                    }
                }
            }
        }
        ssize_t r;
        // Reads until 300 ms pass without an answer, before the server's counters are read, so
        // late and repaired datagrams are still counted as received.
        while ((r = recv(fd, in.data(), in.size(), 0)) > 0) {
            uint32_t got = 0;
            std::memcpy(&got, in.data(), 4);
            if (got >= 1 && got <= uint32_t(n) && !seen[got]) {
                seen[got] = true;
                ++received;
            }
        }
        close(fd);
        const double sent = double(server.server()->sourcesToClient() - sentBefore);
        const double ideal = double(server.server()->idealSourcesLost() - idealBefore) / std::max(1.0, sent);
        // Counts whatever is missing from the whole round trip, while ideal covers the server's
        // drops towards the client. With 4990 of 5000 back, measured is 0.002, printed as 0.200%.
        const double measured = 1.0 - double(received) / double(n);
        std::printf("%5.0f%%  %9.3f%% %9.3f%% %10.2f\n", loss * 100, measured * 100, ideal * 100,
                    ideal > 0 ? measured / ideal : 0.0);
        QEventLoop loop;
        QObject::connect(tunnel.get(), &MurkTunnel::finished, &loop, &QEventLoop::quit);
        tunnel->stop();
        loop.exec();
    }
}

// A steady stream through regular hops: the longest gap between two answers, beside the
// median round trip. The old link carries data until the hop's answer arrives.
void hopGap()
{
    MurkProtocolServerConfig config;
    config.generationSize = 1;
    ServerThread server(config, 4);
    // Each transport runs without hops first and then with one every 250 ms, so the lines can be
    // compared in pairs. At that interval 3 seconds leave room for about 12 hops.
    for (const auto &[mode, interval] : {std::pair<int, int>{0, 0}, {0, 250}, {1, 0}, {1, 250}}) {
        auto tunnel = openTunnel(server.base(), mode, interval, 3);
        if (!tunnel) {
            std::printf("the tunnel did not come up\n");
            return;
        }
        const Figures f = measure(tunnel->localTunnelPort(), 512);
        const int fd = udpSocket(0, 1);
        const sockaddr_in to = loopback(tunnel->localTunnelPort());
        std::vector<char> buf(512, 'h');
        std::vector<char> in(65536);
        // Taken after measure, which already ran on this tunnel, so its hops are not counted in
        // the 3 seconds.
        const int hopsBefore = g_hops.load();
        auto last = Clock::now();
        double worstMs = 0;
        const auto end = Clock::now() + std::chrono::seconds(3);
        uint64_t back = 0;
        while (Clock::now() < end) {
            sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            while (recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0) {
                const auto now = Clock::now();
                // The first answer has no predecessor and just sets last; otherwise the start-up
                // delay would count as a gap. Silence after the final answer is not counted
                // either.
                if (back++ > 0)
                    worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
            }
        }
        close(fd);
        std::printf("%s, %s: %d hops in 3 s, longest gap between answers %.2f ms, median round trip %.3f ms, "
                    "%llu answers\n", mode == 0 ? "udp" : "tcp", interval ? "hopping" : "no hops", g_hops.load() - hopsBefore, worstMs,
                    f.latencyUs / 1000.0, static_cast<unsigned long long>(back));
        QEventLoop loop;
        QObject::connect(tunnel.get(), &MurkTunnel::finished, &loop, &QEventLoop::quit);
        tunnel->stop();
        loop.exec();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // atof gives 0 for text that is not a number, so such an argument, like 0.05, ends up as 0.2
    // seconds.
    if (argc > 1)
        g_seconds = std::max(0.2, std::atof(argv[1]));
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        // Hops are recognized by the start of this log text; if the wording changes, the count
        // stays at 0. The test comes before the type filter, so the message counts even when it is
        // a debug message that is not printed.
        if (text.startsWith(QLatin1String("connection established after hop")))
            ++g_hops;
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    throughput();
    std::printf("\nregular hops every 250 ms against none, a 512-byte datagram every 0.2 ms:\n");
    hopGap();
    residualLoss();
    return 0;
}
