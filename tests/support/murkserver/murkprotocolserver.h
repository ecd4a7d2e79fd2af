#pragma once

#include "murkschedule.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVector>

#include <climits>
#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QUdpSocket;

namespace MurkTest {

// What the server does with the client's datagrams.
enum class MurkBackEnd {
    Echo,  // each datagram goes back to the client
    Sink,  // datagrams are counted and dropped
    Relay, // datagrams go to a real UDP server; its answers go back to the client
};

struct MurkProtocolServerConfig
{
    QByteArray token = QByteArrayLiteral("server-session-token");
    quint32 handshakeStatus = 1;     // status of handshake responses (1 accepts)
    int answerFromRequest = 1;       // handshake requests before this one (1-based) get no answer
    int answerDelayMs = 0;           // handshake and hop answers this late
    enum HopMode { HopAnswer, HopSilent, HopAnswerOnOldEndpoint };
    HopMode hopMode = HopAnswer;
    bool echoReports = true;         // keep-alive: answer the client's reports
    int reportIntervalMs = 0;        // the server's own reports (0: none)
    bool randomMasks = true;         // else mask 0
    int maxPadding = 7;              // random padding of 0..maxPadding bytes on every packet

    MurkBackEnd backEnd = MurkBackEnd::Echo;
    QHostAddress relayAddress;       // Relay: the real server (loopback)
    quint16 relayPort = 0;

    // Server-to-client data on UDP: generations with repair rows, then losses.
    int generationSize = 10;
    int flushMs = 5;
    QVector<uint8_t> repairRows;
    double lossRate = 0;             // of the packets (sources and repairs) sent to the client
    quint32 lossSeed = 1;
    QSet<quint64> dropSequences;
    QSet<int> dropSourceIndexes;     // these source indexes never reach the client, in every generation
    bool reportBeforeAnswer = false; // a report on the request's socket before each handshake answer
    quint32 seed = 7;
};

// One thing that happened at the server, in order.
struct MurkServerEvent
{
    enum Kind {
        HandshakeRequest, // payload: the request body's payload
        HopRequest,       // payload: the token it carried
        Report,           // a report from the client
        Echo,             // an echo from the client (answer to the server's report)
        DataIn,           // a datagram from the client (payload: the datagram)
        DataOut,          // a datagram the back end sent to the client
        Answer,           // a handshake or hop response sent
        Malformed,        // something that did not unscramble or had an unknown type
        TcpAccepted,
    };
    Kind kind = Malformed;
    bool tcp = false;
    QHostAddress localAddress; // the listener it arrived at
    quint16 localPort = 0;
    QHostAddress peerAddress;  // the client's socket
    quint16 peerPort = 0;
    QByteArray payload;
    qint64 atMs = 0;
    bool ignored = false;      // arrived at a silent listener: logged, not acted on
};

// The Murk protocol's server side for tests, on the thread that creates it: listeners on
// loopback addresses and port ranges, UDP and TCP serving the same session, scripted
// handshake and hop answers, keep-alive, and echo, sink or relay back ends. Everything it
// sees is logged; tests wait on the log instead of sleeping.
class MurkProtocolServer : public QObject
{
    Q_OBJECT
public:
    explicit MurkProtocolServer(const MurkProtocolServerConfig &config = {}, QObject *parent = nullptr);
    ~MurkProtocolServer() override;

    MurkProtocolServerConfig &config() { return m_config; }

    // Listens on address (loopback only) at each port of first..last, over UDP, TCP or both.
    bool listen(const QHostAddress &address, quint16 first, quint16 last, bool udp, bool tcp, QString *error = nullptr);
    // Finds count consecutive ports free for UDP and TCP on address and listens there.
    // Returns the first port, 0 when none was found.
    quint16 listenBlock(const QHostAddress &address, int count, bool udp, bool tcp, QString *error = nullptr);
    // Packets reaching this listener (UDP and TCP) are ignored while silent: a dead server.
    void setSilent(const QHostAddress &address, quint16 port, bool silent);
    void setAllSilent(bool silent);
    // Closes every accepted TCP connection (the server side goes away mid-stream).
    void closeTcpConnections();

