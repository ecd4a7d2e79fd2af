/*
 * Tests forward error correction from both ends: MurkFecSender, which numbers outgoing datagrams
 * by generation and index, and MurkFecReceiver, which hands sources on at arrival and rebuilds
 * lost ones from repair rows. MurkFecEncoder plays the server and makes sources and repairs; a
 * test drops, cuts or reorders them and feeds the rest to a Harness, whose list records the
 * deliveries in order. Time comes from a manual clock, so flush and expiry happen only when a test
 * advances it. A repair's trailer index is the generation size plus its row, a sum that many of
 * the numbers below rest on.
 */
#include "murk/fec.h"
#include "murkencoder.h"
#include "murkschedule.h"

#include <QRandomGenerator>
#include <QtTest>

#include <map>
#include <set>

using namespace QMurk;
using MurkTest::MurkFecEncoder;
using MurkTest::MurkServerPacket;

namespace {

// A datagram that names its generation and index, so a delivery can be checked.
QByteArray datagram(uint32_t generation, int index, int length)
{
    // Byte i is generation * 131 + index * 17 + i * 7, modulo 256: generation 1, index 2 starts
    // 165, 172, 179. As 17 is odd, the first byte differs for each index within a generation.
    QByteArray d(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        d[i] = char((generation * 131 + uint32_t(index) * 17 + uint32_t(i) * 7) & 0xff);
    return d;
}

// The lengths come from a generator seeded with seed + id, so the same arguments give the same
// datagrams again. Both length limits are inclusive; bounded() excludes its upper end, hence the +
// 1.
QVector<QByteArray> generation(uint32_t id, int n, int minLength = 1, int maxLength = 64, quint32 seed = 1)
{
    QRandomGenerator rng(seed + id);
    QVector<QByteArray> out;
    for (int i = 0; i < n; ++i)
        out.append(datagram(id, i, rng.bounded(minLength, maxLength + 1)));
    return out;
}

// Joins bytes and trailer by hand, without the encoder, so a test can send sizes and indexes that
// a correct server would not.
QByteArray payload(const QByteArray &bytes, uint32_t generationId, uint32_t size, uint8_t index)
{
    QByteArray p = bytes;
    appendTrailer(p, {generationId, size, index});
    return p;
}

// The receiver with a manual clock and a record of what reached the local client.
struct Harness
{
    // The receiver keeps a callback that captures this, and it is given the address of clock, so a
    // Harness must stay where it was built and not be copied. Passing a table replaces the
    // coefficients, which then have to match those of the encoder.
    explicit Harness(const uint8_t *table = nullptr, MurkFecReceiver::Limits limits = {})
        : receiver(&clock, [this](const uint8_t *p, size_t n) { out.append(QByteArray(reinterpret_cast<const char *>(p), int(n))); },
                   limits, table)
    {
    }
    bool feed(const MurkServerPacket &p) { return receiver.receive(p.payload()); }
    // Drops the verdict of each receive. Tests that care whether a packet was accepted use the
    // single-packet overload.
    void feed(const QVector<MurkServerPacket> &packets)
    {
        for (const MurkServerPacket &p : packets)
            feed(p);
    }
    MurkManualClock clock;
    QList<QByteArray> out;
    // Declared last because members are built in order of declaration: clock and out exist before
    // the receiver that refers to them, and outlive it on destruction.
    MurkFecReceiver receiver;
};

// Filters by trailer index, so it can remove repairs as well as sources: in a generation of five,
// index 5 is repair row 0.
QVector<MurkServerPacket> without(const QVector<MurkServerPacket> &packets, const std::set<int> &indexes)
{
    QVector<MurkServerPacket> out;
    for (const MurkServerPacket &p : packets)
        if (!indexes.count(p.trailer.index))
            out.append(p);
    return out;
}

} // namespace

class TestMurkFec : public QObject
{
    Q_OBJECT

private slots:
    void senderBackToBackFillsGenerationsOf100();
    void senderOpensAGenerationPerSlowDatagram();
    void senderFlushTimerClosesOnlyAnOpenGeneration();

    void sourceIsDeliveredOnArrivalAndOnce();
    void sizeFourGenerationRecoversIndexTwo();
    void repairsBeforeAnySourceRebuildEverything();
    void lateRepairsAfterTheNextGeneration();
    void index100_data();
    void index100();
    void deliveredSetForgetsTheOldestPair();
    void decoderGenerationExpiresAfter20msOfSilence();
    void singularSystemDropsTheOldestRow();
    void rebuiltRowWhoseLengthDoesNotFitIsSkipped();
    void receivedGenerationTableAndReport();

