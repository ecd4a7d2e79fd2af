/*
 * Holds the parts the engine's states and transitions are built from. A state's entry and exit run
 * QState's handling and then the state's own hook, which works on the engine through the helpers
 * here. The guarded transitions first let Qt match the signal and then check the engine or
 * OpenVPN. A fatal error travels as an event: postFatalError() has the engine send it, and
 * VFatalErrorConnectionTransition picks it up and records the text.
 */
#include "engine/vpnstatemachine.h"

#include "engine/abstracttunnelmanager.h"
#include "engine/veltoopenvpnmi.h"
#include "engine/veltovpn.h"

namespace QVelto {
namespace VeltoVpnStateMachine {

namespace {

// The engine's property of that name, compared with the expected value.
bool enginePropertyIs(const VeltoVpn *engine, const QString &name, const QVariant &value)
{
    // QObject::property() returns an invalid QVariant for a name the engine does not have, so a
    // misspelt name makes the guard fail.
    const QVariant actual = engine->property(name.toLatin1().constData());
    return actual.isValid() && actual == value;
}

} // namespace

AbstractVpnState::AbstractVpnState(VeltoVpn *engine, QState *parent)
    : QState(parent)
    , engine_(engine)
{
}

void AbstractVpnState::onEntry(QEvent *event)
{
    QState::onEntry(event);
    onVpnStateEntry();
}

void AbstractVpnState::onExit(QEvent *event)
{
    QState::onExit(event);
    onVpnStateExit();
}

void AbstractVpnState::setStatus(const QString &text, bool announce)
{
    // The text is stored before the signal, so a listener that asks for it at once gets the new
    // one.
    engine_->statusString_ = text;
    if (announce)
        emit engine_->stateUpdated();
}

void AbstractVpnState::postFatalError(const QString &text)
{
    engine_->sendFatalErrorEvent(text);
}

QString AbstractVpnState::tunnelName() const
{
    // Empty until a tunnel manager has been chosen.
    return engine_->activeTunnelManager_ ? engine_->activeTunnelManager_->tunnelTypeName() : QString();
}

bool AbstractVpnState::viaTunnel() const
{
    return engine_->currentConfig_.transport() != VeltoOpenVpnConfig::NoTransport;
}

VSignalCheckPropertyTransition::VSignalCheckPropertyTransition(const QObject *sender, const char *signal,
                                                               VeltoVpn *engine, const QString &propertyName,
                                                               const QVariant &value)
    : QSignalTransition(sender, signal)
    , engine_(engine)
    , propertyName_(propertyName)
    , value_(value)
{
}

bool VSignalCheckPropertyTransition::eventTest(QEvent *event)
{
    return QSignalTransition::eventTest(event) && enginePropertyIs(engine_, propertyName_, value_);
}

VOpenVpnMiCheckStateTransition::VOpenVpnMiCheckStateTransition(VeltoOpenVpnMi *mi, int expectedState,
                                                               VeltoVpn *engine, const QString &propertyName,
                                                               const QVariant &value)
    : QSignalTransition(mi, SIGNAL(stateChanged()))
    , mi_(mi)
    , expectedState_(expectedState)
    , engine_(engine)
    , propertyName_(propertyName)
    , value_(value)
{
}

bool VOpenVpnMiCheckStateTransition::eventTest(QEvent *event)
{
    if (!QSignalTransition::eventTest(event))
        return false;
    // Without an engine the property guard is left out and OpenVPN's state alone decides.
    if (engine_ && !enginePropertyIs(engine_, propertyName_, value_))
        return false;
    return int(mi_->state()) == expectedState_;
}

VFatalErrorConnectionTransition::VFatalErrorConnectionTransition(VeltoVpn *engine)
    : engine_(engine)
{
}

bool VFatalErrorConnectionTransition::eventTest(QEvent *event)
{
    if (!event || event->type() != VFatalErrorConnectionEvent::EventType)
        return false;
    // The text is recorded during the test itself. If "Server Data Broken" is followed by
    // "Connection Failed", the first stays until errorString_ is cleared.
    if (engine_->errorString_.isEmpty())
        engine_->errorString_ = static_cast<VFatalErrorConnectionEvent *>(event)->text();
    return true;
}

} // namespace VeltoVpnStateMachine
} // namespace QVelto
