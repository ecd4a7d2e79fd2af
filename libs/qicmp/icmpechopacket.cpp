/*
 * Turns echo requests into bytes and received bytes into a Message, working only on the buffer it
 * is given. parse walks inward: an optional outer IPv4 header, the ICMP header, then for an error
 * the quoted IP header and the quoted request. parseQueuedError starts at that last step because
 * its data begins with the quoted request. Both set the kind only after their checks have passed,
 * so an early return leaves the message Unrelated.
 */
#include "icmpechopacket.h"
#include "qicmppingreply.h"

#include <QtEndian>

#include <cstring>

namespace QIcmpPacket {

namespace {

quint16 read16(const uchar *p)
{
    return qFromBigEndian<quint16>(p);
}

// Reads the echo request quoted at `p` (an ICMP header, maybe followed by our payload).
bool readQuotedRequest(const uchar *p, int length, bool ipv6, Message &out)
{
    if (length < kHeaderSize)
        return false;
    // The quote must be a request of the same family, type 8 or 128 with code 0; errors about
    // other packets are of no interest here.
    const quint8 expected = ipv6 ? Icmp6EchoRequest : Icmp4EchoRequest;
    if (p[0] != expected || p[1] != 0)
        return false;
    out.identifier = read16(p + 4);
    out.sequence = read16(p + 6);
    // An error may quote just the 8 header bytes. The token needs 16, and without it hasToken
    // stays false.
    if (length >= kHeaderSize + 8) {
        out.hasToken = true;
        out.token = qFromBigEndian<quint64>(p + kHeaderSize);
    }
    return true;
}

// Length of the IPv4 header at p, 0 when it is not a usable one.
int ipv4HeaderLength(const uchar *p, int length)
{
    if (length < 20 || (p[0] >> 4) != 4)
        return 0;
    // The low four bits count 4-byte words: a first byte of 0x45 gives 5 * 4 = 20 bytes, while
    // 0x44 gives 16 and is refused.
    const int ihl = (p[0] & 0x0f) * 4;
    return (ihl >= 20 && ihl <= length) ? ihl : 0;
}

} // namespace

quint16 internetChecksum(const char *data, int length)
{
    quint32 sum = 0;
    const auto *p = reinterpret_cast<const uchar *>(data);
    int i = 0;
    for (; i + 1 < length; i += 2)
        sum += quint32(p[i]) << 8 | p[i + 1];
    // An odd last byte counts as the high half of a word padded with zero.
    if (i < length)
        sum += quint32(p[i]) << 8;
    // Carries are folded back into the low 16 bits: 0xffff + 0x0001 gives 0x10000, which folds to
    // 0x0001, so 0xfffe is returned.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

QByteArray echoRequest(bool ipv6, quint16 identifier, quint16 sequence, quint64 token)
{
    QByteArray packet(kHeaderSize + kPayloadSize, '\0');
    auto *p = reinterpret_cast<uchar *>(packet.data());
    p[0] = ipv6 ? Icmp6EchoRequest : Icmp4EchoRequest;
    p[1] = 0;
    qToBigEndian<quint16>(identifier, p + 4);
    qToBigEndian<quint16>(sequence, p + 6);
    qToBigEndian<quint64>(token, p + kHeaderSize);
    // The checksum field must still be zero while the sum is taken, and the other fields must
    // already be written.
    if (!ipv6)
        qToBigEndian<quint16>(internetChecksum(packet.constData(), packet.size()), p + 2);
    return packet;
}

int statusForErrorType(bool ipv6, quint8 type)
{
    if (ipv6) {
        switch (type) {
        case Icmp6Unreachable: return QIcmpPingReply::DestinationUnreachable;
        case Icmp6TimeExceeded: return QIcmpPingReply::TimeExceeded;
        case Icmp6ParameterProblem: return QIcmpPingReply::ParameterProblem;
        default: return 0;
        }
    }
    switch (type) {
    case Icmp4Unreachable: return QIcmpPingReply::DestinationUnreachable;
    case Icmp4TimeExceeded: return QIcmpPingReply::TimeExceeded;
    case Icmp4ParameterProblem: return QIcmpPingReply::ParameterProblem;
    default: return 0;
    }
}

Message parse(const char *data, int length, bool ipv6, bool withIpv4Header)
{
    Message out;
    if (!data || length <= 0)
        return out;
    const auto *p = reinterpret_cast<const uchar *>(data);
    if (withIpv4Header && !ipv6) {
        const int ihl = ipv4HeaderLength(p, length);
        if (ihl == 0)
            return out;
        p += ihl;
        length -= ihl;
    }
    if (length < kHeaderSize)
        return out;

    const quint8 type = p[0];
    const quint8 echoReply = ipv6 ? Icmp6EchoReply : Icmp4EchoReply;
    if (type == echoReply) {
        if (p[1] != 0)
            return out;
        // Summing a valid message with its own checksum field included gives 0xffff, whose
        // complement is 0.
        if (!ipv6 && internetChecksum(reinterpret_cast<const char *>(p), length) != 0)
            return out;
        out.kind = Message::EchoReply;
        out.identifier = read16(p + 4);
        out.sequence = read16(p + 6);
        if (length >= kHeaderSize + 8) {
            out.hasToken = true;
            out.token = qFromBigEndian<quint64>(p + kHeaderSize);
        }
        return out;
    }

    const int status = statusForErrorType(ipv6, type);
    if (status == 0)
        return out;
    // An error quotes the offending packet after its own 8-byte header.
    const uchar *quoted = p + kHeaderSize;
    int quotedLength = length - kHeaderSize;
    if (ipv6) {
        // Next header 58 is ICMPv6. The request must follow the fixed header directly; a quote
        // with extension headers in between stays Unrelated.
        if (quotedLength < kIpv6HeaderSize || (quoted[0] >> 4) != 6 || quoted[6] != 58)
            return out;
        quoted += kIpv6HeaderSize;
        quotedLength -= kIpv6HeaderSize;
    } else {
        const int ihl = ipv4HeaderLength(quoted, quotedLength);
        // Byte 9 is the protocol field, and 1 is ICMP.
        if (ihl == 0 || quoted[9] != 1)
            return out;
        quoted += ihl;
        quotedLength -= ihl;
    }
    if (!readQuotedRequest(quoted, quotedLength, ipv6, out))
        return out;
    out.kind = Message::Error;
    out.status = status;
    return out;
}

Message parseQueuedError(const char *data, int length, bool ipv6, quint8 icmpType)
{
    Message out;
    const int status = statusForErrorType(ipv6, icmpType);
    if (!data || status == 0)
        return out;
    if (!readQuotedRequest(reinterpret_cast<const uchar *>(data), length, ipv6, out))
        return out;
    out.kind = Message::Error;
    out.status = status;
    return out;
}

} // namespace QIcmpPacket
