#pragma once

#include "qvelto_global.h"
#include "common/veltotypes.h"
#include "engine/abstractvpnengine.h"
#include "engine/veltoopenvpnmi.h"
#include "settings/veltoopenvpnconfig.h"
#include "veltobuildconfig.h"

#include <QMap>
#include <QPersistentModelIndex>
#include <QString>
#include <QStringList>

class QState;
class QStateMachine;
class QTimer;

namespace QVelto {

class AbstractTunnelManager;
class AuthManager;
class ServerListDb;
class ServerListModel;
class VpnIpDetector;
class VpnSrvController;
class WebServiceManager;

namespace VeltoVpnStateMachine {
class VStateMachineSignalEmitter;
class VFatalErrorConnectionTransition;
class AbstractVpnState;
class VNetScanningState;
class VSleepState;
class VAbortingState;
class VConnectionStateBase;
class VRawConnectionState;
class VTunnelConnectionState;
class VReceivingVpnAuthData;
class VEstablishingTunnelState;
class VTunnelConnectionErrorState;
class VSwitchingServerState;
class VStartingOpenVpnState;
class VStartingOpenVpnErrorState;
class VPausingNetworkState;
class VOpenVpnFatalExitingState;
class VOpenVpnConnectionFailedState;
class VOpenVpnWaitState;
class VOpenVpnTcpConnectState;
class VOpenVpnAuthState;
class VOpenVpnGetConfigState;
class VOpenVpnAssignIpState;
class VOpenVpnAddRoutesState;
class VOpenVpnConnectedState;
class VOpenVpnExitingState;
class VOpenVpnReconnectingState;
class VTunnelReconnectingState;
class VTunnelReconnectingTimeOutState;
} // namespace VeltoVpnStateMachine

// The OpenVPN connection engine. OpenVPN is started by the VPN system service, straight to
// a server or through a local SSH or Murk tunnel; the engine follows it through the
// management interface to the connected state, switches servers when one fails and goes
// back to sleep when OpenVPN ends. The work is done by the states of its state machine,
// which are its friends and act on the members below.
class QVELTO_EXPORT VeltoVpn : public AbstractVpnEngine
{
    Q_OBJECT
    Q_PROPERTY(bool autoServerSelectionEnabled READ autoServerSelectionEnabled)
    Q_PROPERTY(bool connectionViaTransportEnabled READ connectionViaTransportEnabled)

public:
    // Keys of the tunnel managers.
    enum TunnelKey { SshTunnelKey = 1, MurkTunnelKey = 2 };

    static constexpr int StartWatchdogMs = 15000;
    static constexpr int SwitchDelayMs = 4000;
    static constexpr int AbortDelayMs = 2000;
    static constexpr int TunnelRetryDelayMs = 2000;
    static constexpr int ReconnectDelayMs = 20;

    VeltoVpn(WebServiceManager *webServiceManager, AuthManager *authManager, ServerListDb *serverListDb,
             ServerListModel *serverListModel, VpnSrvController *srvController, bool active,
             QObject *parent = nullptr);
    ~VeltoVpn() override;

    void reconfigureKillSwitch();

    VeltoTypes::VeltoConnectionState state() const override;
    QString statusString() const { return statusString_; }
    QString internetIp() const;
    QString vpnInternetIp() const { return vpnInternetIp_; }
    bool authenticatedConnection() const { return authenticatedConnection_; }
    VeltoOpenVpnMi::OpenVpnState openVpnState() const override;
    QString openVpnTunnelIp() const;
    QString tunnelIp() const;

    WebServiceManager *webServiceManager() const { return webServiceManager_; }
    AuthManager *authManager() const { return authManager_; }
    ServerListModel *serverListModel() const { return serverListModel_; }

