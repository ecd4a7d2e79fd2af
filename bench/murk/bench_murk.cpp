// Murk forward error correction: the region operation, decoding, and the receive path.
//
//   bench_murk [--benchmark_filter=...] [--benchmark_repetitions=5]
//
// After the usual table a summary prints the ratios of the runs measured side by side.
#include "murk/fec.h"
#include "murk/gf256.h"
#include "murkencoder.h"
#include "murk/wire.h"

#include <benchmark/benchmark.h>
#include <jerasure/galois.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace QMurk;

namespace {

// A buffer aligned to 64 bytes with a fixed pattern, so buffers of equal length start out equal.
// The allocator wants a multiple of the alignment: 1400 is rounded up to 1408.
struct Aligned
{
    explicit Aligned(size_t n) : p(static_cast<uint8_t *>(std::aligned_alloc(64, (n + 63) / 64 * 64)))
    {
        for (size_t i = 0; i < n; ++i)
            p[i] = uint8_t(i * 151 + 3);
    }
    ~Aligned() { std::free(p); }
    uint8_t *p;
};

// One multiplier for all timed region runs, so that their figures can be compared.
const uint8_t kConstant = 0xa7;

void BM_Region_Murk(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    Aligned src(n), dst(n);
    for (auto _ : state) {
        Gf256::mulXorRegion(dst.p, src.p, kConstant, n);
        // These two calls keep the compiler from dropping the work because nobody reads its
        // result.
        benchmark::DoNotOptimize(dst.p);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

void BM_Region_MurkTable(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    Aligned src(n), dst(n);
    for (auto _ : state) {
        Gf256::mulXorRegionTable(dst.p, src.p, kConstant, n);
        benchmark::DoNotOptimize(dst.p);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

void BM_Region_GfComplete(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    Aligned src(n), dst(n);
    for (auto _ : state) {
        // The final 1 makes the library XOR the product into the target instead of overwriting it,
        // which matches the other two forms.
        galois_w08_region_multiply(reinterpret_cast<char *>(src.p), kConstant, int(n), reinterpret_cast<char *>(dst.p), 1);
        benchmark::DoNotOptimize(dst.p);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

void BM_Region_Memcpy(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    Aligned src(n), dst(n);
    for (auto _ : state) {
        // The baseline: a plain copy of the same length, with no arithmetic.
        std::memcpy(dst.p, src.p, n);
        benchmark::DoNotOptimize(dst.p);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}

// One generation of n sources with m lost, W = 1400: the time of the receive that
// completes the system (the decode itself), per rebuilt packet.
void BM_Decode(benchmark::State &state)
{
    const int n = int(state.range(0));
    const int m = int(state.range(1));
    const size_t width = 1400;
    QVector<QByteArray> data;
    for (int i = 0; i < n; ++i)
        data.append(QByteArray(int(width - 2), char(i)));
    QVector<uint8_t> rows;
    for (int r = 0; r < m; ++r)
        rows.append(uint8_t(r));
    const QVector<MurkTest::MurkServerPacket> packets = MurkTest::MurkFecEncoder().encode(1, data, rows);
    std::vector<QByteArray> feed;
    // Leaves n - m sources and m repair packets, n in all, which is just enough. For n = 10 and m
    // = 5, packets 5 to 14 are fed.
    for (int i = m; i < n + m; ++i) // sources 0..m-1 lost
        feed.push_back(packets[i].payload());
    MurkManualClock clock;
    uint64_t rebuilt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Built and torn down outside the timed part (freeing its slots may unmap memory).
        auto receiver = std::make_unique<MurkFecReceiver>(&clock, [&rebuilt](const uint8_t *, size_t) { ++rebuilt; });
        // All but the last packet go in while the clock is stopped, so only the receive that makes
        // decoding possible is timed.
        for (size_t i = 0; i + 1 < feed.size(); ++i)
            receiver->receive(feed[i]);
        state.ResumeTiming();
        receiver->receive(feed.back());
        state.PauseTiming();
        // Guards the figure: if the last packet did not rebuild all m sources, the time would not
        // be that of a decode.
        if (receiver->stats().recovered != uint64_t(m))
            state.SkipWithError("the generation did not decode");
        receiver.reset();
        state.ResumeTiming();
    }
    // The inverted rate gives time per rebuilt packet: a decode of 400 us with m = 25 counts as 16
    // us.
    state.counters["per_packet"] = benchmark::Counter(double(m), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void decodeArgs(benchmark::internal::Benchmark *b)
{
    // Combinations that lose more packets than there are sources are left out, so n = 10 runs only
    // with 1 and 5.
    for (int n : {10, 50, 100})
        for (int m : {1, 5, 25, 50})
            if (m <= n)
                b->Args({n, m});
}

// How the receive path opens a packet: as the engine does (the datagram unscrambled while
// the receiver stores it), or unscrambled in place first and then copied.
enum class Opening { Deferred, InPlace };

bool openAndReceive(Opening opening, uint8_t *buf, size_t length, const MurkReceiveContext &ctx,
                    MurkFecReceiver &receiver)
{
    MurkPacketView view;
    // The deferred form hands the mask on to the receiver, which applies it while storing; the
    // other form passes bytes that are already plain. Both turn away whatever is not a data
    // packet.
    if (opening == Opening::Deferred) {
        if (!openPacketDeferred(buf, length, MurkTransport::Udp, ctx, &view) || view.type != DataPacket)
            return false;
        return receiver.receive(view.payload, view.payloadLength, view.datagramMask);
    }
    if (!openPacket(buf, length, MurkTransport::Udp, ctx, &view) || view.type != DataPacket)
        return false;
    return receiver.receive(view.payload, view.payloadLength);
}

// The path of a packet that arrives with nothing lost: read into a buffer, unscramble,
// dispatch, trailer, tables, delivered set, hand-on; generations of 100 that complete.
void receivePath(benchmark::State &state, Opening opening)
{
    const QByteArray datagram(1400, 'd');
    MurkDataTrailer trailer{0, 100, 0};
    const QByteArray packet = MurkPackets::data(datagram, &trailer, 0x5c);
    std::vector<uint8_t> buffer(size_t(packet.size()));
    const size_t trailerAt = size_t(datagram.size());
    MurkManualClock clock;
    uint64_t handed = 0;
    MurkFecReceiver receiver(&clock, [&handed](const uint8_t *, size_t n) { handed += n; });
    MurkReceiveContext ctx;
    ctx.established = true;
    uint32_t generation = 0;
    unsigned index = 0;
    for (auto _ : state) {
        // The socket's part: the packet lands in the receive buffer.
        std::memcpy(buffer.data(), packet.constData(), buffer.size());
        // This packet's place, as the server scrambled it.
        const uint32_t wideMask = 0x01010101u * 0x5c;
        uint8_t *t = buffer.data() + trailerAt;
        // The trailer is written directly in scrambled form: the generation, its 100 sources, then
        // this packet's index. Without new values each round, the receiver would see the same
        // packet again.
        Wire::putU32Le(t, generation ^ wideMask);
        Wire::putU32Le(t + 4, 100 ^ wideMask);
        t[8] = uint8_t(index ^ 0x5c);
        // The receive path.
        openAndReceive(opening, buffer.data(), buffer.size(), ctx, receiver);
        // After index 99 the generation is complete; the next one starts at index 0, with the
        // clock moved on by 1.
        if (++index == 100) {
            index = 0;
            ++generation;
            clock.advance(1);
        }
    }
    benchmark::DoNotOptimize(handed);
    // Each round must hand on one datagram of 1400 bytes; otherwise the time would include packets
    // that were dropped.
    if (handed != uint64_t(state.iterations()) * 1400)
        state.SkipWithError("packets were not delivered");
}

void BM_ReceivePath(benchmark::State &state)
{
    receivePath(state, Opening::Deferred);
}

void BM_ReceivePath_InPlace(benchmark::State &state)
{
    receivePath(state, Opening::InPlace);
}

void BM_ReceivePath_Memcpy(benchmark::State &state)
{
    const QByteArray packet(1400 + 13, 'p');
    std::vector<uint8_t> buffer(size_t(packet.size()));
    for (auto _ : state) {
        std::memcpy(buffer.data(), packet.constData(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}

// The summary in main looks results up by name and size, such as "BM_Region_Murk/64", so sizes
// changed here must be changed there too.
BENCHMARK(BM_Region_Murk)->Arg(64)->Arg(512)->Arg(1400)->Arg(8192);
BENCHMARK(BM_Region_MurkTable)->Arg(64)->Arg(512)->Arg(1400)->Arg(8192);
BENCHMARK(BM_Region_GfComplete)->Arg(64)->Arg(512)->Arg(1400)->Arg(8192);
BENCHMARK(BM_Region_Memcpy)->Arg(64)->Arg(512)->Arg(1400)->Arg(8192);
BENCHMARK(BM_Decode)->Apply(decodeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceivePath);
BENCHMARK(BM_ReceivePath_InPlace);
BENCHMARK(BM_ReceivePath_Memcpy);

// Keeps each run's time so that the summary can put them side by side.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Summary rows such as mean or median and failed runs are passed over; the base class
        // still prints them in the table.
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                // With --benchmark_repetitions the fastest run stands: it is the least disturbed.
                auto it = times.find(r.benchmark_name());
                if (it == times.end() || r.GetAdjustedRealTime() < it->second)
                    times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string &name) const
    {
        auto it = times.find(name);
        // 0 means that there is no result, for instance because a filter left the benchmark out.
        return it == times.end() ? 0 : it->second;
    }
    std::map<std::string, double> times;
};

bool regionFormsAgree()
{
    for (size_t n : {64, 512, 1400, 8192}) {
        Aligned src(n), a(n), b(n), c(n);
        // Tries each possible multiplier, 0 and 1 included. The three targets start out equal and
        // build up over the loop, so they must match after each step.
        for (int k = 0; k < 256; ++k) {
            galois_w08_region_multiply(reinterpret_cast<char *>(src.p), k, int(n), reinterpret_cast<char *>(a.p), 1);
            Gf256::mulXorRegion(b.p, src.p, uint8_t(k), n);
            Gf256::mulXorRegionTable(c.p, src.p, uint8_t(k), n);
            if (std::memcmp(a.p, b.p, n) != 0 || std::memcmp(a.p, c.p, n) != 0)
                return false;
        }
    }
    return true;
}

// Both openings hand on the same datagrams, whatever their length and mask, also after a
// loss that only a repair packet mends.
bool receivePathsAgree()
{
    QVector<QByteArray> data;
    for (int i = 0; i < 20; ++i) {
        // The lengths run from 0 to 1349 in steps of 71, so an empty datagram is among them, and
        // it is the one lost below.
        QByteArray d(i * 71 % 1400, Qt::Uninitialized);
        for (int j = 0; j < d.size(); ++j)
            d[j] = char(j * 31 + i);
        data.append(d);
    }
    const QVector<MurkTest::MurkServerPacket> packets = MurkTest::MurkFecEncoder().encode(7, data, {0, 1});
    QVector<QByteArray> out[2];
    for (Opening opening : {Opening::Deferred, Opening::InPlace}) {
        for (int mask : {0x00, 0x5c, 0xff}) {
            // Each mask gets a new receiver, so generation 7 is new to it each time.
            MurkManualClock clock;
            // The comparison serves as the index: 1 for deferred, 0 for in place.
            QVector<QByteArray> &got = out[opening == Opening::Deferred];
            MurkFecReceiver receiver(&clock, [&got](const uint8_t *p, size_t n) {
                got.append(QByteArray(reinterpret_cast<const char *>(p), int(n)));
            });
            MurkReceiveContext ctx;
            ctx.established = true;
            for (int i = 1; i < packets.size(); ++i) { // source 0 is lost
                // Built anew for each pass, because opening may change the bytes.
                QByteArray wire = MurkPackets::build(packets[i].payload(), DataPacket, nullptr, uint8_t(mask));
                openAndReceive(opening, reinterpret_cast<uint8_t *>(wire.data()), size_t(wire.size()), ctx, receiver);
            }
        }
    }
    // Equality alone would also hold if both had lost the same datagrams, so the count is checked
    // too: three masks of 20 datagrams make 60.
    return out[0] == out[1] && out[0].size() == 3 * data.size();
}

} // namespace

int main(int argc, char **argv)
{
    Gf256::init();
    galois_init_default_field(8);
    // Speeds are worth comparing only if the results are the same, so both checks run before any
    // timing.
    if (!regionFormsAgree()) {
        std::fprintf(stderr, "region forms disagree with gf-complete\n");
        return 1;
    }
    if (!receivePathsAgree()) {
        std::fprintf(stderr, "the two ways of opening a packet deliver different datagrams\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRegion operation dst ^= c*src (identical bytes checked); throughput relative to gf-complete:\n");
    std::printf("%8s %12s %12s %12s %12s\n", "bytes", "murk/gfc", "table/gfc", "memcpy/gfc", "murk/memcpy");
    for (int n : {64, 512, 1400, 8192}) {
        const std::string s = "/" + std::to_string(n);
        const double murk = reporter.time("BM_Region_Murk" + s);
        const double table = reporter.time("BM_Region_MurkTable" + s);
        const double gfc = reporter.time("BM_Region_GfComplete" + s);
        const double copy = reporter.time("BM_Region_Memcpy" + s);
        // Throughput is the inverse of time, so the ratios are turned over: 200 ns for gf-complete
        // and 100 ns for murk print 2.00. A missing time is 0, and the row is then left out
        // instead of dividing by it.
        if (murk > 0 && table > 0 && gfc > 0 && copy > 0)
            std::printf("%8d %12.2f %12.2f %12.2f %12.2f\n", n, gfc / murk, gfc / table, gfc / copy, copy / murk);
    }
    const double path = reporter.time("BM_ReceivePath");
    const double inPlace = reporter.time("BM_ReceivePath_InPlace");
    const double copy = reporter.time("BM_ReceivePath_Memcpy");
    // With 150 ns for the path and 50 ns for the copy, the first ratio is 3.00 and the second,
    // with the refill taken off, is 2.00.
    if (path > 0 && copy > 0)
        std::printf("\nNo-loss receive path per 1400-byte packet: %.1f ns, bare memcpy %.1f ns, ratio %.2f (goal <= 4);\n"
                    "without the copy that refills the benchmark's receive buffer (the socket does that): ratio %.2f\n",
                    path, copy, path / copy, (path - copy) / copy);
    if (path > 0 && inPlace > 0 && copy > 0)
        std::printf("Unscrambled in place before it is stored: %.1f ns, ratio %.2f; unscrambled while stored saves %.1f ns\n",
                    inPlace, inPlace / copy, inPlace - path);
    return 0;
}
