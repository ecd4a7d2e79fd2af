/*
 * Fixes the murk wire format byte by byte and tests the code that reads it. Built packets are
 * compared with hex strings, and a local helper wraps bodies independently of the library so that
 * masking, padding and the acceptance rules can be tried with chosen bytes. The last tests cut a
 * TCP byte stream into arbitrary chunks and expect the original packets back. Unmasking changes
 * the buffer in place, so the tests work on writable copies that outlive the views taken from
 * them.
 */
#include "murk/wire.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace QMurk;

// Lets the enum be used as a test data column and fetched with QFETCH.
Q_DECLARE_METATYPE(QMurk::MurkTransport)

namespace {

// Callers split the text into adjacent literals at field borders; the compiler joins them before
// decoding.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Wraps a body the way a server may: any mask, padding bytes, padding count.
QByteArray wrap(const QByteArray &body, uint8_t mask, const QByteArray &padding = QByteArray())
{
    // Layout: masked body, mask byte, padding, padding count. Only the body is masked. A body of
    // 02 with mask ff and no padding becomes fd ff 00 00.
    QByteArray out = body;
    for (char &c : out)
        c = char(uint8_t(c) ^ mask);
    out.append(char(mask));
    out.append(padding);
    // Low byte first: 256 padding bytes are written as 00 01.
    out.append(char(padding.size() & 0xff));
    out.append(char(padding.size() >> 8));
    return out;
}

bool open(QByteArray packet, MurkTransport transport, const MurkReceiveContext &ctx, MurkPacketView *view,
          QByteArray *storage)
{
    *storage = packet;
    // The non-const data() call detaches storage from the caller's array, so in-place unmasking
    // leaves that array alone. Callers read view after this returns, so they must keep storage
    // alive as long as the view.
    return openPacket(reinterpret_cast<uint8_t *>(storage->data()), size_t(storage->size()), transport, ctx, view);
}

} // namespace

class TestMurkWire : public QObject
{
    Q_OBJECT

private slots:
    void goldenPackets_data();
    void goldenPackets();
    void scrambleRoundTripsEveryMask();
    void integersKeepTheirByteOrder();
    void unscrambleRules_data();
    void unscrambleRules();
    void receivingRules_data();
    void receivingRules();
    void handshakeTokenAndPayloadReaders();
    void dataTrailerSplitsFromTheEnd();
    void frameReaderSurvivesAnySplit();
    void frameReaderOneByteChunks();
    void frameReaderSkipsEmptyFrames();
    void frameReaderHandlerMayRewriteTheFrame();
};

void TestMurkWire::goldenPackets_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArray>("expected");

    // 500 is 0x1f4, sent as f4 01 00 00 and masked to 5e ab aa aa. The type 03 is the last masked
    // byte and becomes a9; the mask and the zero padding count follow in the clear.
    QTest::newRow("handshake 500 no_fragment mask 0xaa udp")
        << MurkPackets::handshakeRequest(500, true, 0xaa)
        << hex("a8aaaaaa5eabaaaaabaaaaaaa9" "aa0000");
    // Over TCP a big-endian length comes first: 13 body bytes, the mask and the 2-byte count make
    // 16, or 0010.
    QTest::newRow("handshake 500 no_fragment mask 0xaa tcp")
        << Wire::frame(MurkPackets::handshakeRequest(500, true, 0xaa))
        << hex("0010" "a8aaaaaa5eabaaaaabaaaaaaa9" "aa0000");
    QTest::newRow("handshake 500 no_fragment mask 0")
        << MurkPackets::handshakeRequest(500, true, 0x00)
        << hex("02000000f401000001000000" "03" "000000");
    // When fragmenting is allowed the flag field is left out altogether, not sent as 0, so the
    // body is four bytes shorter.
    QTest::newRow("handshake 500 fragment allowed mask 0")
        << MurkPackets::handshakeRequest(500, false, 0x00)
        << hex("02000000f4010000" "03" "000000");
    // Order is generation id, generation size, index. The trailer takes 4 + 4 + 1 = 9 bytes
    // between the data and the type. With mask 01, index 17 (0x11) shows as 10 and type 01 as 00.
    const MurkDataTrailer trailer{3, 0, 17};
    QTest::newRow("udp data ABC generation 3 index 17 mask 0x01")
        << MurkPackets::data("ABC", &trailer, 0x01)
        << hex("404342" "02010101" "01010101" "10" "00" "010000");
    // A null trailer leaves only the data and the type byte in the body.
    QTest::newRow("tcp data has no trailer")
        << MurkPackets::data("ABC", nullptr, 0x00) << hex("414243" "01" "000000");
    QTest::newRow("echo")
        << MurkPackets::echo(0x0102030405060708ULL, 0) << hex("0807060504030201" "02" "000000");
    // The fields take 4 + 4 + 4 + 8 = 20 bytes. The count of -1 goes out in two's complement as
    // ffffffff, and 1000 is 0x3e8, low byte first.
    QTest::newRow("report")
        << MurkPackets::report({5, 9, -1, 1000}, 0)
        << hex("05000000" "09000000" "ffffffff" "e803000000000000" "00" "000000");
    QTest::newRow("hop request carries the token")
        << MurkPackets::hopRequest("tok", 0) << hex("746f6b" "05" "000000");
}