    void sizeAbove100IsDropped();
    void contradictingSizeIsDropped();
    void sourcesAboveTheSizeDoNotCount();
    void repairRowsOfUnequalLength_data();
    void repairRowsOfUnequalLength();
    void inventedGenerationIdsStayBounded();
    void storedBytesStayWithinBudget();

    void randomLossMatchesTheIdealBound_data();
    void randomLossMatchesTheIdealBound();
};

// Sends 250 datagrams faster than the flush interval, so only the limit of 100 closes a
// generation: indexes run 0 to 99 twice, then 0 to 49.
void TestMurkFec::senderBackToBackFillsGenerationsOf100()
{
    MurkManualClock clock;
    MurkFecSender sender(&clock);
    QVector<QPair<uint32_t, int>> seen;
    int starts = 0;
    int stops = 0;
    for (int i = 0; i < 250; ++i) {
        const MurkFecSender::Step s = sender.next();
        // The sender leaves the size at 0, which in this protocol means not announced.
        QCOMPARE(s.trailer.generationSize, 0u);
        seen.append({s.trailer.generationId, s.trailer.index});
        starts += s.startFlushTimer;
        stops += s.stopFlushTimer;
        // The clock moves after datagrams 59, 119, 179 and 239. Datagram 200, which opens the
        // third generation, is therefore sent at 3 ms, and its flush is due at 8 ms.
        if (i % 60 == 59)
            clock.advance(1); // 250 datagrams within 5 ms
    }
    for (int i = 0; i < 250; ++i)
        QCOMPARE(seen[i], qMakePair(uint32_t(i / 100), i % 100));
    QCOMPARE(starts, 3);
    QCOMPARE(stops, 2); // the third generation is still open
    uint64_t deadline = 0;
    QVERIFY(sender.flushDeadline(&deadline));
    QCOMPARE(deadline, uint64_t(3 + 5)); // the third generation opened at 3 ms
}

// Never calls onFlushTimer(): next() has to notice by the clock alone that the open generation is
// stale, close it and start a new one at index 0.
void TestMurkFec::senderOpensAGenerationPerSlowDatagram()
{
    MurkManualClock clock;
    MurkFecSender sender(&clock);
    for (uint32_t i = 0; i < 5; ++i) {
        const MurkFecSender::Step s = sender.next();
        QCOMPARE(s.trailer.generationId, i);
        QCOMPARE(int(s.trailer.index), 0);
        QVERIFY(s.startFlushTimer);
        clock.advance(10);
    }
    // Just below the flush interval the generation is still open.
    MurkFecSender edge(&clock);
    edge.next();
    clock.advance(4);
    QCOMPARE(int(edge.next().trailer.index), 1);
    // Five ms have now passed since the generation opened but only one since its last datagram.
    // That a new generation begins shows the interval runs from the opening and is not extended by
    // later datagrams.
    clock.advance(1);
    const MurkFecSender::Step s = edge.next();
    QCOMPARE(s.trailer.generationId, 1u);
    QCOMPARE(int(s.trailer.index), 0);
}

// A flush moves the id on only if the generation holds a datagram. Idle timers, before the first
// datagram or right after a flush, must not skip ids.
void TestMurkFec::senderFlushTimerClosesOnlyAnOpenGeneration()
{
    MurkManualClock clock;
    MurkFecSender sender(&clock);
    sender.onFlushTimer(); // nothing sent yet
    QCOMPARE(sender.generationId(), 0u);
    sender.next();
    sender.next();
    sender.onFlushTimer(); // the engine's timer, before the clock says so
    QCOMPARE(sender.generationId(), 1u);
    // Generation 1 is current but still empty, so a second timer leaves the id at 1.
    sender.onFlushTimer();
    QCOMPARE(sender.generationId(), 1u);
    const MurkFecSender::Step s = sender.next();
    QCOMPARE(s.trailer.generationId, 1u);
    QCOMPARE(int(s.trailer.index), 0);
    QVERIFY(s.startFlushTimer);
}

void TestMurkFec::sourceIsDeliveredOnArrivalAndOnce()
{
    Harness h;
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(7, generation(7, 3), {0});
    // Index 1 arrives first and goes out at once; delivery waits neither for index 0 nor for the
    // rest of the generation.
    QVERIFY(h.feed(g[1]));
    QCOMPARE(h.out, QList<QByteArray>() << g[1].bytes); // before anything else of the generation
    // A duplicate is still accepted, so receive() returns true, but it is not delivered again.
    QVERIFY(h.feed(g[1]));
    QCOMPARE(h.out.size(), 1);
    h.feed(g[0]);
    h.feed(g[2]);
    QCOMPARE(h.out.size(), 3);
    QCOMPARE(h.receiver.decoderGenerationCount(), size_t(0)); // complete, removed
    // With the decoder generation removed, only the record of delivered pairs keeps this duplicate
    // from going out a second time.
    h.feed(g[2]);                                              // after the generation is gone
    h.feed(g[3]);
    QCOMPARE(h.out.size(), 3);
    QCOMPARE(h.receiver.stats().recovered, 0u);
}

void TestMurkFec::sizeFourGenerationRecoversIndexTwo()
{
    Harness h;
    const QVector<QByteArray> data = generation(1, 4);
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(1, data, {0, 1});
    QCOMPARE(int(g[4].trailer.index), 4);
    h.feed(g[0]);
    h.feed(g[1]);
    h.feed(g[3]);
    QCOMPARE(h.out.size(), 3);
    // Index 4 in a generation of four is repair row 0. Three sources and one row make four
    // equations for four datagrams, enough to solve for the missing one.
    h.feed(g[4]);
    QCOMPARE(h.out.size(), 4);
    QCOMPARE(h.out.last(), data[2]);
    QCOMPARE(h.receiver.stats().recovered, 1u);
    QVERIFY(!h.receiver.hasDecoderGeneration(1));
    h.feed(g[5]); // row 1, later: the generation is gone and nothing changes
    QCOMPARE(h.out.size(), 4);
}

void TestMurkFec::repairsBeforeAnySourceRebuildEverything()
{
    Harness h;
    // A minimum length of 0 allows empty datagrams, which have to be rebuilt like any other.
    const QVector<QByteArray> data = generation(3, 6, 0, 200);
    MurkTest::MurkSendPlan plan;
    plan.repairsFirst = true;
    const QVector<MurkServerPacket> packets =
        MurkTest::arrangePackets({MurkFecEncoder().encode(3, data, {9, 2, 40, 0, 7, 1})}, plan);
    // Six sources are unknown, so five rows are one short: the receiver must hold them and deliver
    // nothing yet.
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(packets[i].kind, MurkServerPacket::Repair);
        h.feed(packets[i]);
    }
    QVERIFY(h.out.isEmpty());
    QVERIFY(h.receiver.hasDecoderGeneration(3));
    h.feed(packets[5]);
    QCOMPARE(h.receiver.stats().recovered + h.receiver.stats().singular, 6u + h.receiver.stats().singular);
    // Compared as sets, since the order in which rebuilt datagrams come out is not what is tested
    // here. The count of 6 then rules out duplicates.
    QCOMPARE(QSet<QByteArray>(h.out.begin(), h.out.end()), QSet<QByteArray>(data.begin(), data.end()));
    QCOMPARE(h.out.size(), 6);
    h.feed(packets.mid(6)); // the sources themselves, late: nothing new
    QCOMPARE(h.out.size(), 6);
}

