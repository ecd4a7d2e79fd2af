#pragma once

#include "qmurk_global.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace QMurk {

// The type byte that ends every packet body.
enum MurkPacketType : uint8_t {
    ReportPacket = 0,
    DataPacket = 1,
    EchoPacket = 2,
    HandshakeRequestPacket = 3,
    HandshakeResponsePacket = 4,
    HopRequestPacket = 5,
    HopResponsePacket = 6,
};

enum class MurkTransport { Udp, Tcp };

namespace Wire {

// Mask byte and u16 padding count behind the body.
constexpr size_t ScrambleOverhead = 3;
// u16 big-endian length in front of a packet on TCP.
constexpr size_t FrameHeaderSize = 2;
// Generation id, generation size, index: behind a datagram on UDP.
constexpr size_t TrailerSize = 9;
constexpr size_t ReportPayloadSize = 20;
constexpr size_t EchoPayloadSize = 8;
constexpr uint32_t HandshakeVersion = 2;
constexpr uint32_t AcceptedStatus = 1;

// Byte order helpers; memcpy keeps them free of alignment and aliasing assumptions.
inline void putU16Le(uint8_t *p, uint16_t v)
{
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::memcpy(p, b, 2);
}
inline uint16_t getU16Le(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void putU16Be(uint8_t *p, uint16_t v)
{
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    std::memcpy(p, b, 2);
}
inline uint16_t getU16Be(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline void putU32Le(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t getU32Le(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void putU64Le(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t getU64Le(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// XORs length bytes with mask, eight at a time.
QMURK_EXPORT void xorMask(uint8_t *buf, size_t length, uint8_t mask);
// dst = src XOR mask over length bytes, in one pass; the ranges must not overlap.
QMURK_EXPORT void xorCopy(uint8_t *dst, const uint8_t *src, size_t length, uint8_t mask);

// Scrambles a body in place: mask applied, then the mask byte and a padding count of 0.
// buf must have room for ScrambleOverhead more bytes. Returns the new length.
QMURK_EXPORT size_t scramble(uint8_t *buf, size_t bodyLength, uint8_t mask);

// Strips the wrapping of a received packet in place. False when the packet must be
// dropped; else *bodyLength is the length of the body (at least the type byte).
QMURK_EXPORT bool unscramble(uint8_t *buf, size_t length, size_t *bodyLength);
// The checks of unscramble() without touching the body: *bodyLength and the *mask that
// still lies on it.
QMURK_EXPORT bool locateBody(const uint8_t *buf, size_t length, size_t *bodyLength, uint8_t *mask);

// The packet with its TCP length prefix. length must be below 65,536.
QMURK_EXPORT QByteArray frame(const uint8_t *packet, size_t length);
inline QByteArray frame(const QByteArray &packet)
{
    return frame(reinterpret_cast<const uint8_t *>(packet.constData()), size_t(packet.size()));
}

} // namespace Wire

struct MurkDataTrailer
{
    uint32_t generationId = 0;
    uint32_t generationSize = 0;
    uint8_t index = 0;
};

struct MurkReportPayload
{
    uint32_t firstGeneration = 0;
    uint32_t lastGeneration = 0;
    int32_t received = -1;
    uint64_t timeMs = 0;
};

// What the engine knows when it decides whether an answer is welcome.
struct MurkReceiveContext
{
    bool established = false;   // a handshake response was accepted already
    bool hopInProgress = false; // a hop request is waiting for its answer
};

// A received body that passed the receiving rules. payload points into the caller's buffer.
struct MurkPacketView
{
    MurkPacketType type = ReportPacket;
    const uint8_t *payload = nullptr;
    size_t payloadLength = 0;
    // Only from openPacketDeferred(): the mask still on a UDP data payload's datagram
    // (the bytes before its trailer). 0 when the whole payload is plain.
    uint8_t datagramMask = 0;
};

// Receiving rules by type: false for a body the engine must drop.
QMURK_EXPORT bool acceptBody(const uint8_t *body, size_t bodyLength, MurkTransport transport,
                             const MurkReceiveContext &context, MurkPacketView *view);

// Unscrambles in place and applies the receiving rules.
QMURK_EXPORT bool openPacket(uint8_t *buf, size_t length, MurkTransport transport,
                             const MurkReceiveContext &context, MurkPacketView *view);

// As openPacket(), but a UDP data packet's datagram stays scrambled (only its trailer
// and type are unscrambled) and view->datagramMask tells its mask, so that the receiver
// can unscramble it while it copies it. Every other packet is unscrambled in full.
QMURK_EXPORT bool openPacketDeferred(uint8_t *buf, size_t length, MurkTransport transport,
                                     const MurkReceiveContext &context, MurkPacketView *view);

// Payload readers; each expects a view that acceptBody let through.
QMURK_EXPORT MurkReportPayload readReport(const MurkPacketView &view);
QMURK_EXPORT uint64_t readEcho(const MurkPacketView &view);
// The token of an accepted handshake response; empty when it carries none.
QMURK_EXPORT QByteArray readHandshakeToken(const MurkPacketView &view);
// Replaces *token with the response's token when it carries one; a response of the
// status alone leaves *token as it was. True when *token changed.
QMURK_EXPORT bool applyHandshakeToken(const MurkPacketView &view, QByteArray *token);
// Splits a UDP data payload into its datagram and trailer. False when it is too short.
QMURK_EXPORT bool splitTrailer(const uint8_t *payload, size_t length, MurkDataTrailer *trailer,
                               size_t *datagramLength);
QMURK_EXPORT void appendTrailer(QByteArray &buf, const MurkDataTrailer &trailer);

// Builds scrambled packets ready to send, each in one buffer.
namespace MurkPackets {
// payload + (trailer) + type, scrambled with mask.
QMURK_EXPORT QByteArray build(const uint8_t *payload, size_t length, MurkPacketType type,
                              const MurkDataTrailer *trailer, uint8_t mask);
QMURK_EXPORT QByteArray build(const QByteArray &payload, MurkPacketType type,
                              const MurkDataTrailer *trailer, uint8_t mask);
QMURK_EXPORT QByteArray handshakeRequest(uint32_t requestedPacketSize, bool noFragment, uint8_t mask);
QMURK_EXPORT QByteArray hopRequest(const QByteArray &token, uint8_t mask);
QMURK_EXPORT QByteArray report(const MurkReportPayload &report, uint8_t mask);
QMURK_EXPORT QByteArray echo(uint64_t timeMs, uint8_t mask);
// A data packet; with a trailer for UDP, without one for TCP.
QMURK_EXPORT QByteArray data(const QByteArray &datagram, const MurkDataTrailer *trailer, uint8_t mask);
} // namespace MurkPackets

// Reassembles scrambled packets from the chunks of one TCP stream. Every complete frame
// goes to the handler, which may change the bytes in place (to unscramble them) but must
// not destroy the reader.
class QMURK_EXPORT MurkFrameReader
{
public:
    using Handler = std::function<void(uint8_t *packet, size_t length)>;

    explicit MurkFrameReader(Handler handler);

    void feed(const uint8_t *chunk, size_t length);
    void feed(const QByteArray &chunk)
    {
        feed(reinterpret_cast<const uint8_t *>(chunk.constData()), size_t(chunk.size()));
    }
    // Forgets a frame in progress (connection closed).
    void reset();

    bool frameInProgress() const { return m_expected != 0 || m_havePending; }

private:
    Handler m_handler;
    size_t m_expected = 0;
    size_t m_collected = 0;
    std::vector<uint8_t> m_frame;
    uint8_t m_pending = 0;
    bool m_havePending = false;
};

} // namespace QMurk