void TestMurkWire::goldenPackets()
{
    QFETCH(QByteArray, packet);
    QFETCH(QByteArray, expected);
    QCOMPARE(packet.toHex(), expected.toHex());
}

void TestMurkWire::scrambleRoundTripsEveryMask()
{
    // Lengths around the eight-byte stride of the mask loop.
    for (int length : {1, 7, 8, 9, 17, 1400}) {
        QByteArray body(length, Qt::Uninitialized);
        for (int i = 0; i < length; ++i)
            body[i] = char(i * 37 + 11);
        for (int mask = 0; mask < 256; ++mask) {
            // scramble() appends the mask and a two-byte count, so the buffer needs three bytes
            // beyond the body.
            QByteArray buf = body + QByteArray(3, '\0');
            const size_t n = Wire::scramble(reinterpret_cast<uint8_t *>(buf.data()), size_t(length), uint8_t(mask));
            QCOMPARE(n, size_t(length) + 3);
            // wrap() builds the same layout separately, so a mistake shared by scramble() and
            // unscramble() would still show here.
            QCOMPARE(buf, wrap(body, uint8_t(mask)));
            size_t bodyLength = 0;
            QVERIFY(Wire::unscramble(reinterpret_cast<uint8_t *>(buf.data()), n, &bodyLength));
            QCOMPARE(QByteArray(buf.constData(), int(bodyLength)), body);
        }
    }
}

void TestMurkWire::integersKeepTheirByteOrder()
{
    uint8_t b[8];
    Wire::putU32Le(b, 0x11223344u);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(b), 4).toHex(), QByteArray("44332211"));
    // Big-endian, as in the TCP length prefix; the padding count at the end of a packet is
    // little-endian.
    Wire::putU16Be(b, 0x1234);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(b), 2).toHex(), QByteArray("1234"));
    Wire::putU64Le(b, 0x8877665544332211ULL);
    QCOMPARE(Wire::getU64Le(b), 0x8877665544332211ULL);
    // Misaligned access goes through bytes, so any offset works.
    uint8_t wide[16] = {};
    Wire::putU32Le(wide + 3, 0xdeadbeefu);
    QCOMPARE(Wire::getU32Le(wide + 3), 0xdeadbeefu);
}

void TestMurkWire::unscrambleRules_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("0 bytes") << QByteArray() << false << QByteArray();
    QTest::newRow("1 byte") << hex("00") << false << QByteArray();
    QTest::newRow("2 bytes") << hex("0000") << false << QByteArray();
    // The shortest packet that passes has four bytes: one of body, the mask and the count.
    QTest::newRow("3 bytes: mask and count, empty body") << hex("550000") << false << QByteArray();
    // The count says 5, but only two bytes stand before it.
    QTest::newRow("padding count larger than what precedes it") << hex("0102" "0500") << false << QByteArray();
    // A count of 2 takes both remaining bytes and leaves none for the mask.
    QTest::newRow("padding eats the mask byte") << hex("aabb" "0200") << false << QByteArray();
    // After the two padding bytes only aa is left. It is the mask, so the body would be empty.
    QTest::newRow("padding leaves the mask only") << hex("aa" "bbcc" "0200") << false << QByteArray();
    // Read in the wrong order, 256 would become 1, and most of the padding would end up in the
    // body.
    QTest::newRow("padding count is little-endian") << wrap("body", 0x10, QByteArray(256, 'p')) << true
                                                    << QByteArray("body");
    QTest::newRow("four padding bytes ignored") << wrap("\x01\x02\x03", 0x5a, "PPPP") << true
                                                << QByteArray("\x01\x02\x03");
    QTest::newRow("mask 0 leaves the body as it is") << hex("414243" "00" "0000") << true << QByteArray("ABC");
    QTest::newRow("one-byte body") << wrap("\x02", 0xff) << true << QByteArray("\x02");
}

