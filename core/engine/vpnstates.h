/*
 * Declares the states of the VPN engine's state machine: each derives from AbstractVpnState and
 * puts its work in an entry hook, with an exit hook where leaving needs work too. Transitions are
 * not declared here, so a class tells what happens on entering or leaving a state, not which state
 * follows. The two connection states share the start of an attempt through a common base. Several
 * classes are named after the states OpenVPN reports on its management interface, such as WAIT,
 * AUTH, GET_CONFIG and ASSIGN_IP. Flags held in a state object outlast a single visit to the
 * state.
 */
#pragma once

#include "engine/vpnstatemachine.h"

class QProcess;

namespace QVelto {
namespace VeltoVpnStateMachine {

// The network scan at start-up (an active engine without a stored account).
class VNetScanningState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;
};

// Idle: no OpenVPN, the web-service queue direct, the server model measuring.
class VSleepState : public AbstractVpnState
{
    Q_OBJECT
public:
    // The flag is fixed when the state is built. It stands before parent here, whereas the states
    // with a reconnecting flag take theirs last.
    VSleepState(VeltoVpn *engine, bool active, QState *parent);

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;

private:
    bool active_;
    // True from construction, so the first entry into this object can be told from later ones; a
    // local variable in the entry hook could not carry that.
    bool firstEntry_ = true;
};

class VAbortingState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;
};

// What both connection states do when an attempt begins.
class VConnectionStateBase : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    // Not virtual, and no hook is overridden in this base: a derived state has to call it from its
    // own onVpnStateEntry, or the shared start of an attempt does not take place.
    void beginAttempt();
};

// An attempt straight to the server.
class VRawConnectionState : public VConnectionStateBase
{
    Q_OBJECT
public:
    using VConnectionStateBase::VConnectionStateBase;

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;
};

// An attempt through a local SSH or Murk tunnel.
class VTunnelConnectionState : public VConnectionStateBase
{
    Q_OBJECT
public:
    using VConnectionStateBase::VConnectionStateBase;

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;
};

class VReceivingVpnAuthData : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;
};

// Overrides entry alone, so leaving this state does no more than AbstractVpnState does on exit.
// The same holds for the other states without an exit hook.
class VEstablishingTunnelState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VTunnelConnectionErrorState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

// Waits before the next server is tried, after OpenVPN's run has ended; repairs the
// network driver once when OpenVPN ended because of it.
class VSwitchingServerState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

    bool driverRepairDone() const { return driverRepairDone_; }

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;

protected slots:
    // Takes no arguments, so an exit code carried by the signal connected to it does not arrive
    // here.
    void onTapmendFinished();

private:
    void startDriverRepair();

    // A member, so the value survives leaving and re-entering the state; that is what can hold the
    // repair to one run however many servers are tried. A new state object starts with false
    // again.
    bool driverRepairDone_ = false;
};

class VStartingOpenVpnState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;
};

class VStartingOpenVpnErrorState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VPausingNetworkState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;
};

class VOpenVpnFatalExitingState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VOpenVpnConnectionFailedState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VOpenVpnWaitState : public AbstractVpnState
{
    Q_OBJECT
public:
    // One class can serve as two states, one for the first connection and one for a reconnect, and
    // the entry hook tells them apart by this flag.
    VOpenVpnWaitState(VeltoVpn *engine, QState *parent, bool reconnecting);

protected:
    void onVpnStateEntry() override;

private:
    bool reconnecting_;
};

class VOpenVpnTcpConnectState : public AbstractVpnState
{
    Q_OBJECT
public:
    // The flag has the same role as in VOpenVpnWaitState, since OpenVPN can pass through its TCP
    // connect at the first connection and again on a reconnect.
    VOpenVpnTcpConnectState(VeltoVpn *engine, QState *parent, bool reconnecting);

protected:
    void onVpnStateEntry() override;

private:
    bool reconnecting_;
};

class VOpenVpnAuthState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VOpenVpnGetConfigState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VOpenVpnAssignIpState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VOpenVpnAddRoutesState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VOpenVpnConnectedState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VOpenVpnExitingState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VOpenVpnReconnectingState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

class VTunnelReconnectingState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
};

// Unlike VTunnelReconnectingState this one also has an exit hook, so what entry begins can be
// ended whichever transition leaves the state.
class VTunnelReconnectingTimeOutState : public AbstractVpnState
{
    Q_OBJECT
public:
    using AbstractVpnState::AbstractVpnState;

protected:
    void onVpnStateEntry() override;
    void onVpnStateExit() override;
};

} // namespace VeltoVpnStateMachine
} // namespace QVelto
