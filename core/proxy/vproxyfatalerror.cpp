/*
 * Turns a fatal-error event into the end of a connection attempt and leaves its text in the
 * engine.
 */
#include "proxy/vproxyfatalerror.h"

#include "proxy/veltoproxy.h"

namespace QVelto {
namespace VeltoProxyStateMachine {

VProxyFatalErrorConnectionTransition::VProxyFatalErrorConnectionTransition(VeltoProxy *engine, QState *sourceState)
    : QAbstractTransition(sourceState)
    , proxy_(engine)
{
}

bool VProxyFatalErrorConnectionTransition::eventTest(QEvent *event)
{
    if (!event || event->type() != VProxyFatalErrorConnectionEvent::EventType)
        return false;
    // Stored while the event is tested, before the transition runs, so a state entered afterwards
    // can already read it.
    if (proxy_->errorString_.isEmpty())
        proxy_->errorString_ = static_cast<VProxyFatalErrorConnectionEvent *>(event)->text();
    return true;
}

void VProxyFatalErrorConnectionTransition::onTransition(QEvent *)
{
}

} // namespace VeltoProxyStateMachine
} // namespace QVelto
