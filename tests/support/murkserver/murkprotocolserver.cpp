/*
 * Plays the server end of the Murk protocol on loopback sockets. UDP datagrams and TCP frames both
 * arrive in handle, which unscrambles them, logs an event and acts on the packet type. Reports and
 * data packets set m_client, the endpoint that sendToClient, sendReport and inject address.
 * Outgoing data leaves at once on TCP, but on UDP it collects in m_pending until flushGeneration
 * encodes it, applies the scripted losses and sends the rest. Sockets and timers are served by the
 * Qt event loop, so a test has to run it, for example through waitUntil.
 */
#include "murkprotocolserver.h"

#include "murk/wire.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace MurkTest {

using namespace QMurk;

// Per-connection state for TCP: the reader turns the byte stream back into frames, and ref is the
// endpoint that each frame is handled under. m_tcp owns it, keyed by the socket.
struct MurkProtocolServer::TcpState
{
    explicit TcpState(MurkFrameReader::Handler h) : reader(std::move(h)) {}
    MurkFrameReader reader;
    ClientRef ref;
};

namespace {

bool loopback(const QHostAddress &a)
{
    return a.isLoopback();
}

} // namespace

// The loss settings, report interval and seed are read only here, so changing them later through
// config() has no effect. Settings such as repairRows, flushMs and hopMode are read at each use
// and can change during a test.
MurkProtocolServer::MurkProtocolServer(const MurkProtocolServerConfig &config, QObject *parent)
    : QObject(parent), m_config(config), m_rng(config.seed), m_startMs(QDateTime::currentMSecsSinceEpoch())
{
    m_dropper.dropSequences(m_config.dropSequences);
    if (m_config.lossRate > 0)
        m_dropper.setBernoulli(m_config.lossRate, m_config.lossSeed);
    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    connect(m_flushTimer, &QTimer::timeout, this, &MurkProtocolServer::flushGeneration);
    m_reportTimer = new QTimer(this);
    connect(m_reportTimer, &QTimer::timeout, this, &MurkProtocolServer::sendReport);
    if (m_config.reportIntervalMs > 0)
        m_reportTimer->start(m_config.reportIntervalMs);
}

// The TcpState objects have no QObject parent and must be freed by hand; sockets and timers are
// children of the server.
MurkProtocolServer::~MurkProtocolServer()
{
    qDeleteAll(m_tcp);
}

// Opens one Listener per port and stops at the first port that fails. Listeners opened earlier in
// the same call stay in m_listeners, and listenBlock relies on that to remove them before its next
// attempt.
bool MurkProtocolServer::listen(const QHostAddress &address, quint16 first, quint16 last, bool udp, bool tcp, QString *error)
{
    if (!loopback(address)) {
        if (error)
            *error = QStringLiteral("not a loopback address: %1").arg(address.toString());
        return false;
    }
    for (int port = first; port <= last; ++port) {
        Listener l;
        l.address = address;
        if (udp) {
            l.udp = new QUdpSocket(this);
            if (!l.udp->bind(address, quint16(port))) {
                if (error)
                    *error = l.udp->errorString();
                delete l.udp;
                return false;
            }
            l.port = l.udp->localPort();
            QUdpSocket *s = l.udp;
            connect(s, &QUdpSocket::readyRead, this, [this, s] { onUdpReadable(s); });
        }
        if (tcp) {
            l.tcp = new QTcpServer(this);
            // With UDP already bound, TCP takes the same port number. This matters for port 0,
            // where the system picks the UDP port and TCP has to follow it.
            if (!l.tcp->listen(address, l.port ? l.port : quint16(port))) {
                if (error)
                    *error = l.tcp->errorString();
                delete l.tcp;
                delete l.udp;
                return false;
            }
            l.port = l.tcp->serverPort();
            QTcpServer *srv = l.tcp;
            connect(srv, &QTcpServer::newConnection, this, [this, srv] { onTcpConnection(srv); });
        }
        m_listeners.append(l);
    }
    return true;
}

