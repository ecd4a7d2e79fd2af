#pragma once

#include "qmurk_global.h"
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

struct uv_loop_s;

namespace QMurk {

// Milliseconds of a monotonic clock. The forward error correction reads time only
// through this, so the engine passes its loop's clock and tests pass a manual one.
class QMURK_EXPORT MurkClock
{
public:
    virtual ~MurkClock();
    virtual uint64_t nowMs() const = 0;
};

class QMURK_EXPORT MurkManualClock : public MurkClock
{
public:
    uint64_t nowMs() const override { return m_now; }
    void set(uint64_t ms) { m_now = ms; }
    void advance(uint64_t ms) { m_now += ms; }

private:
    uint64_t m_now = 0;
};

// The millisecond clock of a libuv loop (uv_now).
class QMURK_EXPORT MurkUvClock : public MurkClock
{
public:
    explicit MurkUvClock(uv_loop_s *loop) : m_loop(loop) {}
    uint64_t nowMs() const override;

private:
    uv_loop_s *m_loop;
};

namespace MurkFec {
constexpr uint32_t MaxGenerationSize = 100;
constexpr uint64_t FlushIntervalMs = 5;
constexpr uint64_t DecoderExpiryMs = 20;
constexpr size_t DeliveredCapacity = 1000;
constexpr uint64_t ReportPruneAgeMs = 10000;
constexpr size_t CoefficientTableSize = 65536;
} // namespace MurkFec

// The coefficient table shared with the servers: T[row * 256 + index].
QMURK_EXPORT const uint8_t *murkCoefficientTable();

// Numbers the client's outgoing datagrams into generations of at most 100 packets or
// 5 ms. It never sends repair packets, so every trailer announces size 0.
class QMURK_EXPORT MurkFecSender
{
public:
    struct Step
    {
        MurkDataTrailer trailer;
        bool startFlushTimer = false; // arm the flush timer for FlushIntervalMs
        bool stopFlushTimer = false;  // the generation closed on its 100th packet
    };

    explicit MurkFecSender(const MurkClock *clock);

    // The trailer for the next datagram, and what to do with the flush timer.
    Step next();
    // The flush timer expired: closes the current generation when it holds a packet.
    void onFlushTimer();
    // When the open generation must be closed at the latest (false: none open).
    bool flushDeadline(uint64_t *atMs) const;
    void clear();

    uint32_t generationId() const { return m_generation; }
    uint32_t packetsInGeneration() const { return m_count; }

private:
    void closeGeneration();

    const MurkClock *m_clock;
    uint32_t m_generation = 0;
    uint32_t m_count = 0;
    bool m_startTimer = true;
    uint64_t m_openedAt = 0;
};

struct MurkReportCounts
{
    uint32_t firstGeneration = 0;
    uint32_t lastGeneration = 0;
    int32_t received = -1;
};

// Per generation id: data packets received (wrapping u8) and the time of the last one.
// The engine's report reads and prunes it. Bounded: beyond capacity the smallest id goes.
class QMURK_EXPORT MurkReceivedGenerations
{
public:
    struct Entry
    {
        uint8_t count = 0;
        uint64_t lastMs = 0;
    };

    explicit MurkReceivedGenerations(size_t capacity = 4096) : m_capacity(capacity) {}

    void record(uint32_t generationId, uint64_t nowMs);
    // The report's figures: smallest id, second-largest id, and the sum of the counts of
    // every generation below the largest; those summed whose last packet is
    // ReportPruneAgeMs old or older are removed. Fewer than two generations: 0, 0, -1.
    MurkReportCounts takeReport(uint64_t nowMs);
    void clear();

    size_t size() const { return m_entries.size(); }
    const std::map<uint32_t, Entry> &entries() const { return m_entries; }

private:
    std::map<uint32_t, Entry> m_entries;
    size_t m_capacity;
    std::map<uint32_t, Entry>::iterator m_last = m_entries.end();
};

// The receiving side: delivers source packets on arrival, exactly once, and rebuilds
// missing ones from repair packets by solving the generation's linear system.
class QMURK_EXPORT MurkFecReceiver
{
public:
    // Hands a datagram to the local client. It runs inside receive() and must not call
    // back into the receiver.
    using Deliver = std::function<void(const uint8_t *datagram, size_t length)>;

    struct Limits
    {
        size_t decoderGenerations = 64;      // open decoder generations
        size_t receivedGenerations = 4096;   // entries of the received-generation table
        size_t storedBytes = 16u << 20;      // source slots and repair rows, all generations
        size_t deliveredCapacity = MurkFec::DeliveredCapacity;
    };

    struct Stats
    {
        uint64_t delivered = 0;     // source packets handed on as they arrived
        uint64_t recovered = 0;     // rebuilt packets handed on
        uint64_t singular = 0;      // systems that could not be solved
        uint64_t malformed = 0;     // short payloads and sizes above 100
        uint64_t contradicting = 0; // a size that differs from the generation's
        uint64_t indexTooLarge = 0; // source index of 100 or more
        uint64_t badLength = 0;     // rebuilt rows whose length does not fit
        uint64_t evicted = 0;       // generations dropped for a limit
    };

    // table defaults to murkCoefficientTable(); it must hold 65,536 bytes.
    MurkFecReceiver(const MurkClock *clock, Deliver deliver, const uint8_t *table = nullptr);
    MurkFecReceiver(const MurkClock *clock, Deliver deliver, const Limits &limits, const uint8_t *table = nullptr);
    ~MurkFecReceiver();
    MurkFecReceiver(const MurkFecReceiver &) = delete;
    MurkFecReceiver &operator=(const MurkFecReceiver &) = delete;

    // One UDP data payload with its trailer. False when it was dropped as malformed.
    bool receive(const uint8_t *payload, size_t length) { return receive(payload, length, 0); }
    // The same payload whose datagram (the bytes before the trailer) still carries
    // datagramMask: it is unscrambled as it is stored, in the same pass.
    bool receive(const uint8_t *payload, size_t length, uint8_t datagramMask);
    bool receive(const QByteArray &payload)
    {
        return receive(reinterpret_cast<const uint8_t *>(payload.constData()), size_t(payload.size()));
    }

    // Removes the decoder generations whose 20 ms have passed (receive() does it too).
    void expire();
    // The earliest expiry of a decoder generation (false: none open).
    bool nextExpiry(uint64_t *atMs) const;
    void clear();

    MurkReceivedGenerations &receivedGenerations();
    const Stats &stats() const;
    size_t decoderGenerationCount() const;
    bool hasDecoderGeneration(uint32_t generationId) const;
    bool wasDelivered(uint32_t generationId, uint8_t index) const;
    size_t deliveredCount() const;
    size_t storedBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace QMurk
