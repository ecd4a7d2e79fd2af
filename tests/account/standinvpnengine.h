#pragma once

#include "engine/abstractvpnengine.h"

// Plays the VPN engine for the account manager: the test sets the state (and OpenVPN's
// state) and the engine reports it as the real one does, through stateUpdated().
class StandInVpnEngine : public QVelto::AbstractVpnEngine
{
    Q_OBJECT
public:
    using AbstractVpnEngine::AbstractVpnEngine;

    VeltoTypes::VeltoConnectionState state() const override { return state_; }
    QVelto::VeltoOpenVpnMi::OpenVpnState openVpnState() const override { return openVpnState_; }

    void report(VeltoTypes::VeltoConnectionState state,
                QVelto::VeltoOpenVpnMi::OpenVpnState openVpnState = QVelto::VeltoOpenVpnMi::NotConnectedState)
    {
        state_ = state;
        openVpnState_ = openVpnState;
        emit stateUpdated();
    }
    void setStateQuietly(VeltoTypes::VeltoConnectionState state) { state_ = state; }

    int startCalls() const { return startCalls_; }

public slots:
    void startVpnConnection() override
    {
        ++startCalls_;
        emit startRequested();
    }

signals:
    void startRequested();

private:
    VeltoTypes::VeltoConnectionState state_ = VeltoTypes::DisconnectedConnectionState;
    QVelto::VeltoOpenVpnMi::OpenVpnState openVpnState_ = QVelto::VeltoOpenVpnMi::NotConnectedState;
    int startCalls_ = 0;
};
