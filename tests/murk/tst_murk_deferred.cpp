// The receive path that unscrambles a UDP datagram while it is stored must see and hand on
// exactly what the path that unscrambles in place does.
#include "murk/fec.h"
#include "murk/wire.h"
#include "murkencoder.h"

#include <QtTest>

using namespace QMurk;

// Qt Test keeps table values in a QVariant, so addColumn and QFETCH need this type registered. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(QMurk::MurkTransport)

namespace {

// Builds a wire packet back to front: the masked body, the mask byte in clear, the padding in
// clear, then the padding length as two bytes, low byte first. With mask 0x5c and padding "xyz"
// the packet ends in 5c 78 79 7a 03 00.
QByteArray wrap(const QByteArray &body, uint8_t mask, const QByteArray &padding = QByteArray())
{
    QByteArray out = body;
    for (char &c : out)
        c = char(uint8_t(c) ^ mask);
    out.append(char(mask));
    out.append(padding);
    out.append(char(padding.size() & 0xff));
    out.append(char(padding.size() >> 8));
    return out;
}

// The type byte comes last, behind the trailer, so wrap() masks datagram, trailer and type
// together and the type ends up right before the mask byte.
QByteArray trailerBody(const QByteArray &datagram, uint32_t id, uint32_t size, uint8_t index)
{
    QByteArray body = datagram;
    appendTrailer(body, MurkDataTrailer{id, size, index});
    body.append(char(DataPacket));
    return body;
}

// The non-const data() detaches a shared QByteArray, so writing through this pointer leaves other
// copies alone. The pointer holds only until the array is resized or destroyed.
uint8_t *bytes(QByteArray &a)
{
    return reinterpret_cast<uint8_t *>(a.data());
}

} // namespace

class TestMurkDeferred : public QObject
{
    Q_OBJECT

private slots:
    void xorCopyMatchesMaskInPlace();
    void deferredOpeningAgrees_data();
    void deferredOpeningAgrees();
    void maskedReceiveDeliversTheSameDatagrams();
};

// Uses xorMask as the reference for xorCopy, over lengths on both sides of 32 and 64 and over
// destination offsets 0, 3, ... 30, so that block loops, their tails and unaligned starts are all
// reached.
void TestMurkDeferred::xorCopyMatchesMaskInPlace()
{
    QByteArray src(1500 + 64, Qt::Uninitialized);
    for (int i = 0; i < src.size(); ++i)
        src[i] = char(i * 131 + 7);
    for (uint8_t mask : {uint8_t(0), uint8_t(1), uint8_t(0x5c), uint8_t(0xff)})
        for (size_t length : {size_t(0), size_t(1), size_t(7), size_t(31), size_t(32), size_t(33), size_t(63),
                              size_t(64), size_t(65), size_t(97), size_t(1400), size_t(1500)})
            for (size_t offset = 0; offset < 33; offset += 3) {
                QByteArray expected = src.mid(0, int(length));
                Wire::xorMask(bytes(expected), length, mask);
                // The destination is 64 bytes longer than the copy and filled with 0xee. At the
                // largest offset, 30, there are still 34 guard bytes behind the copied range to
                // show an overrun.
                QByteArray dst(int(length + 64), char(0xee));
                Wire::xorCopy(bytes(dst) + offset, reinterpret_cast<const uint8_t *>(src.constData()), length, mask);
                QCOMPARE(dst.mid(int(offset), int(length)), expected);
                QCOMPARE(dst.left(int(offset)), QByteArray(int(offset), char(0xee))); // nothing before
                QCOMPARE(dst.mid(int(offset + length)), QByteArray(int(64 - offset), char(0xee))); // nor after
            }
}

void TestMurkDeferred::deferredOpeningAgrees_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<MurkTransport>("transport");
    QTest::addColumn<bool>("established");
    const QByteArray datagram = QByteArray::fromHex("450000281234");
    const MurkTransport udp = MurkTransport::Udp, tcp = MurkTransport::Tcp;
    QTest::newRow("udp data") << wrap(trailerBody(datagram, 7, 10, 3), 0x5c) << udp << true;
    QTest::newRow("udp data, mask 0") << wrap(trailerBody(datagram, 7, 10, 3), 0) << udp << true;
    QTest::newRow("udp data, mask ff, padded") << wrap(trailerBody(datagram, 1, 0, 99), 0xff, "xyz") << udp << true;
    QTest::newRow("udp data, empty datagram") << wrap(trailerBody(QByteArray(), 2, 0, 0), 0x11) << udp << true;
    QTest::newRow("udp data, short of its trailer") << wrap(QByteArray(8, 'a') + char(DataPacket), 0x5c) << udp << true;
    QTest::newRow("tcp data") << wrap(datagram + char(DataPacket), 0x5c) << tcp << true;
    QTest::newRow("report") << wrap(QByteArray(20, 'r') + char(ReportPacket), 0x33) << udp << true;
    QTest::newRow("echo, wrong length") << wrap(QByteArray(7, 'e') + char(EchoPacket), 0x33) << udp << true;
    // This row and the next carry identical bytes and differ only in the established flag, so both
    // paths must let the connection state weigh in the same way.
    QTest::newRow("handshake response, not yet established")
        << wrap(QByteArray::fromHex("01000000aabb") + char(HandshakeResponsePacket), 0x42) << udp << false;
    QTest::newRow("handshake response, established")
        << wrap(QByteArray::fromHex("01000000aabb") + char(HandshakeResponsePacket), 0x42) << udp << true;
    QTest::newRow("unknown type") << wrap(QByteArray(12, 'u') + char(9), 0x42) << udp << true;
    // The last two bytes, ff 00, announce 255 bytes of padding in a packet of seven.
    QTest::newRow("padding longer than the packet") << QByteArray::fromHex("0102030405ff00") << udp << true;
    // Mask 5c and a padding length of 0 leave no body at all, so there is not even a type byte to
    // read.
    QTest::newRow("mask alone") << QByteArray::fromHex("5c0000") << udp << true;
    QTest::newRow("one byte") << QByteArray::fromHex("01") << udp << true;
}