// Repairs trail their own generation by one, so the receiver has to keep an incomplete generation
// open while sources of the next one arrive.
void TestMurkFec::lateRepairsAfterTheNextGeneration()
{
    Harness h;
    MurkTest::MurkSendPlan plan;
    plan.lateRepairs = true;
    QVector<QByteArray> stream;
    for (uint32_t g = 0; g < 3; ++g)
        stream << generation(g, 10);
    QVector<MurkServerPacket> packets = MurkTest::encodeStream(stream, 10, {0, 1}, plan);
    // Lose sources 3 and 8 of every generation; the repairs come a generation late.
    QVector<MurkServerPacket> kept;
    for (const MurkServerPacket &p : packets)
        if (!(p.kind == MurkServerPacket::Source && (p.trailer.index == 3 || p.trailer.index == 8)))
            kept.append(p);
    // Generation 0 keeps eight of its ten sources, at positions 0 to 7, so position 8 shows which
    // generation follows them.
    QCOMPARE(kept[8].trailer.generationId, 1u); // generation 1's sources precede generation 0's repairs
    h.feed(kept);
    // Two lost sources in each of three generations.
    QCOMPARE(h.receiver.stats().recovered, 6u);
    QCOMPARE(QSet<QByteArray>(h.out.begin(), h.out.end()), QSet<QByteArray>(stream.begin(), stream.end()));
}

