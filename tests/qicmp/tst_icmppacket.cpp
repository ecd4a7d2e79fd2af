// Reading received ICMP messages: what counts as our echo reply or as an error about one of
// our requests, and that nothing malformed is read past its end.

#include "icmpechopacket.h"
#include "qicmppingreply.h"

#include <QtEndian>
#include <QtTest>

using namespace QIcmpPacket;

namespace {

// The eight bytes all differ, so a token read in the wrong byte order or from a shifted offset
// does not compare equal.
const quint64 kToken = 0x0123456789abcdefULL;

// Fills in only version, header length, total length, TTL and protocol; addresses and header
// checksum stay zero. The payload length goes into the length field and nothing is appended. With
// 5 words the header has 20 bytes and starts with 0x45, with 6 words it has 24 bytes and starts
// with 0x46.
QByteArray ipv4Header(int payloadLength, quint8 protocol = 1, int ihlWords = 5)
{
    QByteArray h(ihlWords * 4, '\0');
    h[0] = char(0x40 | ihlWords);
    qToBigEndian<quint16>(quint16(h.size() + payloadLength), reinterpret_cast<uchar *>(h.data()) + 2);
    h[8] = 64;
    h[9] = char(protocol);
    return h;
}

// Only the version and the next header are set; 58 stands for ICMPv6. The payload length field
// stays zero.
QByteArray ipv6Header(quint8 nextHeader = 58)
{
    QByteArray h(kIpv6HeaderSize, '\0');
    h[0] = 0x60;
    h[6] = char(nextHeader);
    return h;
}

// An echo reply as the peer sends it back: our request with the type changed.
QByteArray echoReply(bool ipv6, quint16 id, quint16 seq, quint64 token)
{
    QByteArray p = echoRequest(ipv6, id, seq, token);
    p[0] = char(ipv6 ? Icmp6EchoReply : Icmp4EchoReply);
    if (!ipv6) {
        // The checksum field is part of the summed data, so it must be zero while the new checksum
        // is computed. Changing the type has made the request's checksum invalid.
        p[2] = p[3] = 0;
        qToBigEndian<quint16>(internetChecksum(p.constData(), p.size()), reinterpret_cast<uchar *>(p.data()) + 2);
    }
    return p;
}

// An ICMP error that quotes `quoted` (an IP header and the start of our request).
QByteArray icmpError(quint8 type, const QByteArray &quoted)
{
    // The checksum field stays zero, so the IPv4 rows that expect an error also expect it to be
    // accepted without a valid checksum of its own.
    QByteArray p(kHeaderSize, '\0');
    p[0] = char(type);
    p[1] = 1;
    return p + quoted;
}

} // namespace

class TestIcmpPacket : public QObject
{
    Q_OBJECT

private slots:
    void checksumOfKnownData()
    {
        // The example of RFC 1071, section 3: the sum is 0xddf2, the checksum its complement.
        const char data[] = {'\x00', '\x01', '\xf2', '\x03', '\xf4', '\xf5', '\xf6', '\xf7'};
        // The words 0x0001, 0xf203, 0xf4f5 and 0xf6f7 add up to 0x2ddf0; folding the carry 2 back
        // in gives 0xddf2.
        QCOMPARE(internetChecksum(data, 8), quint16(~0xddf2));
        // A packet with its checksum in place sums to zero, also with an odd length.
        const QByteArray request = echoRequest(false, 0x1234, 7, kToken);
        QCOMPARE(internetChecksum(request.constData(), request.size()), quint16(0));
        // A last single byte counts as the high half of a word padded with zero, so 0x01 is summed
        // as 0x0100 and not as 0x0001.
        QCOMPARE(internetChecksum("\x01", 1), quint16(~0x0100));
    }