// Opens two copies of one packet, one by each path, and compares verdict, type, length and
// payload. No row states whether its packet should be accepted; the test only demands that both
// paths agree, and a packet both refuse ends the check early.
void TestMurkDeferred::deferredOpeningAgrees()
{
    QFETCH(QByteArray, packet);
    QFETCH(MurkTransport, transport);
    QFETCH(bool, established);
    MurkReceiveContext ctx;
    ctx.established = established;
    QByteArray inPlace = packet, deferred = packet;
    MurkPacketView a, b;
    const bool openedA = openPacket(bytes(inPlace), size_t(inPlace.size()), transport, ctx, &a);
    const bool openedB = openPacketDeferred(bytes(deferred), size_t(deferred.size()), transport, ctx, &b);
    QCOMPARE(openedB, openedA);
    if (!openedA)
        return;
    QCOMPARE(int(b.type), int(a.type));
    QCOMPARE(b.payloadLength, a.payloadLength);
    // The two views point into different buffers, so their offsets are compared, not the pointers.
    QCOMPARE(b.payload - bytes(deferred), a.payload - bytes(inPlace));
    QCOMPARE(a.datagramMask, uint8_t(0));
    QByteArray payload(reinterpret_cast<const char *>(b.payload), int(b.payloadLength));
    if (b.type == DataPacket && transport == MurkTransport::Udp) {
        // The datagram still carries the mask, the trailer does not.
        Wire::xorMask(bytes(payload), b.payloadLength - Wire::TrailerSize, b.datagramMask);
    } else {
        // Outside UDP data nothing is deferred: the payload must already be unmasked in full, and
        // a zero mask says so.
        QCOMPARE(b.datagramMask, uint8_t(0));
    }
    QCOMPARE(payload, QByteArray(reinterpret_cast<const char *>(a.payload), int(a.payloadLength)));
}

void TestMurkDeferred::maskedReceiveDeliversTheSameDatagrams()
{
    // Two generations, each with two sources lost and mended by repair packets, whose
    // repair rows are masked as well.
    QVector<QByteArray> datagrams;
    for (int i = 0; i < 12; ++i) {
        // Lengths run 0, 97, 194, 291, 88 and so on, so the generation mixes an empty datagram
        // with unequal ones and its repair rows have to cover the longest.
        QByteArray d(i * 97 % 300, Qt::Uninitialized);
        for (int j = 0; j < d.size(); ++j)
            d[j] = char(j * 13 + i);
        datagrams.append(d);
    }
    QVector<MurkTest::MurkServerPacket> packets;
    for (uint32_t id : {4u, 5u}) {
        // Twelve sources take positions 0 to 11 and the three repairs 12 to 14. Without 2 and 9,
        // ten sources remain, so two repairs complete the generation and the third comes after the
        // rebuild.
        const QVector<MurkTest::MurkServerPacket> g = MurkTest::MurkFecEncoder().encode(id, datagrams, {0, 1, 2});
        for (int i = 0; i < g.size(); ++i)
            if (i != 2 && i != 9)
                packets.append(g[i]);
    }
    QList<QByteArray> delivered[2];
    for (bool deferred : {false, true}) {
        MurkManualClock clock;
        QList<QByteArray> &got = delivered[deferred];
        MurkFecReceiver receiver(&clock, [&got](const uint8_t *p, size_t n) {
            got.append(QByteArray(reinterpret_cast<const char *>(p), int(n)));
        });
        MurkReceiveContext ctx;
        for (const MurkTest::MurkServerPacket &p : packets) {
            // The view points into this buffer, which dies at the end of the iteration. The
            // receiver must be fed before that and has to keep its own copy of what later repairs
            // need.
            QByteArray wire = p.scrambled(0xa5);
            MurkPacketView view;
            if (deferred) {
                QVERIFY(openPacketDeferred(bytes(wire), size_t(wire.size()), MurkTransport::Udp, ctx, &view));
                QVERIFY(receiver.receive(view.payload, view.payloadLength, view.datagramMask));
            } else {
                QVERIFY(openPacket(bytes(wire), size_t(wire.size()), MurkTransport::Udp, ctx, &view));
                QVERIFY(receiver.receive(view.payload, view.payloadLength));
            }
        }
        // Two lost sources in each of two generations make four rebuilt datagrams, on either path.
        QCOMPARE(receiver.stats().recovered, 4u);
    }
    QCOMPARE(delivered[0].size(), 2 * datagrams.size());
    QCOMPARE(delivered[1], delivered[0]); // same order, same bytes
    QCOMPARE(delivered[0].mid(0, 2), (QList<QByteArray>{datagrams[0], datagrams[1]}));
}

QTEST_GUILESS_MAIN(TestMurkDeferred)
#include "tst_murk_deferred.moc"
