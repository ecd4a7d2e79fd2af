#pragma once

#include "qicmp_global.h"
#include "qicmppingreply.h"

#include <QHostAddress>
#include <QObject>
#include <QScopedPointer>
#include <QString>

class QIcmpPingPrivate;

// Asynchronous ICMP echo requests ("pings") to IPv4 and IPv6 addresses.
//
// Every sendAsync() ends with exactly one requestCompleted(), always delivered later through
// the event loop, never from inside sendAsync() itself: with the reply, with a time-out
// (reply status TimedOut), with an ICMP error (a non-zero reply status), with a system error
// and no reply when the request could not be sent, or as cancelled after cancelAllAsync().
// Nothing blocks: the sockets are watched by socket notifiers of the object's thread.
//
// On Linux the pings go out on an unprivileged ICMP datagram socket where
// net.ipv4.ping_group_range admits the process's group, else on a raw socket (root or
// CAP_NET_RAW). When neither can be opened a warning says why and every request fails with
// the system error.
class QICMP_EXPORT QIcmpPing : public QObject
{
    Q_OBJECT

public:
    enum SocketKind { AnySocket, DatagramSocket, RawSocket };
    Q_ENUM(SocketKind)

    explicit QIcmpPing(QObject *parent = nullptr);
    ~QIcmpPing() override;

    // Which kind of socket to use; takes effect for sockets not opened yet (they open with
    // the first request of their address family). AnySocket by default.
    void setSocketKind(SocketKind kind);
    // The kind of the socket the family uses now; AnySocket when none is open.
    SocketKind openSocketKind(QAbstractSocket::NetworkLayerProtocol family) const;

    // Sends one echo request. False when it could not even be queued (an address that is
    // no IPv4 or IPv6 address, or no socket): its completion then carries the error.
    bool sendAsync(const QHostAddress &address, int timeoutMs);
    // Ends every outstanding request; each completes with isCancelled() true.
    void cancelAllAsync();
    // Requests sent and not yet completed.
    int pendingCount() const;

signals:
    void requestCompleted(QIcmpPingCompletedArgs args);

private:
    Q_DECLARE_PRIVATE(QIcmpPing)
    QScopedPointer<QIcmpPingPrivate> d_ptr;
};