void TestMurkWire::unscrambleRules()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, body);
    // Longer than any accepted body in the table, so an accepted packet whose length was not set
    // fails the comparison.
    size_t bodyLength = 99;
    QByteArray buf = packet;
    QCOMPARE(Wire::unscramble(reinterpret_cast<uint8_t *>(buf.data()), size_t(buf.size()), &bodyLength), accepted);
    if (accepted)
        QCOMPARE(QByteArray(buf.constData(), int(bodyLength)), body);
}

void TestMurkWire::receivingRules_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<MurkTransport>("transport");
    QTest::addColumn<bool>("established");
    QTest::addColumn<bool>("hopInProgress");
    QTest::addColumn<bool>("accepted");

    // The status is a little-endian 32-bit number, and 1 is the only value the rows accept.
    const QByteArray status1 = hex("01000000");
    const QByteArray status2 = hex("02000000");
    const auto U = MurkTransport::Udp;
    const auto T = MurkTransport::Tcp;
    // The type byte goes last and must be added as a char: the string "\x00" would count as empty
    // and add nothing. 20 payload bytes and the type give 21, the one size accepted here.
    QTest::newRow("report of 21 bytes") << QByteArray(20, 'r') + '\x00' << U << true << false << true;
    QTest::newRow("report of 20 bytes") << QByteArray(19, 'r') + '\x00' << U << true << false << false;
    QTest::newRow("report of 22 bytes") << QByteArray(21, 'r') + '\x00' << U << true << false << false;
    QTest::newRow("echo of 9 bytes") << QByteArray(8, 'e') + '\x02' << U << true << false << true;
    QTest::newRow("echo of 10 bytes") << QByteArray(9, 'e') + '\x02' << T << true << false << false;
    // Nine payload bytes are just the trailer, which stands for an empty datagram.
    QTest::newRow("udp data with the bare trailer") << QByteArray(9, '\0') + '\x01' << U << true << false << true;
    QTest::newRow("udp data shorter than the trailer") << QByteArray(8, '\0') + '\x01' << U << true << false << false;
    // TCP data has no trailer, so there is no minimum and an empty payload passes.
    QTest::newRow("tcp data with nothing in it") << QByteArray("\x01") << T << true << false << true;
    QTest::newRow("handshake response, status only") << status1 + '\x04' << U << false << false << true;
    QTest::newRow("handshake response with token") << status1 + "tok" + '\x04' << T << false << false << true;
    QTest::newRow("handshake response, status 2") << status2 + '\x04' << U << false << false << false;
    QTest::newRow("handshake response, 3 payload bytes") << hex("010000") + '\x04' << U << false << false << false;
    // The same bytes pass while the connection is not established; once it is, the response is
    // refused.
    QTest::newRow("second handshake response") << status1 + '\x04' << U << true << false << false;
    // Accepted only while a hop is running, and the status must be the whole payload; the next row
    // adds one byte and fails.
    QTest::newRow("hop response during a hop") << status1 + '\x06' << U << true << true << true;
    QTest::newRow("hop response of 6 bytes") << status1 + 'x' + '\x06' << U << true << true << false;
    QTest::newRow("hop response, status 0") << hex("00000000") + '\x06' << U << true << true << false;
    QTest::newRow("hop response with no hop running") << status1 + '\x06' << U << true << false << false;
    QTest::newRow("handshake request is never accepted") << QByteArray(12, '\0') + '\x03' << U << false << false << false;
    QTest::newRow("hop request is never accepted") << QByteArray("tok\x05") << U << true << true << false;
    QTest::newRow("unknown type") << QByteArray("\x07") << U << true << true << false;
}