void TestMurkFec::index100_data()
{
    QTest::addColumn<uint32_t>("size");
    QTest::newRow("size 0: a source index out of range") << 0u;
    QTest::newRow("size 90: repair row 10") << 90u;
}

// Index 100 means different things depending on the announced size. With size 0 it can only be a
// source, and sources end at index 99; with size 90 it is repair row 100 - 90 = 10 and perfectly
// usable.
void TestMurkFec::index100()
{
    QFETCH(uint32_t, size);
    Harness h;
    if (size == 0) {
        // Has to come before the call that logs. Qt Test also fails the test if the announced
        // message never appears.
        QTest::ignoreMessage(QtDebugMsg, "error: received payload packet with generationid greater than 100, dropping\n");
        QVERIFY(h.receiver.receive(payload("late", 5, 0, 100)));
        QVERIFY(h.out.isEmpty());
        QCOMPARE(h.receiver.stats().indexTooLarge, 1u);
        QCOMPARE(int(h.receiver.receivedGenerations().entries().at(5).count), 1); // still counted
        return;
    }
    const QVector<QByteArray> data = generation(5, int(size));
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(5, data, {10});
    const MurkServerPacket &repair = g.last();
    QCOMPARE(int(repair.trailer.index), 100);
    // Losing source 42 and holding back the repair leaves 89 of 90 sources; the repair then
    // supplies the last equation.
    h.feed(without(g, {42, 100}));
    QCOMPARE(h.out.size(), 89);
    h.feed(repair);
    QCOMPARE(h.out.size(), 90);
    QCOMPARE(h.out.last(), data[42]);
    QCOMPARE(h.receiver.stats().indexTooLarge, 0u);
}

// The record of delivered pairs holds 1000 entries. Generations of size 1 are complete with their
// only source, so 1001 of them overflow the record by exactly one and push out pair (0, 0).
void TestMurkFec::deliveredSetForgetsTheOldestPair()
{
    Harness h;
    for (uint32_t g = 0; g < 1001; ++g)
        h.receiver.receive(payload(datagram(g, 0, 4), g, 1, 0));
    QCOMPARE(h.out.size(), 1001);
    QCOMPARE(h.receiver.deliveredCount(), size_t(1000));
    QVERIFY(!h.receiver.wasDelivered(0, 0));
    QVERIFY(h.receiver.wasDelivered(1, 0));
    h.receiver.receive(payload(datagram(1, 0, 4), 1, 1, 0)); // still remembered
    QCOMPARE(h.out.size(), 1001);
    h.receiver.receive(payload(datagram(0, 0, 4), 0, 1, 0)); // forgotten: delivered again
    QCOMPARE(h.out.size(), 1002);
    // Pairs order by generation id, then index: the late pair is the smallest and goes
    // again at once, so the rest stays remembered.
    QVERIFY(!h.receiver.wasDelivered(0, 0));
    QVERIFY(h.receiver.wasDelivered(1, 0));
    QVERIFY(h.receiver.wasDelivered(1000, 0));
}

// An incomplete decoder generation lives until 20 ms after its last packet. The first block shows
// a packet extending that time, the second shows expiry by timer and by a later receive.
void TestMurkFec::decoderGenerationExpiresAfter20msOfSilence()
{
    const QVector<QByteArray> data = generation(2, 3);
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(2, data, {0});
    {
        Harness h;
        h.feed(g[0]);
        h.clock.advance(19);
        h.feed(g[1]); // restarts the 20 ms
        // It is now 38 ms. Counted from the first packet the generation would have ended at 20 ms;
        // counted from the second, at 19 ms, it lasts until 39 ms, so the repair still finds both
        // sources.
        h.clock.advance(19);
        uint64_t at = 0;
        QVERIFY(h.receiver.nextExpiry(&at));
        QCOMPARE(at, uint64_t(19 + 20));
        h.feed(g[3]);
        QCOMPARE(h.out.size(), 3);
    }
    {
        Harness h;
        h.feed(g[0]);
        h.feed(g[1]);
        // Exactly 20 ms of silence is already enough to expire.
        h.clock.advance(20);
        h.receiver.expire(); // the engine's timer
        QCOMPARE(h.receiver.decoderGenerationCount(), size_t(0));
        h.feed(g[3]); // a new, empty decoder generation: one row cannot rebuild three
        QCOMPARE(h.out.size(), 2);
        // The row is kept, waiting for others, although both earlier sources are gone from the
        // decoder.
        QVERIFY(h.receiver.hasDecoderGeneration(2));
        h.clock.advance(20);
        // A packet of an unrelated generation is enough to clear out the stale one, without any
        // call to expire().
        h.feed(MurkFecEncoder().encode(9, generation(9, 1), {}).first()); // expiry also runs on receive
        QVERIFY(!h.receiver.hasDecoderGeneration(2));
    }
}