    void echoRequestLayout()
    {
        const QByteArray p = echoRequest(false, 0xbeef, 0x0102, kToken);
        QCOMPARE(p.size(), kHeaderSize + kPayloadSize);
        QCOMPARE(quint8(p[0]), quint8(Icmp4EchoRequest));
        // The two bytes of the identifier differ, as do those of the sequence number, so a field
        // in host order on a little-endian machine would fail here.
        QCOMPARE(qFromBigEndian<quint16>(p.constData() + 4), quint16(0xbeef));
        QCOMPARE(qFromBigEndian<quint16>(p.constData() + 6), quint16(0x0102));
        QCOMPARE(qFromBigEndian<quint64>(p.constData() + 8), kToken);
        const QByteArray p6 = echoRequest(true, 1, 2, kToken);
        QCOMPARE(quint8(p6[0]), quint8(Icmp6EchoRequest));
        QCOMPARE(p6.mid(2, 2), QByteArray(2, '\0')); // the kernel fills the ICMPv6 checksum
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<bool>("withIpHeader");
        // In rows that expect Unrelated the three columns after this one are fillers: parse()
        // returns once the kind has matched.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("sequence");
        QTest::addColumn<bool>("hasToken");
        QTest::addColumn<int>("status");

        // Identifier 0x4242 is a fixed value in parse(), so a new row that expects a reply or an
        // error must use it too.
        const QByteArray reply4 = echoReply(false, 0x4242, 9, kToken);
        const QByteArray reply6 = echoReply(true, 0x4242, 9, kToken);
        const QByteArray request4 = echoRequest(false, 0x4242, 9, kToken);
        const QByteArray request6 = echoRequest(true, 0x4242, 9, kToken);
        const int none = Message::Unrelated;
        const int reply = Message::EchoReply;
        const int error = Message::Error;

        QTest::newRow("datagram echo reply") << reply4 << false << false << reply << 9 << true << 0;
        QTest::newRow("raw echo reply after IP header")
            << (ipv4Header(reply4.size()) + reply4) << false << true << reply << 9 << true << 0;
        // Six words make a 24-byte header, so the ICMP message starts at offset 24. A parser that
        // assumed 20 bytes would take the options for the ICMP header.
        QTest::newRow("raw echo reply after IP header with options")
            << (ipv4Header(reply4.size(), 1, 6) + reply4) << false << true << reply << 9 << true << 0;
        QTest::newRow("ICMPv6 echo reply") << reply6 << true << false << reply << 9 << true << 0;
        QByteArray corrupt = reply4;
        // Byte 10 lies inside the token, which starts at offset 8. The header stays intact, so
        // only the checksum can reveal the damage.
        corrupt[10] = char(corrupt[10] ^ 0x55);
        QTest::newRow("echo reply with a bad checksum") << corrupt << false << false << none << 0 << false << 0;
        QTest::newRow("header cut short") << reply4.left(7) << false << false << none << 0 << false << 0;
        QTest::newRow("empty") << QByteArray() << false << false << none << 0 << false << 0;
        QTest::newRow("our own echo request") << request4 << false << false << none << 0 << false << 0;
        // The header claims 15 words, that is 60 bytes, but only 24 are there; the ICMP part must
        // not be looked for at offset 60.
        QTest::newRow("IP header longer than the packet")
            << (ipv4Header(0, 1, 15).left(24)) << false << true << none << 0 << false << 0;
        // 28 bytes are enough for an IPv4 header and an ICMP header, so the length is no reason to
        // refuse it; the version in the first byte is 6.
        QTest::newRow("not IPv4") << QByteArray(28, '\x60') << false << true << none << 0 << false << 0;

        QTest::newRow("unreachable quoting our request")
            << icmpError(Icmp4Unreachable, ipv4Header(request4.size()) + request4) << false << false << error << 9
            << true << int(QIcmpPingReply::DestinationUnreachable);
        // Eight quoted bytes reach to the end of the sequence number. The token is missing, so
        // such an error can be matched by identifier and sequence only.
        QTest::newRow("time exceeded quoting 8 bytes only")
            << icmpError(Icmp4TimeExceeded, ipv4Header(request4.size()) + request4.left(8)) << false << false
            << error << 9 << false << int(QIcmpPingReply::TimeExceeded);
        // Two IP headers are involved: the outer one comes with the raw socket, the inner one
        // belongs to the quoted request. The lambda exists because the outer header needs the size
        // of the finished error.
        QTest::newRow("raw parameter problem")
            << [&] { const QByteArray e = icmpError(Icmp4ParameterProblem, ipv4Header(request4.size()) + request4);
                     return ipv4Header(e.size()) + e; }()
            << false << true << error << 9 << true << int(QIcmpPingReply::ParameterProblem);
        QTest::newRow("error quoting a UDP packet")
            << icmpError(Icmp4Unreachable, ipv4Header(request4.size(), 17) + request4) << false << false << none
            << 0 << false << 0;
        // Six bytes hold the identifier but not the sequence number at offset 6, so the request
        // cannot be told.
        QTest::newRow("error quoting less than a header")
            << icmpError(Icmp4Unreachable, ipv4Header(8) + request4.left(6)) << false << false << none << 0
            << false << 0;
        QTest::newRow("error quoting a reply, not a request")
            << icmpError(Icmp4Unreachable, ipv4Header(reply4.size()) + reply4) << false << false << none << 0
            << false << 0;
        QTest::newRow("ICMPv6 unreachable quoting our request")
            << icmpError(Icmp6Unreachable, ipv6Header() + request6) << true << false << error << 9 << true
            << int(QIcmpPingReply::DestinationUnreachable);
        QTest::newRow("ICMPv6 error quoting another protocol")
            << icmpError(Icmp6TimeExceeded, ipv6Header(17) + request6) << true << false << none << 0 << false << 0;
        // 30 of the 40 header bytes are left. The next header field at offset 6 is still readable
        // and says ICMPv6, so the length has to be checked first.
        QTest::newRow("ICMPv6 error cut inside the IPv6 header")
            << icmpError(Icmp6TimeExceeded, ipv6Header().left(30)) << true << false << none << 0 << false << 0;
        QTest::newRow("redirect is not an error of ours")
            << icmpError(5, ipv4Header(request4.size()) + request4) << false << false << none << 0 << false << 0;
    }

