#pragma once

#include "icmpechopacket.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

class QSocketNotifier;

// One non-blocking ICMP socket of one address family, watched by socket notifiers. It is an
// unprivileged datagram ("ping") socket where net.ipv4.ping_group_range admits the process's
// group, else a raw socket (root or CAP_NET_RAW). It sends echo requests and reports every
// echo reply and ICMP error that concerns this socket's requests.
class IcmpSocket : public QObject
{
    Q_OBJECT

public:
    enum Kind { NoSocket, DatagramSocket, RawSocket };
    // Which kinds open() may try, in the order datagram, raw.
    enum Preference { AnyKind, DatagramOnly, RawOnly };

    IcmpSocket(bool ipv6, QObject *parent = nullptr);
    ~IcmpSocket() override;

    // 0 on success, else the system error of the last attempt (errorString() tells both).
    int open(Preference preference);
    bool isOpen() const { return fd_ >= 0; }
    Kind kind() const { return kind_; }
    bool isIpv6() const { return ipv6_; }
    QString errorString() const { return error_; }

    // 0 when the request went out; EAGAIN or ENOBUFS when it should be retried once the
    // socket is writable (see setWatchWritable); any other value is a failure.
    int sendEcho(const QHostAddress &to, quint16 sequence, quint64 token);
    void setWatchWritable(bool on);

    // Reads everything that is waiting now, reporting it through messageReceived().
    void drain();

signals:
    void messageReceived(const QIcmpPacket::Message &message, const QHostAddress &from);
    void writable();

private:
    int openKind(Kind kind);
    void configure();
    void readData();
    void readErrorQueue();

    bool ipv6_ = false;
    int fd_ = -1;
    Kind kind_ = NoSocket;
    quint16 identifier_ = 0;
    QString error_;
    QSocketNotifier *readNotifier_ = nullptr;
    QSocketNotifier *writeNotifier_ = nullptr;
};