void TestMurkWire::receivingRules()
{
    QFETCH(QByteArray, body);
    QFETCH(MurkTransport, transport);
    QFETCH(bool, established);
    QFETCH(bool, hopInProgress);
    QFETCH(bool, accepted);
    MurkReceiveContext ctx;
    ctx.established = established;
    ctx.hopInProgress = hopInProgress;
    MurkPacketView view;
    QByteArray storage;
    // The two padding bytes show that the length rules apply to the unwrapped body, not to the
    // packet size.
    QCOMPARE(open(wrap(body, 0x3c, "xy"), transport, ctx, &view, &storage), accepted);
    if (accepted) {
        QCOMPARE(int(view.type), int(uint8_t(body.back())));
        // The payload is the body without its final type byte.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(view.payload), int(view.payloadLength)), body.chopped(1));
    }
}

void TestMurkWire::handshakeTokenAndPayloadReaders()
{
    MurkPacketView view;
    QByteArray storage;
    // A 5-byte body (status only) is accepted and keeps the token the engine holds.
    QByteArray token;
    // The empty braces give a default context, not yet established, which a handshake response
    // needs.
    QVERIFY(open(wrap(hex("01000000") + '\x04', 0x77), MurkTransport::Udp, {}, &view, &storage));
    QVERIFY(readHandshakeToken(view).isEmpty());
    QVERIFY(!applyHandshakeToken(view, &token));
    QVERIFY(token.isEmpty());
    // Everything after the four status bytes is the token.
    QVERIFY(open(wrap(hex("01000000") + "secret" + '\x04', 0x77), MurkTransport::Udp, {}, &view, &storage));
    QVERIFY(applyHandshakeToken(view, &token));
    QCOMPARE(token, QByteArray("secret"));
    // Now a token is already held, and a response without one must not clear it.
    QVERIFY(open(wrap(hex("01000000") + '\x04', 0x11), MurkTransport::Tcp, {}, &view, &storage));
    QVERIFY(!applyHandshakeToken(view, &token));
    QCOMPARE(token, QByteArray("secret"));

    MurkReceiveContext up;
    up.established = true;
    // The time is larger than 2^32, so it survives only if all 64 bits are carried.
    QVERIFY(open(MurkPackets::report({7, 8, 42, 123456789012ULL}, 0x9d), MurkTransport::Udp, up, &view, &storage));
    const MurkReportPayload r = readReport(view);
    QCOMPARE(r.firstGeneration, 7u);
    QCOMPARE(r.lastGeneration, 8u);
    QCOMPARE(r.received, 42);
    QCOMPARE(r.timeMs, 123456789012ULL);
    QVERIFY(open(MurkPackets::echo(r.timeMs, 0xe1), MurkTransport::Tcp, up, &view, &storage));
    QCOMPARE(readEcho(view), 123456789012ULL);
}

void TestMurkWire::dataTrailerSplitsFromTheEnd()
{
    const MurkDataTrailer in{0xa1b2c3d4u, 90, 100};
    QByteArray payload("datagram");
    appendTrailer(payload, in);
    MurkDataTrailer out;
    size_t length = 0;
    // Eight data bytes and nine of trailer make 17, so the length left for the data is 8.
    QVERIFY(splitTrailer(reinterpret_cast<const uint8_t *>(payload.constData()), size_t(payload.size()), &out, &length));
    QCOMPARE(out.generationId, in.generationId);
    QCOMPARE(out.generationSize, 90u);
    QCOMPARE(int(out.index), 100);
    QCOMPARE(length, size_t(8));

    QByteArray bare;
    appendTrailer(bare, in);
    QVERIFY(splitTrailer(reinterpret_cast<const uint8_t *>(bare.constData()), 9, &out, &length));
    QCOMPARE(length, size_t(0));
    // One byte less than a trailer has to be refused.
    QVERIFY(!splitTrailer(reinterpret_cast<const uint8_t *>(bare.constData()), 8, &out, &length));
}

namespace {

struct FrameCollector
{
    // Declared before reader, whose callback appends to it. The callback captures this, so a
    // collector must not be moved once built.
    QList<QByteArray> packets;
    MurkFrameReader reader{[this](uint8_t *p, size_t n) { packets.append(QByteArray(reinterpret_cast<char *>(p), int(n))); }};
};

QList<QByteArray> somePackets()
{
    QList<QByteArray> out;
    // 256 and 300 need both length bytes, 1 is the shortest non-empty frame, and 65535 is the
    // longest a 16-bit length can express.
    out << MurkPackets::handshakeRequest(1400, true, 0x42) << MurkPackets::echo(5, 0) << QByteArray(300, 'x')
        << QByteArray(1, 'y') << QByteArray(256, 'z') << QByteArray(65535, 'w');
    return out;
}

} // namespace

