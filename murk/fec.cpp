/*
 * Groups packets into generations on the sending side and restores lost datagrams by GF(256)
 * elimination on the receiving side. The sender only assigns ids and indexes and tells its caller
 * when to start or stop the flush timer. receive() drops expired generations, records the packet
 * for the reports, then either hands a new source datagram on at once and keeps a copy, or stores
 * a repair row. Once sources and rows together reach the generation's size, decode() solves for
 * the missing datagrams. Both paths deliver through handOn(), which filters out repeats. Nothing
 * here takes a lock.
 */
#include "fec.h"

#include "gf256.h"

#include <QDebug>

#include <uv.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace QMurk {

// Holds 256 rows of 256 coefficients: repair row r and source index s meet at r * 256 + s, so row
// 2 and source 5 use entry 517. A table given to the receiver instead needs the same layout.
extern const uint8_t kMurkCoefficientTable[65536];

const uint8_t *murkCoefficientTable()
{
    return kMurkCoefficientTable;
}

MurkClock::~MurkClock() = default;

uint64_t MurkUvClock::nowMs() const
{
    // uv_now() returns the time cached by the loop, not a fresh clock reading, so deadlines are
    // only as exact as the loop's last update.
    return uv_now(m_loop);
}

// ---- sender ----

MurkFecSender::MurkFecSender(const MurkClock *clock)
    : m_clock(clock)
{
}

// Gives the trailer for one outgoing packet. The size is sent as 0, which the receiver takes as
// not yet known. The trailer is filled before a full count closes the generation, so the last
// packet keeps the old id and the following one gets the next id with index 0.
MurkFecSender::Step MurkFecSender::next()
{
    // A flush that is due but whose timer has not run yet closes the generation first.
    if (m_count > 0 && m_clock->nowMs() >= m_openedAt + MurkFec::FlushIntervalMs)
        closeGeneration();
    Step step;
    step.trailer.generationId = m_generation;
    step.trailer.generationSize = 0;
    step.trailer.index = uint8_t(m_count);
    // Only the first packet of a generation sets the opening time; later ones do not push the
    // flush back.
    if (m_startTimer) {
        m_startTimer = false;
        m_openedAt = m_clock->nowMs();
        step.startFlushTimer = true;
    }
    if (++m_count == MurkFec::MaxGenerationSize) {
        step.stopFlushTimer = true;
        closeGeneration();
    }
    return step;
}

void MurkFecSender::onFlushTimer()
{
    // A timer that fires while the generation is empty must not use up an id.
    if (m_count >= 1)
        closeGeneration();
}

bool MurkFecSender::flushDeadline(uint64_t *atMs) const
{
    // With no packet counted, m_openedAt still belongs to an earlier generation, so no deadline is
    // given and *atMs stays untouched.
    if (m_count == 0)
        return false;
    *atMs = m_openedAt + MurkFec::FlushIntervalMs;
    return true;
}

void MurkFecSender::clear()
{
    // Unlike closeGeneration(), this restarts the ids at 0. A receiver that still remembers the
    // earlier pairs would drop the reused ones as repeats.
    m_generation = 0;
    m_count = 0;
    m_startTimer = true;
}

void MurkFecSender::closeGeneration()
{
    ++m_generation;
    m_count = 0;
    m_startTimer = true;
}

// ---- received-generation table ----

void MurkReceivedGenerations::record(uint32_t generationId, uint64_t nowMs)
{
    // m_last caches the entry of the previous packet. The end() test comes first because end()
    // cannot be dereferenced. It is also end() whenever old entries are erased below, so the cache
    // cannot be left pointing at one of them.
    if (m_last == m_entries.end() || m_last->first != generationId) {
        m_last = m_entries.find(generationId);
        if (m_last == m_entries.end()) {
            if (m_capacity == 0)
                return;
            while (m_entries.size() >= m_capacity)
                m_entries.erase(m_entries.begin());
            m_last = m_entries.emplace(generationId, Entry()).first;
        }
    }
    m_last->second.count = uint8_t(m_last->second.count + 1);
    m_last->second.lastMs = nowMs;
}

