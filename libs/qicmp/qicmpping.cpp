/*
 * Sends echo requests without blocking and reports their outcome through requestCompleted.
 * sendAsync registers a request under a free 16-bit sequence number and queues it, and pump sends
 * the queue in batches; a reply, an ICMP error, a send failure, the deadline or a cancel then ends
 * the request. outstanding, unsent and deadlines describe the same requests and must be kept in
 * step. Results pass through complete and deliver, so the signal comes from the event loop and
 * never from inside sendAsync or cancelAllAsync.
 */
#include "qicmpping.h"
#include "icmpsocket.h"

#include <QElapsedTimer>
#include <QMap>
#include <QMultiMap>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <cerrno>
#include <limits>

namespace {

// Requests sent per pass of the event loop before the replies that came back meanwhile are
// read, so that a large round does not overrun the socket's receive buffer.
constexpr int kSendBatch = 64;

struct Request {
    QHostAddress given;     // as the caller named it; reported back as the target
    QHostAddress target;    // where the echo goes (an IPv4-mapped address as IPv4)
    bool ipv6 = false;
    bool sent = false;
    qint64 deadlineMs = 0;
    QElapsedTimer sentAt;
};

} // namespace

class QIcmpPingPrivate
{
public:
    explicit QIcmpPingPrivate(QIcmpPing *q);

    IcmpSocket *socketFor(bool ipv6, int *error);
    void complete(const QIcmpPingCompletedArgs &args);
    void deliver();
    void schedulePump();
    void pump();
    void onMessage(bool ipv6, const QIcmpPacket::Message &message, const QHostAddress &from);
    void finish(quint16 sequence);
    void armTimer();
    void expire();

    QIcmpPing *q;
    QIcmpPing::SocketKind kind = QIcmpPing::AnySocket;
    IcmpSocket *sockets[2] = {nullptr, nullptr};
    bool warned[2] = {false, false};
    // Random, and the same for all requests of this object; the sequence number tells them apart.
    quint64 token = 0;
    quint16 nextSequence = 0;
    QMap<quint16, Request> outstanding;
    QList<quint16> unsent;
    // Keyed by the time on clock in milliseconds; several requests may share one key.
    QMultiMap<qint64, quint16> deadlines;
    QTimer *timer = nullptr;
    QElapsedTimer clock;
    QList<QIcmpPingCompletedArgs> ready;
    bool deliveryPosted = false;
    bool pumpPosted = false;
    bool waitingWritable = false;
};

QIcmpPingPrivate::QIcmpPingPrivate(QIcmpPing *q)
    : q(q)
    , token(QRandomGenerator::global()->generate64())
    , nextSequence(quint16(QRandomGenerator::global()->bounded(0x10000)))
{
    clock.start();
    timer = new QTimer(q);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, q, [this] { expire(); });
}

IcmpSocket *QIcmpPingPrivate::socketFor(bool ipv6, int *error)
{
    // A reference to the array slot, so a new socket is stored there. One that fails to open stays
    // in the slot, and the next call tries to open it again.
    IcmpSocket *&socket = sockets[ipv6 ? 1 : 0];
    if (!socket) {
        socket = new IcmpSocket(ipv6, q);
        QObject::connect(socket, &IcmpSocket::messageReceived, q,
                         [this, ipv6](const QIcmpPacket::Message &message, const QHostAddress &from) {
                             onMessage(ipv6, message, from);
                         });
        QObject::connect(socket, &IcmpSocket::writable, q, [this] {
            waitingWritable = false;
            pump();
        });
    }
    if (socket->isOpen()) {
        *error = 0;
        return socket;
    }
    const IcmpSocket::Preference preference = kind == QIcmpPing::DatagramSocket ? IcmpSocket::DatagramOnly
                                              : kind == QIcmpPing::RawSocket    ? IcmpSocket::RawOnly
                                                                                : IcmpSocket::AnyKind;
    *error = socket->open(preference);
    if (*error == 0)
        return socket;
    // Warns once per family; without the flag a socket that cannot be opened would log for each
    // request.
    if (!warned[ipv6 ? 1 : 0]) {
        warned[ipv6 ? 1 : 0] = true;
        qWarning().noquote() << "QIcmpPing:" << socket->errorString();
    }
    return nullptr;
}

