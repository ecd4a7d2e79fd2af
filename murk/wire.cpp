/*
 * Encodes and decodes the tunnel's packets. A packet is a body XORed with a one-byte mask, then
 * the mask, optional padding and a little-endian 16-bit padding count; the body itself ends with
 * its type byte. Receiving locates the body from the end of the buffer, unmasks it in place and
 * checks its type and length against the connection's state, giving a view that points into the
 * caller's buffer. Sending lays out payload, optional trailer and type, then scrambles them. For
 * byte streams, frame() adds a big-endian length and MurkFrameReader cuts the stream back into
 * packets.
 */
#include "wire.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace QMurk {

namespace Wire {

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Masks whole 32-byte blocks and returns how many bytes it handled, leaving the rest to the
// caller: 100 bytes take one 64-byte and one 32-byte step and return 96. The target attribute
// permits AVX2 here alone, so call it only after haveAvx2() returned true.
__attribute__((target("avx2"))) size_t xorMaskAvx2(uint8_t *buf, size_t length, uint8_t mask)
{
    const __m256i vmask = _mm256_set1_epi8(char(mask));
    size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(buf + i), _mm256_xor_si256(a, vmask));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(buf + i + 32), _mm256_xor_si256(b, vmask));
    }
    for (; i + 32 <= length; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(buf + i), _mm256_xor_si256(a, vmask));
    }
    return i;
}

// length is at least 32. The stores are aligned (the destination is the slower side);
// the first and the last 32 bytes are written unaligned, overlapping the aligned run.
__attribute__((target("avx2"))) void xorCopyAvx2(uint8_t *dst, const uint8_t *src, size_t length, uint8_t mask)
{
    const __m256i vmask = _mm256_set1_epi8(char(mask));
    const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
    const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + length - 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_xor_si256(head, vmask));
    // Distance to the next 32-byte boundary of dst, from 1 to 32. If dst is 5 past a boundary, i
    // is 27. If dst is already aligned, i is 32, since the head store has covered those bytes. No
    // gap can open after the head.
    size_t i = 32 - (reinterpret_cast<uintptr_t>(dst) & 31);
    for (; i + 64 <= length; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 32));
        _mm256_store_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_xor_si256(a, vmask));
        _mm256_store_si256(reinterpret_cast<__m256i *>(dst + i + 32), _mm256_xor_si256(b, vmask));
    }
    // Fewer than 64 bytes remain here, and fewer than 32 after this step, so the final 32-byte
    // store reaches the end without a byte loop.
    if (i + 32 <= length) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        _mm256_store_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_xor_si256(a, vmask));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + length - 32), _mm256_xor_si256(tail, vmask));
}

bool haveAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

} // namespace
#endif

void xorMask(uint8_t *buf, size_t length, uint8_t mask)
{
    if (mask == 0)
        return;
    size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Wider steps where the processor has them; the bytes are the same.
    static const bool avx2 = haveAvx2();
    if (avx2 && length >= 32)
        i = xorMaskAvx2(buf, length, mask);
#endif
    // Repeats the mask in all eight bytes, so 0x5a becomes 0x5a5a5a5a5a5a5a5a. As the bytes are
    // equal, the result does not depend on byte order.
    const uint64_t wide = 0x0101010101010101ULL * mask;
    for (; i + 8 <= length; i += 8) {
        // memcpy allows buf + i to have any alignment.
        uint64_t v;
        std::memcpy(&v, buf + i, 8);
        v ^= wide;
        std::memcpy(buf + i, &v, 8);
    }
    for (; i < length; ++i)
        buf[i] ^= mask;
}

// Copies and masks in one pass. dst and src must not overlap, because the AVX2 path can read
// source bytes after storing the head, and memcpy forbids overlap as well.
void xorCopy(uint8_t *dst, const uint8_t *src, size_t length, uint8_t mask)
{
    if (mask == 0) {
        // Skips memcpy for an empty copy, where the pointers may be null.
        if (length)
            std::memcpy(dst, src, length);
        return;
    }
    size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = haveAvx2();
    if (avx2 && length >= 32) {
        xorCopyAvx2(dst, src, length, mask);
        return;
    }
#endif
    const uint64_t wide = 0x0101010101010101ULL * mask;
    for (; i + 8 <= length; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= wide;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < length; ++i)
        dst[i] = src[i] ^ mask;
}