// When enough rows are present but they depend on each other, the receiver has to give up a row
// and wait for another instead of delivering wrong data or dropping the generation.
void TestMurkFec::singularSystemDropsTheOldestRow()
{
    // A table whose rows 0 and 1 are equal: those two rows cannot rebuild two packets.
    std::vector<uint8_t> table(murkCoefficientTable(), murkCoefficientTable() + 65536);
    // The table is 256 rows of 256 coefficients, so this copies row 0 over row 1. Encoder and
    // receiver both get the altered table; with different ones the rebuilt bytes would not match.
    std::copy(table.begin(), table.begin() + 256, table.begin() + 256);
    const QVector<QByteArray> data = generation(4, 5);
    const QVector<MurkServerPacket> g = MurkFecEncoder(table.data()).encode(4, data, {0, 1, 2});
    Harness h(table.data());
    // Leaves sources 0, 2 and 4. Indexes 5, 6 and 7 are repair rows 0, 1 and 2, fed one at a time
    // below.
    h.feed(without(g, {1, 3, 5, 6, 7}));
    h.feed(g[5]); // row 0
    QCOMPARE(h.receiver.stats().singular, 0u);
    // Three sources and two rows reach the size of five, so the solve is tried, and it fails
    // because both rows say the same.
    h.feed(g[6]); // row 1: singular, row 0 dropped, one row left
    QCOMPARE(h.receiver.stats().singular, 1u);
    QCOMPARE(h.out.size(), 3);
    h.feed(g[7]); // row 2 with row 1: solvable
    QCOMPARE(h.out.size(), 5);
    QCOMPARE(QSet<QByteArray>(h.out.begin(), h.out.end()), QSet<QByteArray>(data.begin(), data.end()));
}

void TestMurkFec::rebuiltRowWhoseLengthDoesNotFitIsSkipped()
{
    // A repair row cut short: the rebuilt short datagram still fits, the long one does not.
    QVector<QByteArray> data;
    data << datagram(6, 0, 1) << datagram(6, 1, 100) << datagram(6, 2, 5);
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(6, data, {0, 1});
    Harness h;
    h.feed(g[2]);
    h.feed(g[3]);
    MurkServerPacket cut = g[4];
    // Ten bytes have room for the rebuilt one-byte datagram 0 but not for the 100 bytes of
    // datagram 1. The first is delivered, the second is counted in badLength, and the generation
    // is closed all the same.
    cut.bytes = cut.bytes.left(10);
    h.feed(cut);
    QCOMPARE(h.out, QList<QByteArray>() << data[2] << data[0]);
    QCOMPARE(h.receiver.stats().badLength, 1u);
    QCOMPARE(h.receiver.decoderGenerationCount(), size_t(0));
}