// Reports on all generations but the one with the largest id, which may still be filling; with
// fewer than two entries the result is the default one. Counts of 3, 4 and 1 for ids 5, 6 and 7
// give first 5, last 6 and received 7. An entry is counted again in later reports until it has
// been idle for ReportPruneAgeMs.
MurkReportCounts MurkReceivedGenerations::takeReport(uint64_t nowMs)
{
    MurkReportCounts r;
    if (m_entries.size() < 2)
        return r;
    r.firstGeneration = m_entries.begin()->first;
    r.lastGeneration = std::prev(m_entries.end(), 2)->first;
    r.received = 0;
    const uint32_t largest = std::prev(m_entries.end())->first;
    for (auto it = m_entries.begin(); it != m_entries.end() && it->first != largest;) {
        r.received += it->second.count;
        // The first test guards the unsigned subtraction: a lastMs later than nowMs would wrap to
        // a huge age and prune a fresh entry.
        if (nowMs >= it->second.lastMs && nowMs - it->second.lastMs >= MurkFec::ReportPruneAgeMs) {
            // The cache has to let go before the erase, or record() would read a freed node.
            if (it == m_last)
                m_last = m_entries.end();
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    return r;
}

void MurkReceivedGenerations::clear()
{
    m_entries.clear();
    m_last = m_entries.end();
}

// ---- receiver ----

namespace {

uint64_t pairKey(uint32_t generationId, uint8_t index)
{
    // The id sits above the 8 index bits, so keys sort by generation and then by index: id 3 with
    // index 7 gives 775.
    return (uint64_t(generationId) << 8) | index;
}

// Ordered (generation id, index) pairs already handed on; the smallest goes first. Keys
// nearly always arrive in increasing order, so they are appended to a sorted vector whose
// forgotten front is only skipped, and dropped in one move once it is as long as the rest.
class DeliveredSet
{
public:
    bool contains(uint64_t key) const
    {
        // A key that arrives in order lies above the last one and is answered here without a
        // search.
        if (empty() || key > m_keys.back() || key < m_keys[m_first])
            return false;
        return std::binary_search(m_keys.begin() + ptrdiff_t(m_first), m_keys.end(), key);
    }
    void insert(uint64_t key, size_t capacity)
    {
        if (empty() || key > m_keys.back())
            m_keys.push_back(key);
        else
            m_keys.insert(std::lower_bound(m_keys.begin() + ptrdiff_t(m_first), m_keys.end(), key), key);
        // With a capacity of 100, the 101st key only moves m_first to 1. When m_first reaches 100,
        // the 100 live keys are moved down in one erase, so the vector holds about twice the
        // capacity at most.
        if (size() > capacity) {
            m_first += size() - capacity;
            if (m_first >= std::max<size_t>(capacity, 64)) {
                m_keys.erase(m_keys.begin(), m_keys.begin() + ptrdiff_t(m_first));
                m_first = 0;
            }
        }
    }
    size_t size() const { return m_keys.size() - m_first; }
    void clear()
    {
        m_keys.clear();
        m_first = 0;
    }

private:
    bool empty() const { return m_first == m_keys.size(); }

    std::vector<uint64_t> m_keys;
    size_t m_first = 0; // keys before it are forgotten
};

// Bytes appended at the end without being cleared first; the storage stays for reuse.
class ByteArena
{
public:
    const uint8_t *data() const { return m_data.get(); }
    size_t capacity() const { return m_capacity; }
    // n more bytes, uninitialised; earlier pointers into the arena may move.
    uint8_t *grow(size_t n)
    {
        // m_size never exceeds m_capacity, so the subtraction cannot wrap. A first request for
        // 1202 bytes allocates 4096; when 5000 are needed later the storage doubles to 8192, which
        // keeps copying rare.
        if (n > m_capacity - m_size)
            reserve(std::max({m_size + n, m_capacity * 2, size_t(4096)}));
        uint8_t *p = m_data.get() + m_size;
        m_size += n;
        return p;
    }
    size_t size() const { return m_size; }
    void clear() { m_size = 0; }
    void release()
    {
        m_data.reset();
        m_size = m_capacity = 0;
    }

private:
    void reserve(size_t n)
    {
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[n]);
        if (m_size)
            std::memcpy(bigger.get(), m_data.get(), m_size);
        m_data = std::move(bigger);
        m_capacity = n;
    }

    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

struct RepairRow
{
    uint8_t row = 0;
    std::vector<uint8_t> bytes;
};

// What is held of one generation until it is complete, expired or evicted. size stays 0 until a
// packet names it, and sources may be stored before that. storedBytes covers slots and rows and
// has to change together with the receiver's total.
struct DecoderGeneration
{
    uint32_t size = 0;
    size_t width = 0;
    uint64_t deadline = 0;
    uint64_t received[2] = {0, 0};   // source indexes 0..99
    // Offsets rather than pointers, because growing the arena may move it. An entry is meaningful
    // only when its source is marked in received; reset() leaves old values behind.
    uint32_t slotOffset[MurkFec::MaxGenerationSize];
    uint32_t slotLength[MurkFec::MaxGenerationSize];
    ByteArena arena;                 // slots: u16 length + datagram, allocated as they come
    std::vector<RepairRow> rows;     // arrival order
    bool rowSeen[256];
    size_t storedBytes = 0;
    unsigned belowSize = 0;          // received source indexes below size

    void reset()
    {
        size = 0;
        belowSize = 0;
        width = 0;
        received[0] = received[1] = 0;
        arena.clear();
        rows.clear();
        std::memset(rowSeen, 0, sizeof rowSeen);
        storedBytes = 0;
    }
    bool hasSource(unsigned i) const { return (received[i >> 6] >> (i & 63)) & 1u; }
    void markSource(unsigned i) { received[i >> 6] |= uint64_t(1) << (i & 63); }
    // Received source indexes below n.
    unsigned countBelow(unsigned n) const
    {
        // The limits are handled apart because shifting a 64-bit value by 64 or more is undefined.
        // For n = 70, lo takes all of the first word and hi the low 6 bits of the second, which
        // are indexes 64 to 69.
        const uint64_t lo = n >= 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1);
        const uint64_t hi = n <= 64 ? 0 : (n >= 128 ? ~uint64_t(0) : ((uint64_t(1) << (n - 64)) - 1));
        return unsigned(__builtin_popcountll(received[0] & lo) + __builtin_popcountll(received[1] & hi));
    }
    const uint8_t *slot(unsigned i) const { return arena.data() + slotOffset[i]; }
};

constexpr unsigned kMaxN = MurkFec::MaxGenerationSize;
constexpr size_t kPooledArenaBytes = 256 * 1024;

} // namespace

struct MurkFecReceiver::Impl
{
    const MurkClock *clock;
    Deliver deliver;
    Limits limits;
    const uint8_t *table;
    MurkReceivedGenerations received;
    std::map<uint32_t, std::unique_ptr<DecoderGeneration>> generations;
    // The generation the last packet went to: most packets follow one of the same.
    std::map<uint32_t, std::unique_ptr<DecoderGeneration>>::iterator current = generations.end();
    std::vector<std::unique_ptr<DecoderGeneration>> pool;
    // Outlives the generations, so a late copy of a source is still recognised after its
    // generation was removed.
    DeliveredSet delivered;
    Stats stats;
    // Sum of storedBytes over the live generations; enforceBudget() relies on it.
    size_t storedBytes = 0;
    // A lower bound, not the exact minimum. If the only generation's deadline moves from 500 to
    // 900, this stays 500; the scan at 500 removes nothing and sets it to 900.
    uint64_t earliestDeadline = UINT64_MAX;
    // Solver scratch, kept between decodes.
    uint8_t lower[kMaxN][kMaxN];
    uint8_t upper[kMaxN][kMaxN];
    std::vector<uint8_t> rhs;

    Impl(const MurkClock *c, Deliver d, const Limits &l, const uint8_t *t)
        : clock(c), deliver(std::move(d)), limits(l), table(t ? t : murkCoefficientTable()),
          received(l.receivedGenerations)
    {
        Gf256::init();
    }

    void handOn(uint32_t id, uint8_t index, const uint8_t *datagram, size_t length, uint64_t &counter)
    {
        const uint64_t key = pairKey(id, index);
        if (delivered.contains(key))
            return;
        // Recorded before the callback runs. The pointer passed on leads into an arena or the
        // solver's scratch, so a callee that needs the bytes after the call has to copy them.
        delivered.insert(key, limits.deliveredCapacity);
        ++counter;
        if (deliver)
            deliver(datagram, length);
    }

    void removeGeneration(std::map<uint32_t, std::unique_ptr<DecoderGeneration>>::iterator it)
    {
        // The total is corrected while the generation's own count is still there, since reset()
        // clears it. The iterator is invalid after this method, so callers step past it first or
        // stop using it.
        storedBytes -= it->second->storedBytes;
        if (it == current)
            current = generations.end();
        std::unique_ptr<DecoderGeneration> g = std::move(it->second);
        generations.erase(it);
        // A few emptied generations are kept for reuse, but not the storage of huge ones.
        if (pool.size() < 8) {
            g->reset();
            if (g->arena.capacity() > kPooledArenaBytes)
                g->arena.release();
            pool.push_back(std::move(g));
        }
    }

    // A new decoder generation; beyond the limit the oldest (smallest id) goes first.
    std::map<uint32_t, std::unique_ptr<DecoderGeneration>>::iterator create(uint32_t id)
    {
        // Testing for an empty map ends the loop even when the limit is 0; one generation is then
        // still created.
        while (!generations.empty() && generations.size() >= limits.decoderGenerations) {
            removeGeneration(generations.begin());
            ++stats.evicted;
        }
        std::unique_ptr<DecoderGeneration> g;
        if (!pool.empty()) {
            g = std::move(pool.back());
            pool.pop_back();
        } else {
            g.reset(new DecoderGeneration);
            g->reset();
        }
        return generations.emplace(id, std::move(g)).first;
    }

    // Oldest generations other than the one being filled go while storage is over budget.
    void enforceBudget(uint32_t keep)
    {
        auto it = generations.begin();
        while (storedBytes > limits.storedBytes && it != generations.end()) {
            // receive() still holds pointers into this generation, so it is never the victim. It
            // may therefore exceed the budget on its own.
            if (it->first == keep) {
                ++it;
                continue;
            }
            auto victim = it++;
            removeGeneration(victim);
            ++stats.evicted;
        }
    }

    void expire(uint64_t now)
    {
        if (now < earliestDeadline)
            return;
        uint64_t next = UINT64_MAX;
        for (auto it = generations.begin(); it != generations.end();) {
            if (now >= it->second->deadline) {
                auto victim = it++;
                removeGeneration(victim);
            } else {
                next = std::min(next, it->second->deadline);
                ++it;
            }
        }
        earliestDeadline = next;
    }

    bool factor(unsigned m, uint8_t *perm);
    using GenerationMap = std::map<uint32_t, std::unique_ptr<DecoderGeneration>>;
    void decode(GenerationMap::iterator it);
};

// P·A = L·U by Gaussian elimination; the pivot of a column is its largest value among
// the rows not yet used (the first of equal values). False when A is singular.
bool MurkFecReceiver::Impl::factor(unsigned m, uint8_t *perm)
{
    // On entry upper holds the matrix; lower becomes the identity and collects the factors. Both
    // are overwritten, so a further attempt has to fill upper again.
    for (unsigned i = 0; i < m; ++i) {
        perm[i] = uint8_t(i);
        std::memset(lower[i], 0, m);
        lower[i][i] = 1;
    }
    for (unsigned i = 0; i < m; ++i) {
        unsigned pivot = i;
        for (unsigned j = i + 1; j < m; ++j)
            if (upper[j][i] > upper[pivot][i])
                pivot = j;
        // Field arithmetic is exact, so any nonzero pivot would do; a column of zeros means the
        // chosen rows are dependent.
        if (upper[pivot][i] == 0)
            return false;
        if (pivot != i) {
            std::swap_ranges(upper[i], upper[i] + m, upper[pivot]);
            // Only the first i columns hold factors so far; swapping more would disturb the ones
            // on the diagonal.
            std::swap_ranges(lower[i], lower[i] + i, lower[pivot]);
            std::swap(perm[i], perm[pivot]);
        }
        const uint8_t diag = upper[i][i];
        for (unsigned j = i + 1; j < m; ++j) {
            if (upper[j][i] == 0)
                continue;
            // Subtraction in this field is XOR, so adding f times the pivot row clears column i.
            // Columns left of i are already zero, hence the start at i.
            const uint8_t f = Gf256::div(upper[j][i], diag);
            lower[j][i] = f;
            Gf256::mulXorRegionTable(upper[j] + i, upper[i] + i, f, m - i);
        }
    }
    return true;
}

// Solves for the missing sources as soon as there are enough rows. With size 4 and sources 0, 2
// and 3 present, one row is enough: XOR the three known slots, each times its coefficient, out of
// the row, then multiply by the inverse of the coefficient of source 1. What remains is slot 1,
// length field included.
void MurkFecReceiver::Impl::decode(GenerationMap::iterator it)
{
    const uint32_t id = it->first;
    DecoderGeneration &g = *it->second;
    for (;;) {
        const unsigned n = g.size;
        if (n == 0)
            return;
        const unsigned k = g.belowSize;
        // No source is missing and each was handed on when it arrived, so the rows are not needed.
        if (k >= n) {
            removeGeneration(it);
            return;
        }
        if (k + g.rows.size() < n)
            return;

        const unsigned m = n - k;
        uint8_t missing[kMaxN];
        unsigned mi = 0;
        for (unsigned s = 0; s < n; ++s)
            if (!g.hasSource(s))
                missing[mi++] = uint8_t(s);
        for (unsigned i = 0; i < m; ++i) {
            // Each of the first m rows is one equation; its columns are the coefficients of the
            // missing sources only.
            const uint8_t *coeffs = table + size_t(g.rows[i].row) * 256;
            for (unsigned j = 0; j < m; ++j)
                upper[i][j] = coeffs[missing[j]];
        }
        uint8_t perm[kMaxN];
        if (!factor(m, perm)) {
            // The oldest row is given up and the solve is tried again if enough rows remain;
            // otherwise the generation waits for more packets. Both byte counts must shrink with
            // it.
            ++stats.singular;
            storedBytes -= g.rows.front().bytes.size();
            g.storedBytes -= g.rows.front().bytes.size();
            g.rows.erase(g.rows.begin());
            continue;
        }

        const size_t w = g.width;
        if (w < 2) {
            // No row can hold even the length field.
            stats.badLength += m;
            removeGeneration(it);
            return;
        }
        // Zero filling matters for rows shorter than w, whose tail counts as zero.
        rhs.assign(size_t(m) * w, 0);
        for (unsigned i = 0; i < m; ++i) {
            // factor() swapped the matrix rows, so the right-hand sides have to follow the same
            // permutation.
            const RepairRow &row = g.rows[perm[i]];
            uint8_t *b = rhs.data() + size_t(i) * w;
            std::memcpy(b, row.bytes.data(), std::min(row.bytes.size(), w));
            const uint8_t *coeffs = table + size_t(row.row) * 256;
            for (unsigned s = 0; s < n; ++s) {
                if (!g.hasSource(s))
                    continue;
                Gf256::mulXorRegion(b, g.slot(s), coeffs[s], std::min<size_t>(g.slotLength[s], w));
            }
        }
        // Forward substitution. The diagonal of lower is 1, so no division is needed.
        for (unsigned i = 1; i < m; ++i)
            for (unsigned j = 0; j < i; ++j)
                Gf256::mulXorRegion(rhs.data() + size_t(i) * w, rhs.data() + size_t(j) * w, lower[i][j], w);
        // Back substitution runs from the last unknown upwards, because each one needs those after
        // it already solved.
        for (unsigned i = m; i-- > 0;) {
            uint8_t *x = rhs.data() + size_t(i) * w;
            for (unsigned j = i + 1; j < m; ++j)
                Gf256::mulXorRegion(x, rhs.data() + size_t(j) * w, upper[i][j], w);
            Gf256::mulRegion(x, Gf256::inverse(upper[i][i]), w);
        }
        for (unsigned j = 0; j < m; ++j) {
            const uint8_t *x = rhs.data() + size_t(j) * w;
            // Row swaps do not reorder the unknowns, so solution j belongs to missing[j]. The
            // first two bytes are the restored length; with w = 102 it may be 100 at most.
            const size_t length = Wire::getU16Le(x);
            if (2 + length > w) {
                ++stats.badLength;
                continue;
            }
            handOn(id, missing[j], x + 2, length, stats.recovered);
        }
        removeGeneration(it);
        return;
    }
}

MurkFecReceiver::MurkFecReceiver(const MurkClock *clock, Deliver deliver, const uint8_t *table)
    : MurkFecReceiver(clock, std::move(deliver), Limits(), table)
{
}

MurkFecReceiver::MurkFecReceiver(const MurkClock *clock, Deliver deliver, const Limits &limits, const uint8_t *table)
    : d(new Impl(clock, std::move(deliver), limits, table))
{
}

MurkFecReceiver::~MurkFecReceiver() = default;

// Returns false only for a packet rejected as malformed or as contradicting the known generation
// size. Repeats and a source index that is too large still return true. datagramMask undoes the
// scrambling of the payload.
bool MurkFecReceiver::receive(const uint8_t *payload, size_t length, uint8_t datagramMask)
{
    MurkDataTrailer t;
    size_t datagramLength = 0;
    if (!splitTrailer(payload, length, &t, &datagramLength) || t.generationSize > MurkFec::MaxGenerationSize
        || datagramLength > 0xffff) {
        ++d->stats.malformed;
        return false;
    }
    const uint64_t now = d->clock->nowMs();
    d->expire(now);
    auto existing = d->current;
    if (existing == d->generations.end() || existing->first != t.generationId)
        existing = d->generations.find(t.generationId);
    // Checked before anything is recorded, so a contradicting packet neither counts in the reports
    // nor extends the generation's life. A size of 0 on either side means unknown and contradicts
    // nothing.
    if (existing != d->generations.end() && t.generationSize != 0 && existing->second->size != 0
        && existing->second->size != t.generationSize) {
        ++d->stats.contradicting;
        return false;
    }

    d->received.record(t.generationId, now);

    if (existing == d->generations.end())
        existing = d->create(t.generationId);
    d->current = existing;
    DecoderGeneration *g = existing->second.get();
    // Each accepted packet, repeats included, restarts the expiry time.
    g->deadline = now + MurkFec::DecoderExpiryMs;
    d->earliestDeadline = std::min(d->earliestDeadline, g->deadline);
    if (t.generationSize != 0 && g->size == 0) {
        // Sources stored before the size was known are counted now; later ones are added as they
        // arrive.
        g->size = t.generationSize;
        g->belowSize = g->countBelow(g->size);
    }

    // The size separates sources from rows: with size 4, indexes 0 to 3 are sources and index 6 is
    // row 2.
    if (g->size != 0 && t.index >= g->size) {
        const unsigned row = t.index - g->size;
        // A second copy of a row would add the same equation again and make the matrix singular.
        if (!g->rowSeen[row]) {
            g->rowSeen[row] = true;
            RepairRow r;
            r.row = uint8_t(row);
            r.bytes.assign(payload, payload + datagramLength);
            Wire::xorMask(r.bytes.data(), datagramLength, datagramMask);
            g->width = datagramLength;
            g->storedBytes += datagramLength;
            d->storedBytes += datagramLength;
            g->rows.push_back(std::move(r));
            d->enforceBudget(t.generationId);
        }
    } else {
        // Reached only while the size is unknown, as a known size is no larger than the limit. It
        // keeps the index within the slot arrays.
        if (t.index >= MurkFec::MaxGenerationSize) {
            ++d->stats.indexTooLarge;
            qDebug("error: received payload packet with generationid greater than 100, dropping\n");
            return true;
        }
        if (!g->hasSource(t.index)) {
            g->markSource(t.index);
            if (t.index < g->size)
                ++g->belowSize;
            const size_t at = g->arena.size();
            uint8_t *slot = g->arena.grow(2 + datagramLength);
            // The length is stored in front of the datagram because the repair rows cover both.
            // The earlier check against 0xffff makes it fit.
            Wire::putU16Le(slot, uint16_t(datagramLength));
            // Unscrambled as it is stored; the local client gets the stored copy.
            Wire::xorCopy(slot + 2, payload, datagramLength, datagramMask);
            g->slotOffset[t.index] = uint32_t(at);
            g->slotLength[t.index] = uint32_t(2 + datagramLength);
            g->storedBytes += 2 + datagramLength;
            d->storedBytes += 2 + datagramLength;
            d->handOn(t.generationId, t.index, slot + 2, datagramLength, d->stats.delivered);
            d->enforceBudget(t.generationId);
        }
    }
    // Nothing to solve or finish until the sources and rows could cover the generation.
    if (g->size != 0 && g->belowSize + g->rows.size() >= g->size)
        d->decode(existing);
    // decode() may have removed the generation, so neither g nor existing may be used from here
    // on.
    return true;
}

void MurkFecReceiver::expire()
{
    // receive() does the same for each well-formed packet; this call serves times when none
    // arrive.
    d->expire(d->clock->nowMs());
}

bool MurkFecReceiver::nextExpiry(uint64_t *atMs) const
{
    if (d->generations.empty())
        return false;
    // Computed afresh because earliestDeadline may lie before the true minimum.
    uint64_t next = UINT64_MAX;
    for (const auto &g : d->generations)
        next = std::min(next, g.second->deadline);
    *atMs = next;
    return true;
}

void MurkFecReceiver::clear()
{
    // The statistics and the pool of emptied generations are kept. current has to be reset, since
    // clearing the map invalidates it.
    d->generations.clear();
    d->current = d->generations.end();
    d->received.clear();
    d->delivered.clear();
    d->storedBytes = 0;
    d->earliestDeadline = UINT64_MAX;
}

MurkReceivedGenerations &MurkFecReceiver::receivedGenerations()
{
    return d->received;
}

const MurkFecReceiver::Stats &MurkFecReceiver::stats() const
{
    return d->stats;
}

size_t MurkFecReceiver::decoderGenerationCount() const
{
    return d->generations.size();
}

bool MurkFecReceiver::hasDecoderGeneration(uint32_t generationId) const
{
    return d->generations.count(generationId) != 0;
}

bool MurkFecReceiver::wasDelivered(uint32_t generationId, uint8_t index) const
{
    // Knows only the pairs still remembered: one pushed out by deliveredCapacity gives false
    // again.
    return d->delivered.contains(pairKey(generationId, index));
}

size_t MurkFecReceiver::deliveredCount() const
{
    return d->delivered.size();
}

size_t MurkFecReceiver::storedBytes() const
{
    return d->storedBytes;
}

} // namespace QMurk
