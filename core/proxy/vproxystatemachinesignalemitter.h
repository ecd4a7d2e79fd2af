#pragma once

#include <QObject>

namespace QVelto {
namespace VeltoProxyStateMachine {

// The triggers of the proxy engine's state machine; they carry nothing.
class VProxyStateMachineSignalEmitter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void connectCalled();
    void disconnectCalled();
    void abortCalled();
    void needSwitchServer();
    void shadowSocksProfileReady();
    void shadowSocksConnectionEstablished();
    void shadowSocksConnectionReady();
    // The anchor scan had already ended when the scanning state was entered.
    void scanningAlreadyFinished();
};

} // namespace VeltoProxyStateMachine
} // namespace QVelto
