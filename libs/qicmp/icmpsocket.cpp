/*
 * Owns one ICMP descriptor from opening to closing and turns what the kernel hands back into
 * messageReceived signals. open must succeed before anything can be sent: it picks a socket kind,
 * and configure then draws the identifier, sets the options and creates the notifiers. Incoming
 * data takes one of two paths, ordinary packets through readData and, on datagram sockets, ICMP
 * errors through readErrorQueue; both end in the same signal. Sending does not wait: a full socket
 * is reported to the caller, who asks for one writable signal and tries again.
 */
#include "icmpsocket.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReceiveBufferBytes = 1 << 20;
constexpr int kMaxPacket = 1500;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString pingGroupRange()
{
    QFile f(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(f.readAll()).simplified();
}

QHostAddress addressOf(const sockaddr_storage &storage)
{
    QHostAddress address;
    address.setAddress(reinterpret_cast<const sockaddr *>(&storage));
    return address;
}

} // namespace

IcmpSocket::IcmpSocket(bool ipv6, QObject *parent)
    : QObject(parent)
    , ipv6_(ipv6)
{
}

IcmpSocket::~IcmpSocket()
{
    // The notifiers go before the descriptor is closed, since they must not watch a closed number
    // or one the system has reused.
    delete readNotifier_;
    delete writeNotifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

int IcmpSocket::openKind(Kind kind)
{
    const int type = (kind == DatagramSocket ? SOCK_DGRAM : SOCK_RAW) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int fd = ::socket(ipv6_ ? AF_INET6 : AF_INET, type, ipv6_ ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
    if (fd < 0)
        return errno;
    // Members change only on success, so after a failed datagram attempt open can try a raw socket
    // from the same state.
    fd_ = fd;
    kind_ = kind;
    return 0;
}

// Tries the allowed kinds in turn and stops at the first that opens. Calling it on an open socket
// returns 0 and leaves the kind as it is, whatever the preference. When AnyKind fails on both
// attempts, the raw socket's error is returned while error_ describes both.
int IcmpSocket::open(Preference preference)
{
    if (fd_ >= 0)
        return 0;
    int dgramError = 0;
    int rawError = 0;
    if (preference != RawOnly) {
        dgramError = openKind(DatagramSocket);
        if (dgramError == 0) {
            configure();
            return 0;
        }
    }
    if (preference != DatagramOnly) {
        rawError = openKind(RawSocket);
        if (rawError == 0) {
            configure();
            return 0;
        }
    }
    const QString family = ipv6_ ? QStringLiteral("ICMPv6") : QStringLiteral("ICMP");
    QStringList reasons;
    if (preference != RawOnly)
        reasons << QStringLiteral("datagram socket: %1 (net.ipv4.ping_group_range is \"%2\")")
                       .arg(systemError(dgramError), pingGroupRange());
    if (preference != DatagramOnly)
        reasons << QStringLiteral("raw socket: %1 (needs root or CAP_NET_RAW)").arg(systemError(rawError));
    error_ = QStringLiteral("no %1 socket can be opened: %2").arg(family, reasons.join(QStringLiteral("; ")));
    return preference == DatagramOnly ? dgramError : rawError;
}

void IcmpSocket::configure()
{
    // The range is 1 to 65535, so 0 is never drawn. On a raw socket readData compares replies with
    // this value.
    identifier_ = quint16(QRandomGenerator::global()->bounded(1, 0x10000));
    // Many replies can arrive while the event loop is busy; a larger buffer keeps them.
    int size = kReceiveBufferBytes;
    // SO_RCVBUFFORCE may exceed the system limit but needs CAP_NET_ADMIN; without it the plain
    // option gets as much as the limit allows.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    const int on = 1;
    if (kind_ == DatagramSocket) {
        // ICMP errors about our requests come through the error queue.
        if (ipv6_)
            ::setsockopt(fd_, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
        else
            ::setsockopt(fd_, SOL_IP, IP_RECVERR, &on, sizeof on);
    } else if (ipv6_) {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(QIcmpPacket::Icmp6EchoReply, &filter);
        ICMP6_FILTER_SETPASS(QIcmpPacket::Icmp6Unreachable, &filter);
        ICMP6_FILTER_SETPASS(QIcmpPacket::Icmp6TimeExceeded, &filter);
        ICMP6_FILTER_SETPASS(QIcmpPacket::Icmp6ParameterProblem, &filter);
        ::setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
        // A raw socket sees every ICMP message of the host; keep only the four that matter.
        icmp_filter filter;
        // A set bit blocks its type, hence the complement: types 0, 3, 11 and 12 make 0x1809, and
        // the filter becomes 0xffffe7f6.
        filter.data = ~((1u << QIcmpPacket::Icmp4EchoReply) | (1u << QIcmpPacket::Icmp4Unreachable)
                        | (1u << QIcmpPacket::Icmp4TimeExceeded) | (1u << QIcmpPacket::Icmp4ParameterProblem));
        ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }

    readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(readNotifier_, &QSocketNotifier::activated, this, &IcmpSocket::drain);
    writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    // A socket is writable nearly all the time, so an enabled write notifier would keep firing
    // with nothing to send.
    writeNotifier_->setEnabled(false);
    connect(writeNotifier_, &QSocketNotifier::activated, this, [this] {
        // Switched off before the signal, because a receiver that fills the socket again turns it
        // back on from its slot.
        writeNotifier_->setEnabled(false);
        emit writable();
    });
}

int IcmpSocket::sendEcho(const QHostAddress &to, quint16 sequence, quint64 token)
{
    if (fd_ < 0)
        return EBADF;
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length = 0;
    if (ipv6_) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        const Q_IPV6ADDR raw = to.toIPv6Address();
        std::memcpy(&sin6->sin6_addr, &raw, sizeof raw);
        bool numeric = false;
        const uint scope = to.scopeId().toUInt(&numeric);
        sin6->sin6_scope_id = numeric ? scope : 0;
        length = sizeof(sockaddr_in6);
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(to.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    // A datagram socket puts its own identifier in the header and filters replies by it.
    const QByteArray packet = QIcmpPacket::echoRequest(ipv6_, identifier_, sequence, token);
    const ssize_t sent = ::sendto(fd_, packet.constData(), size_t(packet.size()), 0,
                                  reinterpret_cast<const sockaddr *>(&storage), length);
    // Both names for a full socket become EAGAIN, so callers test a single value.
    if (sent < 0)
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    return sent == packet.size() ? 0 : EMSGSIZE;
}

void IcmpSocket::setWatchWritable(bool on)
{
    if (writeNotifier_)
        writeNotifier_->setEnabled(on);
}

void IcmpSocket::drain()
{
    if (fd_ < 0)
        return;
    // Only datagram sockets enable the error queue; a raw socket gets its ICMP errors as ordinary
    // packets in readData.
    if (kind_ == DatagramSocket)
        readErrorQueue();
    readData();
}

void IcmpSocket::readData()
{
    char buffer[kMaxPacket];
    for (;;) {
        sockaddr_storage from;
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN ends the batch; a pending socket error (reported once) is not ours to
            // keep: the error queue carries the details.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (kind_ == DatagramSocket)
                readErrorQueue();
            return;
        }
        // Only a raw IPv4 socket delivers the IP header in front of the ICMP message.
        const QIcmpPacket::Message message =
            QIcmpPacket::parse(buffer, int(n), ipv6_, !ipv6_ && kind_ == RawSocket);
        if (message.kind == QIcmpPacket::Message::Unrelated)
            continue;
        // On a raw socket every process's replies arrive; ours carry our identifier.
        if (kind_ == RawSocket && message.identifier != identifier_)
            continue;
        emit messageReceived(message, addressOf(from));
    }
}

// Empties the error queue. An entry holds our own request in the data buffer and the details of
// the error in a control message, which supplies the ICMP type and the address of the host that
// reported it.
void IcmpSocket::readErrorQueue()
{
    char buffer[kMaxPacket];
    char control[512];
    for (;;) {
        sockaddr_storage target;
        iovec iov{buffer, sizeof buffer};
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_name = &target;
        msg.msg_namelen = sizeof target;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6)
                continue;
            if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
                continue;
            sock_extended_err ee;
            // control is a plain char array with no alignment promise, so the struct is copied out
            // instead of being read in place.
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            // Errors raised by the local host itself have another origin and carry no ICMP type,
            // so they are skipped.
            if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6)
                continue;
            const QIcmpPacket::Message message = QIcmpPacket::parseQueuedError(buffer, int(n), ipv6_, ee.ee_type);
            if (message.kind == QIcmpPacket::Message::Unrelated)
                continue;
            QHostAddress offender;
            const size_t offset = CMSG_LEN(sizeof(sock_extended_err));
            // The reporting host's address follows the error struct. When the entry is too short
            // to hold one, the signal carries a null address.
            if (c->cmsg_len >= offset + sizeof(sockaddr_in)) {
                sockaddr_storage storage;
                std::memset(&storage, 0, sizeof storage);
                std::memcpy(&storage, reinterpret_cast<const char *>(c) + offset,
                            qMin(sizeof storage, size_t(c->cmsg_len - offset)));
                offender = addressOf(storage);
            }
            emit messageReceived(message, offender);
        }
    }
}
