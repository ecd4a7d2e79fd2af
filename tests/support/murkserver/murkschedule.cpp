/*
 * Decides which server packets are lost and in what order a stream is sent. MurkDropper judges
 * packets one at a time, combining fixed positions, chosen packets, independent random loss and
 * bursts. encodeStream cuts datagrams into generations, encodes them and passes them to
 * arrangePackets, which applies the send plan. The random choices come from seeded generators, so
 * the same calls give the same result.
 */
#include "murkschedule.h"

#include <algorithm>

namespace MurkTest {

void MurkDropper::setBernoulli(double rate, quint32 seed)
{
    m_rate = rate;
    m_rateRng.seed(seed);
}

// Raises the minimum to 1 and the maximum to at least the minimum, which keeps the modulo in drop
// from being zero. Lengths 0 and 0 give bursts of one packet.
void MurkDropper::setBursts(double startRate, int minLength, int maxLength, quint32 seed)
{
    m_burstStart = startRate;
    m_burstMin = std::max(1, minLength);
    m_burstMax = std::max(m_burstMin, maxLength);
    m_burstLeft = 0;
    m_burstRng.seed(seed);
}

bool MurkDropper::drop(const MurkServerPacket &packet)
{
    const quint64 sequence = m_sequence++;
    bool result = m_sequences.contains(sequence)
        || m_packets.contains(qMakePair(packet.trailer.generationId, packet.trailer.index));
    // Each random source advances once per packet so that one setting does not shift another.
    if (m_rate > 0 && uniform(m_rateRng) < m_rate)
        result = true;
    if (m_burstStart > 0) {
        // A new burst is drawn only when none is running. Limits 2 and 4 give 2 + r % 3, so 2 to 4
        // packets, and the current packet is the first one lost.
        if (m_burstLeft == 0 && uniform(m_burstRng) < m_burstStart)
            m_burstLeft = m_burstMin + int(m_burstRng() % unsigned(m_burstMax - m_burstMin + 1));
        if (m_burstLeft > 0) {
            --m_burstLeft;
            result = true;
        }
    }
    // A packet hit by several rules still counts as one loss.
    if (result)
        ++m_dropped;
    return result;
}

QVector<MurkServerPacket> arrangePackets(const QVector<QVector<MurkServerPacket>> &generations,
                                         const MurkSendPlan &plan)
{
    std::mt19937 rng(plan.reorderSeed);
    QVector<MurkServerPacket> out;
    QVector<MurkServerPacket> held; // repairs waiting for the next generation's sources
    for (const QVector<MurkServerPacket> &generation : generations) {
        QVector<MurkServerPacket> sources;
        QVector<MurkServerPacket> repairs;
        for (const MurkServerPacket &p : generation)
            (p.kind == MurkServerPacket::Source ? sources : repairs).append(p);
        QVector<MurkServerPacket> block;
        if (plan.repairsFirst)
            block << repairs << sources;
        else if (plan.lateRepairs)
            block << sources;
        else
            block << sources << repairs;
        // Shuffles within one generation's block only; held repairs are added afterwards and keep
        // their order.
        if (plan.reorder)
            std::shuffle(block.begin(), block.end(), rng);
        out << block;
        // Three generations come out as S0, S1, R0, S2, R1, R2, the last repairs being added after
        // the loop.
        if (plan.lateRepairs && !plan.repairsFirst) {
            out << held;
            held = repairs;
        }
    }
    out << held;
    // Runs last so that each copy directly follows its original. With duplicateEvery at 3, seven
    // packets become nine.
    if (plan.duplicateEvery > 0) {
        QVector<MurkServerPacket> doubled;
        for (int i = 0; i < out.size(); ++i) {
            doubled.append(out[i]);
            if ((i + 1) % plan.duplicateEvery == 0)
                doubled.append(out[i]);
        }
        out = doubled;
    }
    return out;
}

QVector<MurkServerPacket> encodeStream(const QVector<QByteArray> &datagrams, int maxSize,
                                       const QVector<uint8_t> &rows, const MurkSendPlan &plan,
                                       quint32 firstGeneration, bool announceSize)
{
    const MurkFecEncoder encoder;
    QVector<QVector<MurkServerPacket>> generations;
    // The lower bound also keeps the loop advancing. With maxSize 10, 25 datagrams give
    // generations of 10, 10 and 5 with consecutive ids.
    maxSize = std::max(1, std::min(maxSize, 100));
    quint32 id = firstGeneration;
    for (int at = 0; at < datagrams.size(); at += maxSize)
        generations.append(encoder.encode(id++, datagrams.mid(at, maxSize), rows, announceSize));
    return arrangePackets(generations, plan);
}

} // namespace MurkTest
