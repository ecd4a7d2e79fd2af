/*
 * Builds the server-to-client packets of one error-correction generation. encode emits each
 * datagram as a source packet, then has repairRow compute one weighted sum over all sources for
 * each usable row, in GF(2^8) with coefficients from a table. The trailer's generation, size and
 * index say where a packet belongs. The constructor prepares Jerasure's field tables, which
 * repairRow needs.
 */
#include "murkencoder.h"

#include "murk/fec.h"

#include <jerasure/galois.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace MurkTest {

namespace {

// Jerasure's region multiply exits the process unless both regions share their
// alignment; every buffer here is 64-byte aligned and a multiple of 64 bytes long.
struct AlignedBuffer
{
    // aligned_alloc needs a size that is a multiple of the alignment, so 0 bytes becomes 64 and 65
    // becomes 128. size must stay declared before data, whose initializer reads it.
    explicit AlignedBuffer(size_t bytes)
        : size(std::max<size_t>(64, (bytes + 63) / 64 * 64)),
          data(static_cast<uint8_t *>(std::aligned_alloc(64, size)))
    {
        std::memset(data, 0, size);
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    size_t size;
    uint8_t *data;
};

void initField()
{
    static std::once_flag once;
    std::call_once(once, [] { galois_init_default_field(8); });
}

} // namespace

QByteArray MurkServerPacket::payload() const
{
    QByteArray p = bytes;
    QMurk::appendTrailer(p, trailer);
    return p;
}

QByteArray MurkServerPacket::scrambled(uint8_t mask) const
{
    return QMurk::MurkPackets::data(bytes, &trailer, mask);
}

// The table is not copied, so a caller's table must outlive the encoder and hold 256 coefficients
// for each row used.
MurkFecEncoder::MurkFecEncoder(const uint8_t *table)
    : m_table(table ? table : QMurk::murkCoefficientTable())
{
    initField();
}

QByteArray MurkFecEncoder::repairRow(const QVector<QByteArray> &datagrams, uint8_t row) const
{
    size_t width = 0;
    for (const QByteArray &d : datagrams)
        width = std::max(width, size_t(d.size()) + 2);
    AlignedBuffer sum(width);
    AlignedBuffer slot(width);
    for (int s = 0; s < datagrams.size(); ++s) {
        // Clears what a longer previous datagram left behind; the padding must be zero. Datagrams
        // of 5 and 9 bytes give width 11, so the first slot is 05 00, five data bytes and zeros.
        std::memset(slot.data, 0, slot.size);
        QMurk::Wire::putU16Le(slot.data, uint16_t(datagrams[s].size()));
        std::memcpy(slot.data + 2, datagrams[s].constData(), size_t(datagrams[s].size()));
        const int c = m_table[size_t(row) * 256 + size_t(s)];
        if (c != 0)
            galois_w08_region_multiply(reinterpret_cast<char *>(slot.data), c, int(slot.size),
                                       reinterpret_cast<char *>(sum.data), 1);
    }
    return QByteArray(reinterpret_cast<const char *>(sum.data), int(width));
}

QVector<MurkServerPacket> MurkFecEncoder::encode(uint32_t generationId, const QVector<QByteArray> &datagrams,
                                                 const QVector<uint8_t> &rows, bool announceSize) const
{
    QVector<MurkServerPacket> out;
    const uint32_t n = uint32_t(datagrams.size());
    for (uint32_t s = 0; s < n; ++s) {
        MurkServerPacket p;
        p.kind = MurkServerPacket::Source;
        p.trailer = {generationId, announceSize ? n : 0u, uint8_t(s)};
        p.bytes = datagrams[int(s)];
        out.append(p);
    }
    for (uint8_t row : rows) {
        // With 10 sources, row 245 gets index 255 and row 246 is skipped.
        if (n == 0 || n + row > 255)
            continue;
        MurkServerPacket p;
        p.kind = MurkServerPacket::Repair;
        p.trailer = {generationId, n, uint8_t(n + row)};
        p.row = row;
        p.bytes = repairRow(datagrams, row);
        out.append(p);
    }
    return out;
}

} // namespace MurkTest