// Tries up to 200 pseudo-random bases from 30000 to 54999. The sequence depends on the configured
// seed, and each attempt also advances the generator that packet draws masks and padding from.
quint16 MurkProtocolServer::listenBlock(const QHostAddress &address, int count, bool udp, bool tcp, QString *error)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint16 base = quint16(30000 + (m_rng = m_rng * 1103515245u + 12345u) % 25000);
        const int before = m_listeners.size();
        if (listen(address, base, quint16(base + count - 1), udp, tcp, error))
            return base;
        // A block that failed partway leaves its first ports open. Only listeners added by this
        // attempt are removed, so earlier ones survive.
        while (m_listeners.size() > before) {
            Listener l = m_listeners.takeLast();
            delete l.udp;
            delete l.tcp;
        }
    }
    return 0;
}

MurkProtocolServer::Listener *MurkProtocolServer::listenerFor(const QHostAddress &address, quint16 port)
{
    for (Listener &l : m_listeners)
        if (l.port == port && l.address.isEqual(address, QHostAddress::TolerantConversion))
            return &l;
    return nullptr;
}

void MurkProtocolServer::setSilent(const QHostAddress &address, quint16 port, bool silent)
{
    if (Listener *l = listenerFor(address, port))
        l->silent = silent;
}

void MurkProtocolServer::setAllSilent(bool silent)
{
    for (Listener &l : m_listeners)
        l.silent = silent;
}

void MurkProtocolServer::closeTcpConnections()
{
    // Works on a copy of the keys because abort can emit disconnected at once, and that handler
    // removes the entry from m_tcp. The second loop then takes a null pointer for it, which delete
    // accepts.
    const QList<QTcpSocket *> conns = m_tcp.keys();
    for (QTcpSocket *conn : conns)
        conn->abort();
    for (QTcpSocket *conn : conns) {
        delete m_tcp.take(conn);
        conn->deleteLater();
    }
}

void MurkProtocolServer::onUdpReadable(QUdpSocket *socket)
{
    // Drains the socket, since one readyRead can stand for several datagrams. The listener is
    // looked up for each datagram, so a change of silent applies to the next one.
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket->receiveDatagram();
        const Listener *l = listenerFor(socket->localAddress(), socket->localPort());
        if (!l)
            continue;
        ClientRef ref;
        ref.valid = true;
        ref.udp = socket;
        ref.peer = d.senderAddress();
        ref.peerPort = quint16(d.senderPort());
        ref.listenAddress = l->address;
        ref.listenPort = l->port;
        handle(ref, d.data(), l->silent);
    }
}

void MurkProtocolServer::onTcpConnection(QTcpServer *server)
{
    while (QTcpSocket *conn = server->nextPendingConnection()) {
        // The socket starts as a child of the QTcpServer; the new parent lets it outlive that
        // listener.
        conn->setParent(this);
        conn->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        ClientRef ref;
        ref.valid = true;
        ref.tcp = true;
        ref.conn = conn;
        ref.peer = conn->peerAddress();
        ref.peerPort = conn->peerPort();
        ref.listenAddress = conn->localAddress();
        ref.listenPort = conn->localPort();
        // The handler finds its state through m_tcp because the TcpState is still being built when
        // the lambda is made. It runs only from feed, after ref is set and the state is inserted.
        auto *state = new TcpState([this, conn](uint8_t *p, size_t n) {
            TcpState *st = m_tcp.value(conn);
            const Listener *l = listenerFor(st->ref.listenAddress, st->ref.listenPort);
            if (l)
                handle(st->ref, QByteArray(reinterpret_cast<const char *>(p), int(n)), l->silent);
        });
        state->ref = ref;
        m_tcp.insert(conn, state);
        log(MurkServerEvent::TcpAccepted, ref, QByteArray());
        connect(conn, &QTcpSocket::readyRead, this, [this, conn] {
            const QByteArray chunk = conn->readAll();
            if (TcpState *st = m_tcp.value(conn))
                st->reader.feed(chunk);
        });
        connect(conn, &QTcpSocket::disconnected, this, [this, conn] {
            delete m_tcp.take(conn);
            conn->deleteLater();
        });
    }
}

