/*
 * Builds request outcomes: each factory fills in the target and the field for its own case,
 * leaving the others at their defaults.
 */
#include "qicmppingreply.h"

QIcmpPingCompletedArgs QIcmpPingCompletedArgs::replied(const QHostAddress &target, const QIcmpPingReply &reply)
{
    QIcmpPingCompletedArgs args;
    args.target_ = target;
    // The reply is copied, and copies of the outcome share it.
    args.reply_ = QSharedPointer<const QIcmpPingReply>::create(reply);
    return args;
}

QIcmpPingCompletedArgs QIcmpPingCompletedArgs::failed(const QHostAddress &target, int systemError)
{
    QIcmpPingCompletedArgs args;
    args.target_ = target;
    args.error_ = systemError;
    return args;
}

QIcmpPingCompletedArgs QIcmpPingCompletedArgs::cancelled(const QHostAddress &target)
{
    QIcmpPingCompletedArgs args;
    args.target_ = target;
    args.cancelled_ = true;
    return args;
}