    bool autoServerSelectionEnabled() const;
    bool connectionViaTransportEnabled() const;

#if VELTO_WEB_TEST_HOOKS
    // Tests play OpenVPN on the management port, as a user of their own.
    VeltoOpenVpnMi *openVpnMiForTest() const { return openVpnMi_; }
#endif

public slots:
    void startVpnConnection() override;
    void abortVpnConnection();
    void stopVpnConnetion();
    void restartVpnConnetion();

signals:
    void vpnInternetIpUpdated();

private slots:
    void ipEchoReplyFinihsed();

private:
    friend class VeltoVpnStateMachine::VFatalErrorConnectionTransition;
    friend class VeltoVpnStateMachine::AbstractVpnState;
    friend class VeltoVpnStateMachine::VNetScanningState;
    friend class VeltoVpnStateMachine::VSleepState;
    friend class VeltoVpnStateMachine::VAbortingState;
    friend class VeltoVpnStateMachine::VConnectionStateBase;
    friend class VeltoVpnStateMachine::VRawConnectionState;
    friend class VeltoVpnStateMachine::VTunnelConnectionState;
    friend class VeltoVpnStateMachine::VReceivingVpnAuthData;
    friend class VeltoVpnStateMachine::VEstablishingTunnelState;
    friend class VeltoVpnStateMachine::VTunnelConnectionErrorState;
    friend class VeltoVpnStateMachine::VSwitchingServerState;
    friend class VeltoVpnStateMachine::VStartingOpenVpnState;
    friend class VeltoVpnStateMachine::VStartingOpenVpnErrorState;
    friend class VeltoVpnStateMachine::VPausingNetworkState;
    friend class VeltoVpnStateMachine::VOpenVpnFatalExitingState;
    friend class VeltoVpnStateMachine::VOpenVpnConnectionFailedState;
    friend class VeltoVpnStateMachine::VOpenVpnWaitState;
    friend class VeltoVpnStateMachine::VOpenVpnTcpConnectState;
    friend class VeltoVpnStateMachine::VOpenVpnAuthState;
    friend class VeltoVpnStateMachine::VOpenVpnGetConfigState;
    friend class VeltoVpnStateMachine::VOpenVpnAssignIpState;
    friend class VeltoVpnStateMachine::VOpenVpnAddRoutesState;
    friend class VeltoVpnStateMachine::VOpenVpnConnectedState;
    friend class VeltoVpnStateMachine::VOpenVpnExitingState;
    friend class VeltoVpnStateMachine::VOpenVpnReconnectingState;
    friend class VeltoVpnStateMachine::VTunnelReconnectingState;
    friend class VeltoVpnStateMachine::VTunnelReconnectingTimeOutState;

    bool chooseServer();
    VeltoOpenVpnConfig openVpnConfigFromSettings() const;
    QString writeKeyToFs(const QString &name, const QString &data);
    QString writeCaToFs(const QString &name, const QString &data);
    void sendFatalErrorEvent(const QString &text);
    void receiveVpnInternetIp();

    void setUpStateMachine(bool active);
    void setUpOpenVpnConnectionState();
    void setUpOpenVpnViaTunnelConnectionState();

    // The current server as a column 0 index of the model, found again by its domain when
    // the model has been re-read since it was chosen; invalid when it is gone.
    QModelIndex currentServer() const;
    void setCurrentServer(const QModelIndex &index);
    QString currentServerDomain() const { return currentDomain_; }
    // The current server's addresses that are safe to hand to OpenVPN and the tunnels.
    QStringList currentServerAddresses() const;

    QMap<int, AbstractTunnelManager *> tunnelManagers_;
    AuthManager *authManager_ = nullptr;
    AbstractTunnelManager *activeTunnelManager_ = nullptr;
    QString statusString_;
    QString errorString_;
    QString internetIp_;
    QString vpnInternetIp_;
    VeltoVpnStateMachine::VStateMachineSignalEmitter *signalEmitter_ = nullptr;
    WebServiceManager *webServiceManager_ = nullptr;
    ServerListDb *serverListDb_ = nullptr;
    ServerListModel *serverListModel_ = nullptr;
    VpnSrvController *srvController_ = nullptr;
    VeltoOpenVpnMi *openVpnMi_ = nullptr;
    QTimer *startWatchdog_ = nullptr;
    QTimer *switchDelay_ = nullptr;
    QTimer *abortDelay_ = nullptr;
    QTimer *tunnelRetryDelay_ = nullptr;
    VeltoOpenVpnConfig currentConfig_;
    QPersistentModelIndex currentServer_;
    QString currentDomain_;
    QStringList triedServers_;
    QStateMachine *stateMachine_ = nullptr;
    QState *netScanningState_ = nullptr;
    QState *sleepState_ = nullptr;
    QState *abortingState_ = nullptr;
    QState *rawConnectionState_ = nullptr;
    QState *tunnelConnectionState_ = nullptr;
    QState *rawConnectedState_ = nullptr;
    QState *rawExitingState_ = nullptr;
    QState *tunnelConnectedState_ = nullptr;
    QState *tunnelExitingState_ = nullptr;
    bool authenticatedConnection_ = false;
    bool restartRequested_ = false;
    VpnIpDetector *ipDetector_ = nullptr;
    // A scan of the web-service manager has ended since the engine was made; the scan that
    // runs at start-up may end before the machine enters its first state.
    bool scanFinished_ = false;
    // Why OpenVPN's run failed, taken when the engine itself tells a failing OpenVPN to
    // end: OpenVPN then reports the end as a requested stop, which says nothing about the
    // server. Cleared when the server switch has read it.
    VeltoOpenVpnMi::OpenVpnExitReason failureExitReason_ = VeltoOpenVpnMi::UnknownReason;
    bool failureExitReasonTaken_ = false;
};

} // namespace QVelto