// atMs counts milliseconds from the construction of the server, the same clock sendReport starts
// from.
void MurkProtocolServer::log(MurkServerEvent::Kind kind, const ClientRef &ref, const QByteArray &payload, bool ignored)
{
    MurkServerEvent e;
    e.kind = kind;
    e.tcp = ref.tcp;
    e.localAddress = ref.listenAddress;
    e.localPort = ref.listenPort;
    e.peerAddress = ref.peer;
    e.peerPort = ref.peerPort;
    e.payload = payload;
    e.atMs = QDateTime::currentMSecsSinceEpoch() - m_startMs;
    e.ignored = ignored;
    m_events.append(e);
}

// Central dispatch for both transports. wire is taken by value because unscrambling changes it in
// place. A case that breaks out of the switch ends in the Malformed log at the bottom, while one
// that returns has logged its own event.
void MurkProtocolServer::handle(const ClientRef &from, QByteArray wire, bool silent)
{
    size_t bodyLength = 0;
    auto *buf = reinterpret_cast<uint8_t *>(wire.data());
    if (!Wire::unscramble(buf, size_t(wire.size()), &bodyLength)) {
        log(MurkServerEvent::Malformed, from, wire, silent);
        return;
    }
    // The body is the payload followed by one type byte, so a body of 21 bytes carries 20 bytes of
    // payload.
    const uint8_t type = buf[bodyLength - 1];
    const QByteArray payload(wire.constData(), int(bodyLength - 1));
    // Logs under the kind the packet would have had, but marked ignored. Returning here leaves
    // m_client and the handshake counter untouched.
    if (silent) {
        static const QHash<uint8_t, MurkServerEvent::Kind> kinds{
            {HandshakeRequestPacket, MurkServerEvent::HandshakeRequest}, {HopRequestPacket, MurkServerEvent::HopRequest},
            {ReportPacket, MurkServerEvent::Report}, {EchoPacket, MurkServerEvent::Echo}, {DataPacket, MurkServerEvent::DataIn}};
        log(kinds.value(type, MurkServerEvent::Malformed), from, payload, true);
        return;
    }
    switch (type) {
    case HandshakeRequestPacket: {
        log(MurkServerEvent::HandshakeRequest, from, payload);
        // With answerFromRequest at 3, requests 1 and 2 are logged only and request 3 gets the
        // first answer.
        if (++m_handshakeRequests < m_config.answerFromRequest)
            return;
        QByteArray response(4, '\0');
        Wire::putU32Le(reinterpret_cast<uint8_t *>(response.data()), m_config.handshakeStatus);
        response += m_config.token;
        // This report goes out at once even when answerDelayMs holds the answer back.
        if (m_config.reportBeforeAnswer)
            sendRaw(from, packet(ReportPacket, QByteArray(int(Wire::ReportPayloadSize), '\0')));
        answer(from, HandshakeResponsePacket, response);
        return;
    }
    case HopRequestPacket: {
        log(MurkServerEvent::HopRequest, from, payload);
        if (m_config.hopMode == MurkProtocolServerConfig::HopSilent)
            return;
        QByteArray response(4, '\0');
        Wire::putU32Le(reinterpret_cast<uint8_t *>(response.data()), 1);
        // A hop request does not change m_client, so it still names the endpoint of the last
        // report or data packet. Without such an endpoint the answer goes to the requester.
        if (m_config.hopMode == MurkProtocolServerConfig::HopAnswerOnOldEndpoint && m_client.valid)
            answer(m_client, HopResponsePacket, response);
        else
            answer(from, HopResponsePacket, response);
        return;
    }
    case ReportPacket:
        if (payload.size() != int(Wire::ReportPayloadSize))
            break;
        m_client = from;
        log(MurkServerEvent::Report, from, payload);
        // The echo returns only the 8-byte time field at offset 12, where sendReport also writes
        // its time.
        if (m_config.echoReports)
            sendRaw(from, packet(EchoPacket, payload.mid(12, 8)));
        return;
    case EchoPacket:
        log(MurkServerEvent::Echo, from, payload);
        return;
    case DataPacket: {
        m_client = from;
        QByteArray datagram = payload;
        // Only UDP data carries the error-correction trailer; over TCP the payload is the datagram
        // itself.
        if (!from.tcp) {
            MurkDataTrailer trailer;
            size_t length = 0;
            if (!splitTrailer(reinterpret_cast<const uint8_t *>(payload.constData()), size_t(payload.size()), &trailer, &length))
                break;
            datagram.truncate(int(length));
        }
        log(MurkServerEvent::DataIn, from, datagram);
        // The Sink back end matches neither branch, so its datagrams end with the log entry above.
        if (m_config.backEnd == MurkBackEnd::Echo) {
            sendToClient(datagram);
        } else if (m_config.backEnd == MurkBackEnd::Relay) {
            // One relay socket is opened on the first datagram and kept, so the real server sees a
            // single peer. Its answers go to whatever endpoint m_client names when they arrive.
            if (!m_relay) {
                m_relay = new QUdpSocket(this);
                m_relay->bind(QHostAddress(QHostAddress::LocalHost), 0);
                connect(m_relay, &QUdpSocket::readyRead, this, [this] {
                    while (m_relay->hasPendingDatagrams())
                        sendToClient(m_relay->receiveDatagram().data());
                });
            }
            m_relay->writeDatagram(datagram, m_config.relayAddress, m_config.relayPort);
        }
        return;
    }
    default:
        break;
    }
    log(MurkServerEvent::Malformed, from, payload);
}