    void parse()
    {
        QFETCH(QByteArray, packet);
        QFETCH(bool, ipv6);
        QFETCH(bool, withIpHeader);
        QFETCH(int, kind);
        QFETCH(int, sequence);
        QFETCH(bool, hasToken);
        QFETCH(int, status);

        // A copy of exactly the packet's size, so that reading past its end shows under ASan.
        QScopedArrayPointer<char> exact(new char[size_t(qMax(1, packet.size()))]);
        // For the empty row this copies nothing; the buffer has one byte then, since the size
        // passed on to parse() is still zero.
        memcpy(exact.data(), packet.constData(), size_t(packet.size()));
        const Message m = QIcmpPacket::parse(exact.data(), packet.size(), ipv6, withIpHeader);
        QCOMPARE(int(m.kind), kind);
        if (kind == Message::Unrelated)
            return;
        QCOMPARE(int(m.identifier), 0x4242);
        QCOMPARE(int(m.sequence), sequence);
        QCOMPARE(m.hasToken, hasToken);
        if (hasToken)
            QCOMPARE(m.token, kToken);
        QCOMPARE(m.status, status);
    }

    // These packets are the bare request without an IP header, and the ICMP type comes as a
    // separate argument, unlike the errors in parse_data() that carry both in one message.
    void queuedError_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");

        QTest::newRow("unreachable") << echoRequest(false, 5, 9, kToken) << false << int(Icmp4Unreachable)
                                     << int(QIcmpPingReply::DestinationUnreachable);
        QTest::newRow("ICMPv6 time exceeded") << echoRequest(true, 5, 9, kToken) << true << int(Icmp6TimeExceeded)
                                              << int(QIcmpPingReply::TimeExceeded);
        QTest::newRow("type that is no error") << echoRequest(false, 5, 9, kToken) << false << 0 << 0;
        QTest::newRow("quoted request cut short") << echoRequest(false, 5, 9, kToken).left(4) << false
                                                  << int(Icmp4Unreachable) << 0;
    }

    void queuedError()
    {
        QFETCH(QByteArray, packet);
        QFETCH(bool, ipv6);
        QFETCH(int, type);
        QFETCH(int, status);
        const Message m = parseQueuedError(packet.constData(), packet.size(), ipv6, quint8(type));
        // A status of zero doubles as "no error expected", so the error rows need a status that is
        // not zero. The status must also stay zero when the message is refused.
        QCOMPARE(m.kind == Message::Error, status != 0);
        QCOMPARE(m.status, status);
        if (status != 0)
            QCOMPARE(int(m.sequence), 9);
    }
};

QTEST_GUILESS_MAIN(TestIcmpPacket)
#include "tst_icmppacket.moc"
