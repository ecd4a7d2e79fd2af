#pragma once

#include <QByteArray>
#include <QtGlobal>

// Building echo requests and reading what comes back, for ICMP (IPv4) and ICMPv6. Nothing
// here trusts the length or content of a received packet.
namespace QIcmpPacket {

constexpr int kHeaderSize = 8;      // type, code, checksum, identifier, sequence
constexpr int kPayloadSize = 16;    // 8-byte token of the sender, then zero padding
constexpr int kIpv6HeaderSize = 40;

enum : quint8 {
    Icmp4EchoReply = 0,
    Icmp4Unreachable = 3,
    Icmp4EchoRequest = 8,
    Icmp4TimeExceeded = 11,
    Icmp4ParameterProblem = 12,
    Icmp6Unreachable = 1,
    Icmp6TimeExceeded = 3,
    Icmp6ParameterProblem = 4,
    Icmp6EchoRequest = 128,
    Icmp6EchoReply = 129
};

// RFC 1071 one's-complement sum over the data.
quint16 internetChecksum(const char *data, int length);

// An echo request with the token as payload. The IPv4 checksum is filled in; ICMPv6
// checksums (which cover a pseudo-header) are left to the kernel.
QByteArray echoRequest(bool ipv6, quint16 identifier, quint16 sequence, quint64 token);

struct Message {
    enum Kind { Unrelated, EchoReply, Error };
    Kind kind = Unrelated;
    quint16 identifier = 0;
    quint16 sequence = 0;
    bool hasToken = false;
    quint64 token = 0;
    int status = 0;  // QIcmpPingReply::Status for an error
};

// Reads one received message. `withIpv4Header`: the data starts with the IPv4 header (raw
// IPv4 sockets). For an error message the identifier, sequence and token are those of the
// echo request it quotes; any other message, or one too short to read, is Unrelated.
Message parse(const char *data, int length, bool ipv6, bool withIpv4Header);

// The same for an echo request we sent that came back through the socket's error queue
// (a datagram socket with IP_RECVERR): the quoted request and the ICMP type of the error.
Message parseQueuedError(const char *data, int length, bool ipv6, quint8 icmpType);

// QIcmpPingReply::Status for the type of an ICMP error message (0 for other types).
int statusForErrorType(bool ipv6, quint8 type);

} // namespace QIcmpPacket