void TestMurkWire::frameReaderSurvivesAnySplit()
{
    const QList<QByteArray> packets = somePackets();
    QByteArray stream;
    for (const QByteArray &p : packets)
        stream += Wire::frame(p);
    // A fixed seed makes a failing split repeatable.
    QRandomGenerator rng(20261218);
    for (int round = 0; round < 200; ++round) {
        FrameCollector c;
        int at = 0;
        // The upper bound is exclusive, so small chunks are 1 to 4 bytes and often cut the
        // two-byte length in half. Large ones may reach 69999 bytes, more than the whole stream,
        // and can hold many frames at once.
        while (at < stream.size()) {
            // Mostly small chunks so that lengths split often, now and then a large one.
            const int n = std::min(int(stream.size()) - at, rng.bounded(8) == 0 ? rng.bounded(1, 70000) : rng.bounded(1, 5));
            c.reader.feed(stream.mid(at, n));
            at += n;
        }
        QCOMPARE(c.packets, packets);
        // When the last frame is complete, the reader must not still be waiting for bytes.
        QVERIFY(!c.reader.frameInProgress());
    }
    FrameCollector whole;
    whole.reader.feed(stream);
    QCOMPARE(whole.packets, packets);
}

void TestMurkWire::frameReaderOneByteChunks()
{
    // Leaves out the 65535-byte packet, the last in the list.
    const QList<QByteArray> packets = somePackets().mid(0, 5);
    QByteArray stream;
    for (const QByteArray &p : packets)
        stream += Wire::frame(p);
    FrameCollector c;
    for (char byte : stream) {
        c.reader.feed(QByteArray(1, byte));
    }
    QCOMPARE(c.packets, packets);

    // The two length bytes in two reads, the frame in a third.
    FrameCollector split;
    // 258 is 0x0102, so the length bytes differ and neither is zero; losing or swapping one would
    // change the length.
    const QByteArray framed = Wire::frame(QByteArray(258, 'q'));
    split.reader.feed(framed.left(1));
    QVERIFY(split.packets.isEmpty());
    split.reader.feed(framed.mid(1, 1));
    QVERIFY(split.packets.isEmpty());
    split.reader.feed(framed.mid(2));
    QCOMPARE(split.packets, QList<QByteArray>() << QByteArray(258, 'q'));
}

void TestMurkWire::frameReaderSkipsEmptyFrames()
{
    FrameCollector c;
    // Two empty frames, one of two bytes and another empty one. A zero length makes no call to the
    // handler and leaves no frame open.
    c.reader.feed(hex("0000" "0000" "0002" "abcd" "0000"));
    QCOMPARE(c.packets, QList<QByteArray>() << hex("abcd"));
    QVERIFY(!c.reader.frameInProgress());
    // An empty frame whose length bytes arrive apart.
    c.reader.feed(hex("00"));
    // The first byte completes the empty frame; 0001 then announces a single byte, which comes
    // with the next feed.
    c.reader.feed(hex("00" "0001"));
    c.reader.feed(hex("ee"));
    QCOMPARE(c.packets.size(), 2);
    QCOMPARE(c.packets.last(), hex("ee"));
}

void TestMurkWire::frameReaderHandlerMayRewriteTheFrame()
{
    // The engine unscrambles in place inside the handler; the next frame must not see it.
    QList<QByteArray> bodies;
    MurkFrameReader reader([&bodies](uint8_t *p, size_t n) {
        size_t body = 0;
        if (Wire::unscramble(p, n, &body))
            bodies.append(QByteArray(reinterpret_cast<char *>(p), int(body)));
    });
    // Both packets go in with one feed and different masks, so a write outside the first frame
    // would spoil the second body.
    QByteArray stream = Wire::frame(MurkPackets::echo(1, 0xaa)) + Wire::frame(MurkPackets::echo(2, 0x55));
    reader.feed(stream);
    QCOMPARE(bodies.size(), 2);
    QCOMPARE(bodies[0], hex("0100000000000000" "02"));
    QCOMPARE(bodies[1], hex("0200000000000000" "02"));
}

// Nothing here uses sockets, timers or an event loop, so no application object is needed.
QTEST_APPLESS_MAIN(TestMurkWire)
#include "tst_murk_wire.moc"