// buf needs room for ScrambleOverhead bytes after the body. With a 10-byte body and mask 0x5a,
// buf[10] becomes 0x5a and buf[11] and buf[12] hold a padding count of zero.
size_t scramble(uint8_t *buf, size_t bodyLength, uint8_t mask)
{
    xorMask(buf, bodyLength, mask);
    buf[bodyLength] = mask;
    putU16Le(buf + bodyLength + 1, 0);
    return bodyLength + ScrambleOverhead;
}

bool unscramble(uint8_t *buf, size_t length, size_t *bodyLength)
{
    // The buffer is modified only once its layout has been accepted; a rejected packet stays as it
    // arrived.
    uint8_t mask = 0;
    if (!locateBody(buf, length, bodyLength, &mask))
        return false;
    xorMask(buf, *bodyLength, mask);
    return true;
}

// Works backwards from the end without changing the buffer. For 20 bytes whose last two give a
// padding of 4, n goes from 18 to 14, the mask is buf[13] and the body is the first 13 bytes. The
// outputs are written only on success, and an empty body is refused.
bool locateBody(const uint8_t *buf, size_t length, size_t *bodyLength, uint8_t *mask)
{
    size_t n = length;
    if (n < 2)
        return false;
    const size_t padding = getU16Le(buf + n - 2);
    n -= 2;
    // Must precede the subtraction, because n is unsigned and would wrap around.
    if (n < padding)
        return false;
    n -= padding;
    if (n < 1)
        return false;
    const uint8_t m = buf[n - 1];
    n -= 1;
    if (n == 0)
        return false;
    *bodyLength = n;
    *mask = m;
    return true;
}

QByteArray frame(const uint8_t *packet, size_t length)
{
    // The header holds 16 bits, so the caller must keep length below 65536; Q_ASSERT checks this
    // only in debug builds.
    Q_ASSERT(length < 65536);
    QByteArray out(int(length + FrameHeaderSize), Qt::Uninitialized);
    uint8_t *p = reinterpret_cast<uint8_t *>(out.data());
    putU16Be(p, uint16_t(length));
    if (length)
        std::memcpy(p + FrameHeaderSize, packet, length);
    return out;
}

} // namespace Wire

// Expects an unmasked body and fills the view only when the packet is accepted. Unknown types and
// lengths that do not suit the type are refused.
bool acceptBody(const uint8_t *body, size_t bodyLength, MurkTransport transport,
                const MurkReceiveContext &context, MurkPacketView *view)
{
    if (bodyLength < 1)
        return false;
    const uint8_t type = body[bodyLength - 1];
    const size_t payloadLength = bodyLength - 1;
    switch (type) {
    case ReportPacket:
        if (bodyLength != Wire::ReportPayloadSize + 1)
            return false;
        break;
    case DataPacket:
        // UDP data must be long enough for its trailer. Other data has no minimum, so an empty
        // payload passes.
        if (transport == MurkTransport::Udp && payloadLength < Wire::TrailerSize)
            return false;
        break;
    case EchoPacket:
        if (bodyLength != Wire::EchoPayloadSize + 1)
            return false;
        break;
    case HandshakeResponsePacket:
        // The first four bytes are the status, and anything after them is the token. Once the link
        // is established, a repeated response is dropped.
        if (payloadLength < 4 || Wire::getU32Le(body) != Wire::AcceptedStatus || context.established)
            return false;
        break;
    case HopResponsePacket:
        // Five bytes are the four-byte status and the type. A response is accepted only while a
        // hop is in progress.
        if (bodyLength != 5 || Wire::getU32Le(body) != Wire::AcceptedStatus || !context.hopInProgress)
            return false;
        break;
    default:
        return false;
    }
    view->type = MurkPacketType(type);
    view->payload = body;
    view->payloadLength = payloadLength;
    // Zero tells the receiver that the payload is already unmasked.
    view->datagramMask = 0;
    return true;
}

bool openPacket(uint8_t *buf, size_t length, MurkTransport transport, const MurkReceiveContext &context,
                MurkPacketView *view)
{
    size_t bodyLength = 0;
    return Wire::unscramble(buf, length, &bodyLength) && acceptBody(buf, bodyLength, transport, context, view);
}

