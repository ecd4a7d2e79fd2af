#pragma once

#include "murk/wire.h"

#include <QByteArray>
#include <QVector>

#include <cstdint>

namespace MurkTest {

// One server-to-client data packet as the server puts it on the wire (before scrambling).
struct MurkServerPacket
{
    enum Kind { Source, Repair };
    Kind kind = Source;
    QMurk::MurkDataTrailer trailer;
    uint8_t row = 0;     // repair row number (repairs only)
    QByteArray bytes;    // the datagram, or the repair row

    // The data packet's payload: bytes followed by the trailer.
    QByteArray payload() const;
    // The scrambled packet ready for a UDP datagram.
    QByteArray scrambled(uint8_t mask) const;
};

// The server's side of the forward error correction, written apart from the client's
// decoder: repair row r of a generation of n sources is the sum over s < n of
// T[r * 256 + s] * slot(s), where slot(s) is the u16 little-endian length and the datagram,
// zero-padded to the longest slot. Products go through Jerasure's region multiply on
// aligned buffers.
class MurkFecEncoder
{
public:
    explicit MurkFecEncoder(const uint8_t *table = nullptr);

    // The sources (indexes 0..n-1) followed by one repair packet per row (index n + row).
    // Sources announce the size n when announceSize is set, else 0; repairs always do.
    // Rows that do not fit the index byte (n + row > 255) are left out.
    QVector<MurkServerPacket> encode(uint32_t generationId, const QVector<QByteArray> &datagrams,
                                     const QVector<uint8_t> &rows, bool announceSize = true) const;

    // One repair row over the given sources.
    QByteArray repairRow(const QVector<QByteArray> &datagrams, uint8_t row) const;

private:
    const uint8_t *m_table;
};

} // namespace MurkTest