// The table counts packets per generation for the report to the server. A report covers the ids
// below the largest one seen, leaves that one for a later report, and removes entries that have
// been silent too long.
void TestMurkFec::receivedGenerationTableAndReport()
{
    Harness h;
    MurkReceivedGenerations &table = h.receiver.receivedGenerations();
    MurkReportCounts r = table.takeReport(0);
    QCOMPARE(r.received, -1);
    h.receiver.receive(payload("a", 10, 0, 0));
    // Generation 10 is the only entry and also the largest, so there is nothing to report yet and
    // received stays -1.
    r = table.takeReport(0);
    QCOMPARE(r.firstGeneration, 0u);
    QCOMPARE(r.lastGeneration, 0u);
    QCOMPARE(r.received, -1);

    // Duplicates and repairs count; the count wraps at 256.
    for (int i = 0; i < 257; ++i)
        h.receiver.receive(payload("b", 11, 0, 1));
    // The count of generation 11 has wrapped: 257 packets leave 257 - 256 = 1. Moving the clock
    // gives 12 and 13 a later last-seen time than 10 and 11, which decides what the report prunes.
    h.clock.set(5000);
    h.receiver.receive(payload("c", 12, 2, 0));
    h.receiver.receive(payload("rrr", 12, 2, 2));
    h.receiver.receive(payload("d", 13, 0, 0));
    QCOMPARE(int(table.entries().at(11).count), 1);
    QCOMPARE(int(table.entries().at(12).count), 2);

    h.clock.set(10000);
    r = table.takeReport(h.clock.nowMs());
    QCOMPARE(r.firstGeneration, 10u);
    QCOMPARE(r.lastGeneration, 12u);
    // One for generation 10, one for 11 after its wrap, and a source plus a repair for 12.
    // Generation 13 is the largest and left out.
    QCOMPARE(r.received, 1 + 1 + 2);
    // 10 and 11 were last seen 10,000 ms ago: summed once, then gone; 13, the largest, stays.
    QCOMPARE(table.entries().size(), size_t(2));
    // Generation 12 has been reported but was seen 5,000 ms ago, so it stays in the table.
    QVERIFY(table.entries().count(12) && table.entries().count(13));
    h.receiver.receive(payload("e", 11, 0, 3)); // a pruned id comes back as new
    QCOMPARE(int(table.entries().at(11).count), 1);
}

// A size over 100 is refused before anything is stored: no delivery, no decoder generation, and no
// entry in the table behind the reports. The last line shows that 100 itself is still allowed.
void TestMurkFec::sizeAbove100IsDropped()
{
    Harness h;
    QVERIFY(!h.receiver.receive(payload("x", 1, 101, 0)));
    QVERIFY(!h.receiver.receive(payload("x", 1, 0xffffffffu, 200)));
    QVERIFY(h.out.isEmpty());
    QCOMPARE(h.receiver.decoderGenerationCount(), size_t(0));
    QCOMPARE(h.receiver.receivedGenerations().size(), size_t(0));
    QCOMPARE(h.receiver.stats().malformed, 2u);
    QVERIFY(h.receiver.receive(payload("x", 1, 100, 0)));
}

void TestMurkFec::contradictingSizeIsDropped()
{
    const QVector<QByteArray> data = generation(8, 4);
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(8, data, {0});
    Harness h;
    // This packet fixes the size of generation 8 at 4, and later packets are measured against it.
    h.feed(g[0]);
    // Under a size of 3 index 4 would be repair row 1 over three sources: dropped.
    QVERIFY(!h.receiver.receive(payload(g[4].bytes, 8, 3, 4)));
    QCOMPARE(h.receiver.stats().contradicting, 1u);
    // The count is still that of the first source: a contradicting packet does not reach the
    // report either.
    QCOMPARE(int(h.receiver.receivedGenerations().entries().at(8).count), 1);
    // Size 0 never contradicts; the first size stays.
    QVERIFY(h.receiver.receive(payload(g[1].bytes, 8, 0, 1)));
    h.feed(g[3]);
    // Sources 0, 1 and 3 plus row 0 rebuild index 2, which works only if the decoder still uses
    // size 4.
    h.feed(g[4]);
    QCOMPARE(h.out.size(), 4);
    QCOMPARE(h.out.last(), data[2]);
}

// Once the size is known, only sources below it may count towards completion. Counting the stray
// one would give three of three, and the generation would look complete with index 2 still
// missing.
void TestMurkFec::sourcesAboveTheSizeDoNotCount()
{
    // Sources announce no size; index 50 arrives before the repair says the size is 3.
    const QVector<QByteArray> data = generation(9, 3);
    // The last argument makes the encoder leave the size out of the source trailers; only the
    // repair carries it.
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(9, data, {0}, false);
    Harness h;
    h.feed(g[0]);
    h.feed(g[1]);
    h.receiver.receive(payload("stray", 9, 0, 50));
    // With the size unknown, index 50 is a plausible source, so it is delivered at once like the
    // others.
    QCOMPARE(h.out.size(), 3);
    h.feed(g[3]); // size 3, index 3: row 0. Two of three sources are there, not three.
    QCOMPARE(h.out.size(), 4);
    QCOMPARE(h.out.last(), data[2]);
}

void TestMurkFec::repairRowsOfUnequalLength_data()
{
    QTest::addColumn<int>("firstExtra");
    QTest::addColumn<int>("lastExtra");
    QTest::newRow("last row longer") << 0 << 300;
    QTest::newRow("first row longer") << 300 << 0;
    QTest::newRow("both padded differently") << 17 << 5;
}

