#pragma once

#include "qvelto_global.h"
#include "common/veltotypes.h"
#include "engine/veltoopenvpnmi.h"

#include <QObject>

namespace QVelto {

// What the account manager needs of the VPN engine: its state, the state of OpenVPN as the
// management interface reports it, a way to start a connection, and a signal after every
// change of state or status text. The OpenVPN engine implements it; tests use a stand-in.
class QVELTO_EXPORT AbstractVpnEngine : public QObject
{
    Q_OBJECT
public:
    explicit AbstractVpnEngine(QObject *parent = nullptr)
        : QObject(parent)
    {
    }
    ~AbstractVpnEngine() override = default;

    virtual VeltoTypes::VeltoConnectionState state() const = 0;
    virtual VeltoOpenVpnMi::OpenVpnState openVpnState() const = 0;

public slots:
    // Leaves the sleeping state for a connection; in any other state nothing happens.
    virtual void startVpnConnection() = 0;

signals:
    void stateUpdated();
};

} // namespace QVelto