void QIcmpPingPrivate::complete(const QIcmpPingCompletedArgs &args)
{
    ready.append(args);
    // One posted call delivers everything that has gathered by the time it runs.
    if (deliveryPosted)
        return;
    deliveryPosted = true;
    QMetaObject::invokeMethod(q, [this] { deliver(); }, Qt::QueuedConnection);
}

void QIcmpPingPrivate::deliver()
{
    // Cleared before the loop, so that a completion added by a slot posts a delivery of its own.
    deliveryPosted = false;
    // The batch is local because slots may start or cancel requests, which appends to ready during
    // the loop.
    const QList<QIcmpPingCompletedArgs> batch = std::move(ready);
    ready.clear();
    QPointer<QIcmpPing> guard(q);
    for (const QIcmpPingCompletedArgs &args : batch) {
        emit q->requestCompleted(args);
        // A receiver may delete the object from its slot.
        if (!guard)
            return;
    }
}

void QIcmpPingPrivate::schedulePump()
{
    // While a socket is full, its writable signal restarts the pump, so no call needs to be
    // posted.
    if (pumpPosted || waitingWritable)
        return;
    pumpPosted = true;
    QMetaObject::invokeMethod(q, [this] {
        pumpPosted = false;
        pump();
    }, Qt::QueuedConnection);
}

void QIcmpPingPrivate::pump()
{
    int sentNow = 0;
    // A pass stops at 64 sent requests and posts another if some are left: 150 requests go out as
    // 64, 64 and 22.
    while (!unsent.isEmpty() && sentNow < kSendBatch) {
        const quint16 sequence = unsent.first();
        auto it = outstanding.find(sequence);
        if (it == outstanding.end()) {
            unsent.removeFirst();
            continue;
        }
        int error = 0;
        IcmpSocket *socket = socketFor(it->ipv6, &error);
        if (socket)
            error = socket->sendEcho(it->target, sequence, token);
        // The sequence stays at the head of unsent and is tried again once the socket is writable.
        if (socket && (error == EAGAIN || error == ENOBUFS)) {
            waitingWritable = true;
            socket->setWatchWritable(true);
            return;
        }
        unsent.removeFirst();
        if (error != 0) {
            // Copied first, because finish erases the entry that the iterator points to.
            const QHostAddress given = it->given;
            finish(sequence);
            complete(QIcmpPingCompletedArgs::failed(given, error));
            continue;
        }
        it->sent = true;
        it->sentAt.start();
        ++sentNow;
    }
    // Take what came back already before sending more.
    for (IcmpSocket *socket : sockets) {
        if (socket && socket->isOpen())
            socket->drain();
    }
    if (!unsent.isEmpty())
        schedulePump();
}

void QIcmpPingPrivate::onMessage(bool ipv6, const QIcmpPacket::Message &message, const QHostAddress &from)
{
    // A second reply to the same request finds no entry and is dropped.
    auto it = outstanding.find(message.sequence);
    if (it == outstanding.end() || !it->sent || it->ipv6 != ipv6)
        return;
    // Our echo replies carry our token; an ICMP error may quote too little to hold it.
    if (message.hasToken ? message.token != token : message.kind == QIcmpPacket::Message::EchoReply)
        return;
    const int status = message.kind == QIcmpPacket::Message::EchoReply ? int(QIcmpPingReply::Success) : message.status;
    // Whole milliseconds, rounded down: 1.9 ms is reported as 1.
    const quint64 roundtrip = quint64(it->sentAt.nsecsElapsed() / 1000000);
    const QHostAddress given = it->given;
    finish(message.sequence);
    complete(QIcmpPingCompletedArgs::replied(given, QIcmpPingReply(status, from, roundtrip)));
}

void QIcmpPingPrivate::finish(quint16 sequence)
{
    auto it = outstanding.find(sequence);
    if (it == outstanding.end())
        return;
    // Takes out this pair only, not others due in the same millisecond, and runs before the erase
    // because it reads the entry.
    deadlines.remove(it->deadlineMs, sequence);
    outstanding.erase(it);
    armTimer();
}

void QIcmpPingPrivate::armTimer()
{
    if (deadlines.isEmpty()) {
        timer->stop();
        return;
    }
    const qint64 wait = qMax<qint64>(0, deadlines.firstKey() - clock.elapsed());
    // A timer that fires sooner is left running. If it is due in 50 ms and the nearest deadline is
    // 200 ms away, expire finds nothing due and arms it again.
    if (!timer->isActive() || timer->remainingTime() > wait)
        timer->start(int(qMin<qint64>(wait, std::numeric_limits<int>::max())));
}