// Like openPacket(), but for UDP data it unmasks only the trailer and leaves the datagram masked.
// The receiver must apply view->datagramMask to the datagram itself, for example while copying it
// with xorCopy().
bool openPacketDeferred(uint8_t *buf, size_t length, MurkTransport transport, const MurkReceiveContext &context,
                        MurkPacketView *view)
{
    size_t bodyLength = 0;
    uint8_t mask = 0;
    if (!Wire::locateBody(buf, length, &bodyLength, &mask))
        return false;
    // Tests the type on an unmasked copy, so the full xorMask() below still starts from untouched
    // bytes for other packets.
    if (transport == MurkTransport::Udp && uint8_t(buf[bodyLength - 1] ^ mask) == DataPacket) {
        const size_t payloadLength = bodyLength - 1;
        if (payloadLength < Wire::TrailerSize)
            return false;
        // In the widths splitTrailer() reads them back in, so that its loads are served
        // straight from these stores.
        uint8_t *t = buf + payloadLength - Wire::TrailerSize;
        const uint32_t wide = 0x01010101u * mask;
        uint32_t id, size;
        std::memcpy(&id, t, 4);
        std::memcpy(&size, t + 4, 4);
        id ^= wide;
        size ^= wide;
        std::memcpy(t, &id, 4);
        std::memcpy(t + 4, &size, 4);
        t[8] ^= mask;
        t[9] ^= mask;
        view->type = DataPacket;
        view->payload = buf;
        // Still includes the trailer, which splitTrailer() takes off.
        view->payloadLength = payloadLength;
        view->datagramMask = mask;
        return true;
    }
    Wire::xorMask(buf, bodyLength, mask);
    return acceptBody(buf, bodyLength, transport, context, view);
}

// Reads 20 bytes without a length check, so the view must come from an accepted report packet.
MurkReportPayload readReport(const MurkPacketView &view)
{
    MurkReportPayload r;
    r.firstGeneration = Wire::getU32Le(view.payload);
    r.lastGeneration = Wire::getU32Le(view.payload + 4);
    // report() stores this signed count as its unsigned bit pattern, and the cast turns it back,
    // so negative values survive.
    r.received = int32_t(Wire::getU32Le(view.payload + 8));
    r.timeMs = Wire::getU64Le(view.payload + 12);
    return r;
}

uint64_t readEcho(const MurkPacketView &view)
{
    return Wire::getU64Le(view.payload);
}

QByteArray readHandshakeToken(const MurkPacketView &view)
{
    if (view.payloadLength <= 4)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(view.payload + 4), int(view.payloadLength - 4));
}

bool applyHandshakeToken(const MurkPacketView &view, QByteArray *token)
{
    // A response with only the status leaves the caller's existing token in place.
    if (view.payloadLength <= 4)
        return false;
    *token = readHandshakeToken(view);
    return true;
}

// The trailer is the last part of the payload, so the datagram starts at payload and only its
// length shrinks.
bool splitTrailer(const uint8_t *payload, size_t length, MurkDataTrailer *trailer, size_t *datagramLength)
{
    if (length < Wire::TrailerSize)
        return false;
    const uint8_t *t = payload + length - Wire::TrailerSize;
    trailer->generationId = Wire::getU32Le(t);
    trailer->generationSize = Wire::getU32Le(t + 4);
    trailer->index = t[8];
    *datagramLength = length - Wire::TrailerSize;
    return true;
}

void appendTrailer(QByteArray &buf, const MurkDataTrailer &trailer)
{
    uint8_t t[Wire::TrailerSize];
    Wire::putU32Le(t, trailer.generationId);
    Wire::putU32Le(t + 4, trailer.generationSize);
    t[8] = trailer.index;
    buf.append(reinterpret_cast<const char *>(t), int(sizeof t));
}

