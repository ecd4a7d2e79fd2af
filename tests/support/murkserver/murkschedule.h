#pragma once

#include "murkencoder.h"

#include <QSet>
#include <QVector>

#include <cstdint>
#include <random>

namespace MurkTest {

// Decides which packets never reach the client. Sequence numbers count every packet
// offered, from 0, in sending order. All random choices come from the given seeds.
class MurkDropper
{
public:
    // Drops exactly these sequence numbers.
    void dropSequences(const QSet<quint64> &sequences) { m_sequences = sequences; }
    // Drops these packets wherever they are sent (key: generation id, index).
    void dropPackets(const QSet<QPair<quint32, quint8>> &packets) { m_packets = packets; }
    // Drops each packet independently with probability rate.
    void setBernoulli(double rate, quint32 seed);
    // Starts a burst with probability startRate; a burst drops minLength to maxLength
    // consecutive packets (uniformly chosen).
    void setBursts(double startRate, int minLength, int maxLength, quint32 seed);

    bool drop(const MurkServerPacket &packet);
    quint64 offered() const { return m_sequence; }
    quint64 dropped() const { return m_dropped; }

private:
    double uniform(std::mt19937 &rng) const { return double(rng() >> 8) / double(1u << 24); }

    QSet<quint64> m_sequences;
    QSet<QPair<quint32, quint8>> m_packets;
    double m_rate = 0;
    std::mt19937 m_rateRng;
    double m_burstStart = 0;
    int m_burstMin = 1;
    int m_burstMax = 1;
    int m_burstLeft = 0;
    std::mt19937 m_burstRng;
    quint64 m_sequence = 0;
    quint64 m_dropped = 0;
};

// The order in which a run of encoded generations goes out.
struct MurkSendPlan
{
    bool repairsFirst = false;   // a generation's repairs before its sources
    bool lateRepairs = false;    // a generation's repairs after the next generation's sources
    int duplicateEvery = 0;      // every n-th packet (n > 0) is sent twice in a row
    bool reorder = false;        // shuffle each generation's packets (seeded)
    quint32 reorderSeed = 1;
};

// Flattens the generations into sending order by the plan.
QVector<MurkServerPacket> arrangePackets(const QVector<QVector<MurkServerPacket>> &generations,
                                         const MurkSendPlan &plan);

// Groups a stream of datagrams into generations of at most maxSize, encodes each with
// the rows given, and arranges them by the plan: the server side of a whole transfer.
QVector<MurkServerPacket> encodeStream(const QVector<QByteArray> &datagrams, int maxSize,
                                       const QVector<uint8_t> &rows, const MurkSendPlan &plan = {},
                                       quint32 firstGeneration = 0, bool announceSize = true);

} // namespace MurkTest
