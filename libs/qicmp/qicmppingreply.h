#pragma once

#include "qicmp_global.h"

#include <QHostAddress>
#include <QMetaType>
#include <QSharedPointer>

// The answer to one echo request: status 0 (Success) when the echo came back, otherwise
// the reason it did not.
class QICMP_EXPORT QIcmpPingReply
{
public:
    enum Status {
        Success = 0,
        TimedOut = 1,
        DestinationUnreachable = 2,
        TimeExceeded = 3,
        ParameterProblem = 4
    };

    QIcmpPingReply() = default;
    QIcmpPingReply(int status, const QHostAddress &from, quint64 roundtripTimeMs)
        : status_(status), from_(from), roundtripTime_(roundtripTimeMs) {}

    int status() const { return status_; }
    // The address that answered: the target on success, a router for an ICMP error.
    QHostAddress address() const { return from_; }
    // Milliseconds from sending to the answer.
    quint64 roundtripTime() const { return roundtripTime_; }

private:
    int status_ = TimedOut;
    QHostAddress from_;
    quint64 roundtripTime_ = 0;
};

// The outcome of one sendAsync() request. Exactly one is delivered per request:
// - the echo came back: reply() with status Success;
// - no echo within the time-out, or an ICMP error: reply() with a non-zero status;
// - the request could not be sent: error() is the system error number, reply() is null;
// - cancelled by cancelAllAsync(): isCancelled() is true, reply() is null.
class QICMP_EXPORT QIcmpPingCompletedArgs
{
public:
    QIcmpPingCompletedArgs() = default;

    static QIcmpPingCompletedArgs replied(const QHostAddress &target, const QIcmpPingReply &reply);
    static QIcmpPingCompletedArgs failed(const QHostAddress &target, int systemError);
    static QIcmpPingCompletedArgs cancelled(const QHostAddress &target);

    QHostAddress targetAddress() const { return target_; }
    bool isCancelled() const { return cancelled_; }
    int error() const { return error_; }
    QSharedPointer<const QIcmpPingReply> reply() const { return reply_; }

private:
    QHostAddress target_;
    bool cancelled_ = false;
    int error_ = 0;
    QSharedPointer<const QIcmpPingReply> reply_;
};

Q_DECLARE_METATYPE(QIcmpPingCompletedArgs)