// The Answer event is logged now, even if sending is delayed. The timer copies the endpoint and
// packet; a TCP socket deleted meanwhile turns its QPointer null, which sendRaw checks.
void MurkProtocolServer::answer(const ClientRef &to, uint8_t type, const QByteArray &payload)
{
    const QByteArray p = packet(type, payload);
    log(MurkServerEvent::Answer, to, payload);
    if (m_config.answerDelayMs > 0) {
        QTimer::singleShot(m_config.answerDelayMs, this, [this, to, p] { sendRaw(to, p); });
        return;
    }
    sendRaw(to, p);
}

// Appends the type byte, masks payload and type, then adds the mask byte, the padding and a 16-bit
// little-endian padding length. A 3-byte payload with 2 bytes of padding becomes 3 + 1 + 1 + 2 + 2
// = 9 bytes.
QByteArray MurkProtocolServer::packet(uint8_t type, const QByteArray &payload)
{
    // Takes the upper 16 bits because the low bits of this kind of generator repeat with short
    // periods.
    auto next = [this] { return (m_rng = m_rng * 1103515245u + 12345u) >> 16; };
    QByteArray out = payload;
    out.append(char(type));
    const uint8_t mask = m_config.randomMasks ? uint8_t(next()) : 0;
    Wire::xorMask(reinterpret_cast<uint8_t *>(out.data()), size_t(out.size()), mask);
    out.append(char(mask));
    const int padding = m_config.maxPadding > 0 ? int(next() % uint32_t(m_config.maxPadding + 1)) : 0;
    for (int i = 0; i < padding; ++i)
        out.append(char(next()));
    out.append(char(padding & 0xff));
    out.append(char(padding >> 8));
    return out;
}

// TCP needs a frame around the packet to mark its bounds in the stream. UDP sends from the
// listener's own socket, so the client sees the address it talked to.
void MurkProtocolServer::sendRaw(const ClientRef &to, const QByteArray &p)
{
    if (!to.valid)
        return;
    if (to.tcp) {
        if (to.conn && to.conn->state() == QAbstractSocket::ConnectedState)
            to.conn->write(Wire::frame(p));
    } else if (to.udp) {
        to.udp->writeDatagram(p, to.peer, to.peerPort);
    }
}

void MurkProtocolServer::sendToClient(const QByteArray &datagram)
{
    if (!m_client.valid)
        return;
    log(MurkServerEvent::DataOut, m_client, datagram);
    if (m_client.tcp) {
        sendRaw(m_client, packet(DataPacket, datagram));
        return;
    }
    // The timer starts with the first datagram of a generation and is not restarted by later ones,
    // so flushMs bounds how long that datagram waits. A full generation is sent without waiting.
    if (m_pending.isEmpty())
        m_flushTimer->start(m_config.flushMs);
    m_pending.append(datagram);
    if (m_pending.size() >= qBound(1, m_config.generationSize, 100))
        flushGeneration();
}