// Sources 1 and 2 are missing and both rows are needed, each padded by its own amount. A zero byte
// adds nothing to a sum of rows, so whichever row is longer, the result has to be the same.
void TestMurkFec::repairRowsOfUnequalLength()
{
    // Zero padding beyond the real row changes nothing, wherever W falls.
    QFETCH(int, firstExtra);
    QFETCH(int, lastExtra);
    const QVector<QByteArray> data = generation(10, 4, 10, 90);
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(10, data, {0, 1});
    Harness h;
    h.feed(g[0]);
    h.feed(g[3]);
    MurkServerPacket first = g[4];
    MurkServerPacket last = g[5];
    first.bytes.append(QByteArray(firstExtra, '\0'));
    last.bytes.append(QByteArray(lastExtra, '\0'));
    h.feed(first);
    h.feed(last);
    QCOMPARE(h.receiver.stats().recovered, 2u);
    QCOMPARE(QSet<QByteArray>(h.out.begin(), h.out.end()), QSet<QByteArray>(data.begin(), data.end()));
}

// Feeds 50,000 packets with random ids while the clock stands still. Nothing can expire, so
// eviction alone has to keep both tables within their limits, and this is checked after each
// packet.
void TestMurkFec::inventedGenerationIdsStayBounded()
{
    MurkFecReceiver::Limits limits;
    limits.decoderGenerations = 32;
    limits.receivedGenerations = 500;
    Harness h(nullptr, limits);
    QRandomGenerator rng(77);
    for (int i = 0; i < 50000; ++i) {
        const uint32_t id = rng.generate();
        // Sizes run from 0 to 100 and indexes from 0 to 99, so packets pass the range checks and
        // really reach the tables.
        h.receiver.receive(payload(QByteArray(rng.bounded(0, 40), 'j'), id, rng.bounded(0, 101),
                                   uint8_t(rng.bounded(0, 100))));
        QVERIFY(h.receiver.decoderGenerationCount() <= limits.decoderGenerations);
        QVERIFY(h.receiver.receivedGenerations().size() <= limits.receivedGenerations);
    }
    QVERIFY(h.receiver.stats().evicted > 0);
    // A real generation after the flood still decodes.
    const QVector<QByteArray> data = generation(0, 5);
    const QVector<MurkServerPacket> g = MurkFecEncoder().encode(0, data, {0});
    h.out.clear();
    // Four sources and row 0 complete the generation of five, which shows that a crowded decoder
    // still takes in new generations.
    h.feed(without(g, {2}));
    QCOMPARE(QSet<QByteArray>(h.out.begin(), h.out.end()), QSet<QByteArray>(data.begin(), data.end()));
}

// Offers 40 generations of ten 60,000-byte packets, about 24 MB, against a budget of 1 MiB. Ten
// packets cannot complete a generation of 50 and the clock does not move, so only eviction frees
// memory.
void TestMurkFec::storedBytesStayWithinBudget()
{
    MurkFecReceiver::Limits limits;
    limits.storedBytes = 1u << 20;
    Harness h(nullptr, limits);
    const QByteArray big(60000, 'B');
    for (uint32_t id = 0; id < 40; ++id)
        for (int i = 0; i < 5; ++i) {
            h.receiver.receive(payload(big, id, 50, uint8_t(i)));       // sources
            h.receiver.receive(payload(big, id, 50, uint8_t(50 + i)));  // repairs
            // The allowance is 2 * 60,002 * 5 = 600,020 bytes, as much as the ten packets of one
            // generation here, so usage may pass the budget by the generation being filled.
            QVERIFY(h.receiver.storedBytes() <= limits.storedBytes + 2 * (big.size() + 2) * 5);
        }
    QVERIFY(h.receiver.stats().evicted > 0);
}

void TestMurkFec::randomLossMatchesTheIdealBound_data()
{
    QTest::addColumn<double>("loss");
    QTest::addColumn<bool>("reorder");
    QTest::addColumn<bool>("bursts");
    QTest::newRow("5% loss") << 0.05 << false << false;
    QTest::newRow("20% loss, reordered") << 0.20 << true << false;
    QTest::newRow("40% loss") << 0.40 << false << false;
    // Here the loss value is not used: with bursts set, the dropper is configured by setBursts()
    // instead.
    QTest::newRow("bursts, reordered") << 0.0 << true << true;
}