void QIcmpPingPrivate::expire()
{
    const qint64 now = clock.elapsed();
    // The due numbers are gathered first, since finish changes deadlines and would invalidate the
    // iterator.
    QList<quint16> due;
    for (auto it = deadlines.cbegin(); it != deadlines.cend() && it.key() <= now; ++it)
        due.append(it.value());
    for (quint16 sequence : due) {
        auto it = outstanding.find(sequence);
        if (it == outstanding.end())
            continue;
        const QHostAddress given = it->given;
        // The deadline counts from sendAsync, so a request can expire while still queued; it then
        // reports 0 ms.
        const quint64 waited = it->sent ? quint64(it->sentAt.nsecsElapsed() / 1000000) : 0;
        unsent.removeOne(sequence);
        finish(sequence);
        complete(QIcmpPingCompletedArgs::replied(given, QIcmpPingReply(QIcmpPingReply::TimedOut, QHostAddress(), waited)));
    }
    armTimer();
}

QIcmpPing::QIcmpPing(QObject *parent)
    : QObject(parent)
    , d_ptr(new QIcmpPingPrivate(this))
{
    // Completions may cross threads through queued connections.
    static const int metaTypeId = qRegisterMetaType<QIcmpPingCompletedArgs>("QIcmpPingCompletedArgs");
    Q_UNUSED(metaTypeId)
}

QIcmpPing::~QIcmpPing() = default;

void QIcmpPing::setSocketKind(SocketKind kind)
{
    Q_D(QIcmpPing);
    // Affects sockets opened later; socketFor keeps one that is already open.
    d->kind = kind;
}

QIcmpPing::SocketKind QIcmpPing::openSocketKind(QAbstractSocket::NetworkLayerProtocol family) const
{
    Q_D(const QIcmpPing);
    const IcmpSocket *socket = d->sockets[family == QAbstractSocket::IPv6Protocol ? 1 : 0];
    // AnySocket here means that no socket of the family is open.
    if (!socket || !socket->isOpen())
        return AnySocket;
    return socket->kind() == IcmpSocket::RawSocket ? RawSocket : DatagramSocket;
}

bool QIcmpPing::sendAsync(const QHostAddress &address, int timeoutMs)
{
    Q_D(QIcmpPing);
    Request request;
    request.given = address;
    request.target = address;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (address.protocol() == QAbstractSocket::IPv6Protocol && mapped)
        request.target = QHostAddress(v4);
    const QAbstractSocket::NetworkLayerProtocol protocol = request.target.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol) {
        // A null address ends up here. A false return is still followed by a requestCompleted
        // signal, as on the failure paths below.
        d->complete(QIcmpPingCompletedArgs::failed(address, EDESTADDRREQ));
        return false;
    }
    request.ipv6 = protocol == QAbstractSocket::IPv6Protocol;
    int error = 0;
    if (!d->socketFor(request.ipv6, &error)) {
        d->complete(QIcmpPingCompletedArgs::failed(address, error));
        return false;
    }
    // With all 65536 numbers in use the search below would never end.
    if (d->outstanding.size() > 0xffff) {
        d->complete(QIcmpPingCompletedArgs::failed(address, EBUSY));
        return false;
    }
    while (d->outstanding.contains(d->nextSequence))
        ++d->nextSequence;
    const quint16 sequence = d->nextSequence++;
    // A zero or negative timeout counts as 1 ms.
    request.deadlineMs = d->clock.elapsed() + qMax(1, timeoutMs);
    d->outstanding.insert(sequence, request);
    d->deadlines.insert(request.deadlineMs, sequence);
    d->unsent.append(sequence);
    d->armTimer();
    d->schedulePump();
    return true;
}

void QIcmpPing::cancelAllAsync()
{
    Q_D(QIcmpPing);
    // Results already waiting in ready are untouched and still delivered.
    const QMap<quint16, Request> cancelled = std::move(d->outstanding);
    d->outstanding.clear();
    d->unsent.clear();
    d->deadlines.clear();
    d->timer->stop();
    for (const Request &request : cancelled)
        d->complete(QIcmpPingCompletedArgs::cancelled(request.given));
}

int QIcmpPing::pendingCount() const
{
    Q_D(const QIcmpPing);
    // Counts queued and sent requests, but not finished ones whose signal is still to come.
    return d->outstanding.size();
}