namespace MurkPackets {

QByteArray build(const uint8_t *payload, size_t length, MurkPacketType type, const MurkDataTrailer *trailer,
                 uint8_t mask)
{
    // The final 1 is the type byte. The allocation also covers the mask and padding count that
    // scramble() writes after the body.
    const size_t body = length + (trailer ? Wire::TrailerSize : 0) + 1;
    QByteArray out(int(body + Wire::ScrambleOverhead), Qt::Uninitialized);
    uint8_t *p = reinterpret_cast<uint8_t *>(out.data());
    if (length)
        std::memcpy(p, payload, length);
    size_t at = length;
    if (trailer) {
        Wire::putU32Le(p + at, trailer->generationId);
        Wire::putU32Le(p + at + 4, trailer->generationSize);
        p[at + 8] = trailer->index;
        at += Wire::TrailerSize;
    }
    // The type goes last because acceptBody() takes it from the end of the body.
    p[at] = type;
    Wire::scramble(p, body, mask);
    return out;
}

QByteArray build(const QByteArray &payload, MurkPacketType type, const MurkDataTrailer *trailer, uint8_t mask)
{
    return build(reinterpret_cast<const uint8_t *>(payload.constData()), size_t(payload.size()), type, trailer, mask);
}

QByteArray handshakeRequest(uint32_t requestedPacketSize, bool noFragment, uint8_t mask)
{
    uint8_t p[12];
    Wire::putU32Le(p, Wire::HandshakeVersion);
    Wire::putU32Le(p + 4, requestedPacketSize);
    Wire::putU32Le(p + 8, 1);
    // The third field is sent only with noFragment, so the payload is 12 bytes with it and 8
    // without.
    return build(p, noFragment ? 12 : 8, HandshakeRequestPacket, nullptr, mask);
}

QByteArray hopRequest(const QByteArray &token, uint8_t mask)
{
    return build(token, HopRequestPacket, nullptr, mask);
}

QByteArray report(const MurkReportPayload &report, uint8_t mask)
{
    uint8_t p[Wire::ReportPayloadSize];
    Wire::putU32Le(p, report.firstGeneration);
    Wire::putU32Le(p + 4, report.lastGeneration);
    Wire::putU32Le(p + 8, uint32_t(report.received));
    Wire::putU64Le(p + 12, report.timeMs);
    return build(p, sizeof p, ReportPacket, nullptr, mask);
}

QByteArray echo(uint64_t timeMs, uint8_t mask)
{
    uint8_t p[Wire::EchoPayloadSize];
    Wire::putU64Le(p, timeMs);
    return build(p, sizeof p, EchoPacket, nullptr, mask);
}

QByteArray data(const QByteArray &datagram, const MurkDataTrailer *trailer, uint8_t mask)
{
    return build(datagram, DataPacket, trailer, mask);
}

} // namespace MurkPackets

MurkFrameReader::MurkFrameReader(Handler handler)
    : m_handler(std::move(handler))
{
}

// Drops a partial header or frame. Call it before feeding a new stream, or leftover bytes would be
// joined to the new ones.
void MurkFrameReader::reset()
{
    m_expected = 0;
    m_collected = 0;
    m_havePending = false;
}

// Accepts chunks cut at any point and keeps partial state between calls. For the chunks 00, then
// 03 61 62, then 63, the first byte is held as half a header, the second chunk completes length 3
// and adds two bytes, and the third delivers the frame.
void MurkFrameReader::feed(const uint8_t *chunk, size_t length)
{
    size_t at = 0;
    while (at < length) {
        if (m_expected == 0) {
            size_t frameLength;
            if (m_havePending) {
                frameLength = (size_t(m_pending) << 8) | chunk[at];
                m_havePending = false;
                at += 1;
            } else if (length - at == 1) {
                m_pending = chunk[at];
                m_havePending = true;
                return;
            } else {
                frameLength = Wire::getU16Be(chunk + at);
                at += 2;
            }
            // An empty frame is skipped without calling the handler, because m_expected == 0 means
            // that a header is due.
            if (frameLength == 0)
                continue;
            m_expected = frameLength;
            m_collected = 0;
            m_frame.resize(frameLength);
            continue;
        }
        const size_t take = std::min(m_expected - m_collected, length - at);
        std::memcpy(m_frame.data() + m_collected, chunk + at, take);
        m_collected += take;
        at += take;
        if (m_collected == m_expected) {
            // Cleared before the handler runs, so the reader is already between frames during the
            // call. The next frame reuses m_frame, so the handler must copy what it wants to keep.
            m_expected = 0;
            m_collected = 0;
            m_handler(m_frame.data(), m_frame.size());
        }
    }
}

} // namespace QMurk