// Plays 40 seeds of five generations, 200 in all, through random loss and compares the deliveries
// with what the packet counts alone predict. The seeds are fixed, so a failure can be repeated.
void TestMurkFec::randomLossMatchesTheIdealBound()
{
    // A generation rebuilds all its sources exactly when received sources plus received
    // repairs reach its size, unless its system was singular.
    QFETCH(double, loss);
    QFETCH(bool, reorder);
    QFETCH(bool, bursts);
    QRandomGenerator rng(4242);
    const MurkFecEncoder encoder;
    int generations = 0;
    int singularGenerations = 0;
    int recoverableGenerations = 0;
    for (quint32 seed = 1; seed <= 40; ++seed) {
        Harness h;
        MurkTest::MurkDropper dropper;
        if (bursts)
            dropper.setBursts(0.05, 2, 12, seed);
        else
            dropper.setBernoulli(loss, seed);
        for (uint32_t id = 0; id < 5; ++id) {
            const int n = rng.bounded(1, 101);
            // The upper end is excluded, so there are 0 to 39 repairs.
            const int repairs = rng.bounded(0, std::min(40, 256 - n));
            QVector<uint8_t> rows;
            std::set<int> used;
            while (int(rows.size()) < repairs) {
                // Size plus row must fit the one-byte trailer index: with n = 100 the highest row
                // is 155, giving index 255. Rows are drawn without repeats, since the same row
                // twice adds no new equation.
                const int row = rng.bounded(0, 256 - n);
                if (used.insert(row).second)
                    rows.append(uint8_t(row));
            }
            const QVector<QByteArray> data = generation(id, n, 0, 300, seed);
            // About half of the generations send sources without a size, so the receiver first
            // learns it from a repair.
            QVector<MurkServerPacket> packets = encoder.encode(id, data, rows, rng.bounded(2) == 0);
            if (reorder) {
                MurkTest::MurkSendPlan plan;
                plan.reorder = true;
                plan.reorderSeed = seed * 100 + id;
                packets = MurkTest::arrangePackets({packets}, plan);
            }
            std::set<int> receivedSources;
            int receivedRepairs = 0;
            // The receiver serves all five generations of a seed and its counters keep growing, so
            // this generation's share is the difference from here.
            const uint64_t singularBefore = h.receiver.stats().singular;
            const int outBefore = h.out.size();
            for (const MurkServerPacket &p : packets) {
                if (dropper.drop(p))
                    continue;
                const int before = h.out.size();
                QVERIFY(h.feed(p));
                if (p.kind == MurkServerPacket::Source) {
                    // A source that arrives is handed on at once.
                    if (receivedSources.insert(p.trailer.index).second && h.out.size() == before)
                        QVERIFY(h.receiver.wasDelivered(id, p.trailer.index));
                } else {
                    ++receivedRepairs;
                }
            }
            const bool singular = h.receiver.stats().singular != singularBefore;
            // For n = 10, eight received sources and two repairs are enough. With one repair
            // fewer, only the eight sources are expected.
            const bool recoverable = int(receivedSources.size()) + receivedRepairs >= n;
            const QList<QByteArray> got = h.out.mid(outBefore);
            QSet<QByteArray> expected;
            for (int s = 0; s < n; ++s)
                if (recoverable || receivedSources.count(s))
                    expected.insert(data[s]);
            const QSet<QByteArray> gotSet(got.begin(), got.end());
            QCOMPARE(got.size(), gotSet.size()); // nothing twice
            // A singular system may or may not have been solved by later rows, so here the output
            // only has to be a subset of the expected datagrams.
            if (singular) {
                ++singularGenerations;
                QVERIFY(expected.contains(gotSet));
            } else {
                QCOMPARE(gotSet, expected);
            }
            // Counts only generations that lost a source and could be rebuilt, so that runs
            // without any loss cannot satisfy the check at the end.
            recoverableGenerations += recoverable && receivedSources.size() < size_t(n);
            ++generations;
        }
    }
    qInfo("%d generations, %d rebuilt from repairs, %d with a singular system", generations,
          recoverableGenerations, singularGenerations);
    QVERIFY(recoverableGenerations > 0);
    // With 200 generations this allows at most 19 singular ones. More would mean that the looser
    // subset check above replaces the exact one too often.
    QVERIFY(singularGenerations * 10 < generations);
}

QTEST_GUILESS_MAIN(TestMurkFec)
#include "tst_murk_fec.moc"
