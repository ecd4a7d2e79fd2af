#pragma once

#include "murkschedule.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <memory>

namespace MurkTest {

struct MurkTestServerConfig
{
    QByteArray bindAddress;          // loopback only; empty: the build's test-server address
    quint16 port = 0;                // the tunnel socket, which sends to the client; 0: any
    quint16 feedPort = 0;            // the feed socket, for server-to-client datagrams; 0: any
    QByteArray clientAddress;        // where the data packets go; loopback only
    quint16 clientPort = 0;

    int generationSize = 10;         // sources per generation, 1..100
    quint64 flushMs = 5;             // a generation also ends this long after its first datagram
    QVector<uint8_t> repairRows;     // repair rows sent with every generation
    bool announceSize = true;        // sources carry the generation size (else 0)
    MurkSendPlan plan;

    QSet<quint64> dropSequences;     // packets (in sending order, from 0) never sent
    double lossRate = 0;
    quint32 lossSeed = 1;
    double burstRate = 0;
    int burstMin = 1;
    int burstMax = 1;
    quint32 burstSeed = 1;

    int mask = -1;                   // fixed mask byte, or -1 for seeded random masks
    quint32 maskSeed = 1;

    quint64 maxRunMs = 10000;        // the run ends after this long at the latest
    quint64 maxPackets = 100000;     // ... or after this many packets in and out
};

// The Murk protocol's test server on a libuv loop, with two loopback sockets. Every
// datagram that reaches the feed socket is a server-to-client datagram: the server groups
// them into generations, adds repair packets, and sends the data packets, scrambled, from
// the tunnel socket to the client address, losing, duplicating and reordering them as
// configured. What the client sends to the tunnel socket is counted and left alone; the
// protocol's requests are answered there once the server speaks them.
class MurkTestServer
{
public:
    explicit MurkTestServer(const MurkTestServerConfig &config);
    ~MurkTestServer();
    MurkTestServer(const MurkTestServer &) = delete;
    MurkTestServer &operator=(const MurkTestServer &) = delete;

    // Binds the socket; refuses addresses outside the loopback network.
    bool bind(QString *error);
    quint16 port() const;      // the tunnel socket
    quint16 feedPort() const;
    // Runs until stop(), the time limit or the packet limit. Call after bind().
    void run();
    // Ends run(); callable from any thread.
    void stop();

    quint64 datagramsIn() const;     // on the feed socket
    quint64 tunnelPacketsIn() const; // on the tunnel socket
    quint64 packetsSent() const;
    quint64 packetsDropped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// True for 127.0.0.0/8 and ::1 in text form.
bool isLoopbackAddress(const QByteArray &address);

} // namespace MurkTest