    // The client endpoint the server talks to: where the last request, report or data came from.
    bool hasClient() const { return m_client.valid; }
    bool clientIsTcp() const { return m_client.tcp; }
    quint16 clientListenPort() const { return m_client.listenPort; }
    QHostAddress clientListenAddress() const { return m_client.listenAddress; }

    // A datagram to the client through the back end's path (with forward error correction on UDP).
    void sendToClient(const QByteArray &datagram);
    // Raw bytes to the client's UDP socket, from the listener it uses, or from a socket on
    // another loopback address.
    bool inject(const QByteArray &raw, const QHostAddress &from = QHostAddress());
    // A packet of the given type, scrambled the server's way.
    QByteArray packet(uint8_t type, const QByteArray &payload);
    // Sends a server report to the client now; its time field is remembered.
    void sendReport();
    QVector<quint64> reportTimesSent() const { return m_reportTimes; }

    QVector<MurkServerEvent> events() const { return m_events; }
    // Events a silent listener ignored are left out unless asked for.
    int count(MurkServerEvent::Kind kind, bool withIgnored = false) const;
    QVector<MurkServerEvent> eventsOf(MurkServerEvent::Kind kind, bool withIgnored = false) const;
    // Runs the event loop until count(kind) reaches n or timeoutMs passes.
    bool waitFor(MurkServerEvent::Kind kind, int n, int timeoutMs);
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs);
    void clearEvents() { m_events.clear(); }
    quint64 droppedToClient() const;
    quint64 offeredToClient() const;
    quint64 sourcesDropped() const { return m_sourcesDropped; }
    // Server-to-client sources sent over UDP, and how many of them no decoder could get
    // back: those of generations that lost more packets than they had repair rows.
    quint64 sourcesToClient() const { return m_sourcesToClient; }
    quint64 idealSourcesLost() const { return m_idealLost; }

private:
    struct Listener
    {
        QHostAddress address;
        quint16 port = 0;
        QUdpSocket *udp = nullptr;
        QTcpServer *tcp = nullptr;
        bool silent = false;
    };
    struct ClientRef
    {
        bool valid = false;
        bool tcp = false;
        QUdpSocket *udp = nullptr;       // the listener socket that talks to the client
        QPointer<QTcpSocket> conn;
        QHostAddress peer;
        quint16 peerPort = 0;
        QHostAddress listenAddress;
        quint16 listenPort = 0;
    };
    struct TcpState;

    void onUdpReadable(QUdpSocket *socket);
    void onTcpConnection(QTcpServer *server);
    void handle(const ClientRef &from, QByteArray wire, bool silent = false);
    void answer(const ClientRef &to, uint8_t type, const QByteArray &payload);
    void sendRaw(const ClientRef &to, const QByteArray &packet);
    void log(MurkServerEvent::Kind kind, const ClientRef &ref, const QByteArray &payload, bool ignored = false);
    void fromBackEnd(const QByteArray &datagram);
    void flushGeneration();
    Listener *listenerFor(const QHostAddress &address, quint16 port);

    MurkProtocolServerConfig m_config;
    QVector<Listener> m_listeners;
    QVector<MurkServerEvent> m_events;
    ClientRef m_client;
    int m_handshakeRequests = 0;
    MurkFecEncoder m_encoder;
    MurkDropper m_dropper;
    QVector<QByteArray> m_pending;
    quint32 m_generation = 0;
    QTimer *m_flushTimer = nullptr;
    QTimer *m_reportTimer = nullptr;
    QUdpSocket *m_relay = nullptr;
    QHash<QTcpSocket *, TcpState *> m_tcp;
    quint64 m_sourcesDropped = 0;
    quint64 m_sourcesToClient = 0;
    quint64 m_idealLost = 0;
    QVector<quint64> m_reportTimes;
    quint32 m_rng;
    qint64 m_startMs;
};

} // namespace MurkTest