// Reached from the timer or from sendToClient when the generation is full; stopping the timer
// keeps it from cutting the next generation short.
void MurkProtocolServer::flushGeneration()
{
    m_flushTimer->stop();
    if (m_pending.isEmpty())
        return;
    const QVector<MurkServerPacket> packets = m_encoder.encode(m_generation++, m_pending, m_config.repairRows, true);
    const int sources = m_pending.size();
    m_pending.clear();
    int lost = 0;
    int lostSources = 0;
    for (const MurkServerPacket &p : packets) {
        const bool source = p.kind == MurkServerPacket::Source;
        // A source dropped by index never reaches the dropper, so it uses up no sequence number
        // there and is missing from offeredToClient and droppedToClient. sourcesDropped counts it.
        if ((source && m_config.dropSourceIndexes.contains(p.trailer.index)) || m_dropper.drop(p)) {
            m_sourcesDropped += source;
            lostSources += source;
            ++lost;
            continue;
        }
        sendRaw(m_client, packet(DataPacket, p.payload()));
    }
    m_sourcesToClient += quint64(sources);
    // Any n distinct packets are taken as enough to rebuild n sources. With 10 sources and 2
    // repairs, 2 losses leave 10 packets and count nothing; 3 losses leave 9, and the sources
    // among those lost are added.
    if (packets.size() - lost < sources)
        m_idealLost += quint64(lostSources);
}

// Works only for a UDP client. Without from, it returns true once the bytes are handed to sendRaw;
// with from, the bytes leave from a temporary socket and the result says whether all were written.
bool MurkProtocolServer::inject(const QByteArray &raw, const QHostAddress &from)
{
    if (!m_client.valid || m_client.tcp)
        return false;
    if (from.isNull()) {
        sendRaw(m_client, raw);
        return true;
    }
    if (!loopback(from))
        return false;
    QUdpSocket other;
    if (!other.bind(from, 0))
        return false;
    return other.writeDatagram(raw, m_client.peer, m_client.peerPort) == raw.size();
}

void MurkProtocolServer::sendReport()
{
    if (!m_client.valid)
        return;
    QByteArray payload(int(Wire::ReportPayloadSize), '\0');
    auto *p = reinterpret_cast<uint8_t *>(payload.data());
    Wire::putU32Le(p, 0);
    Wire::putU32Le(p + 4, 0);
    Wire::putU32Le(p + 8, uint32_t(-1));
    // Adds 100000 for each report already sent, so a test can tell the times apart: the third
    // report, sent at 250 ms, carries 200250.
    const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch() - m_startMs) + quint64(m_reportTimes.size()) * 100000;
    Wire::putU64Le(p + 12, now);
    m_reportTimes.append(now);
    sendRaw(m_client, packet(ReportPacket, payload));
}

int MurkProtocolServer::count(MurkServerEvent::Kind kind, bool withIgnored) const
{
    int n = 0;
    for (const MurkServerEvent &e : m_events)
        n += e.kind == kind && (withIgnored || !e.ignored);
    return n;
}

QVector<MurkServerEvent> MurkProtocolServer::eventsOf(MurkServerEvent::Kind kind, bool withIgnored) const
{
    QVector<MurkServerEvent> out;
    for (const MurkServerEvent &e : m_events)
        if (e.kind == kind && (withIgnored || !e.ignored))
            out.append(e);
    return out;
}

// Checks the condition before the deadline, so one that already holds succeeds even with a timeout
// of 0. The condition is looked at about every 5 ms and can be overtaken by events in between.
bool MurkProtocolServer::waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Serve the sockets for a moment, then look again.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

bool MurkProtocolServer::waitFor(MurkServerEvent::Kind kind, int n, int timeoutMs)
{
    return waitUntil([this, kind, n] { return count(kind) >= n; }, timeoutMs);
}

quint64 MurkProtocolServer::droppedToClient() const
{
    return m_dropper.dropped();
}

quint64 MurkProtocolServer::offeredToClient() const
{
    return m_dropper.offered();
}

} // namespace MurkTest
