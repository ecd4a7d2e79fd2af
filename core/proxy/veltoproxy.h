#pragma once

#include "qvelto_global.h"
#include "common/veltotypes.h"

#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QStringList>

class QState;
class QStateMachine;
class QTimer;

namespace QSS {
class AddressTester;
class Controller;
class Profile;
} // namespace QSS

namespace QVelto {

class AuthManager;
class ServerListDb;
class ServerListModel;
class VeltoShadowSocksProvider;
class VpnSrvController;
class WebServiceManager;

namespace VeltoProxyStateMachine {
class AbstractProxyState;
class VProxyCheckingConnectionState;
class VProxyConnectionState;
class VProxyFatalErrorConnectionTransition;
class VProxyGettingSessionState;
class VProxyNetScanningState;
class VProxySleepState;
class VProxySSConnectedState;
class VProxySSInitConnectState;
class VProxyStateMachineSignalEmitter;
class VProxySwitchingServerState;
} // namespace VeltoProxyStateMachine

// The ShadowSocks connection engine: waits for the anchor scan, then runs one connection
// attempt per start request (session, local proxy, server test, exit address check) and
// points the browsers at the local proxy while connected. Its state machine does the work.
class QVELTO_EXPORT VeltoProxy : public QObject
{
    Q_OBJECT

    friend class VeltoProxyStateMachine::AbstractProxyState;
    friend class VeltoProxyStateMachine::VProxyCheckingConnectionState;
    friend class VeltoProxyStateMachine::VProxyConnectionState;
    friend class VeltoProxyStateMachine::VProxyFatalErrorConnectionTransition;
    friend class VeltoProxyStateMachine::VProxyGettingSessionState;
    friend class VeltoProxyStateMachine::VProxyNetScanningState;
    friend class VeltoProxyStateMachine::VProxySleepState;
    friend class VeltoProxyStateMachine::VProxySSConnectedState;
    friend class VeltoProxyStateMachine::VProxySSInitConnectState;
    friend class VeltoProxyStateMachine::VProxySwitchingServerState;

public:
    // The wait in the server-switching state.
    static constexpr int kSwitchingServerDelayMs = 2000;

    VeltoProxy(WebServiceManager *webServiceManager, AuthManager *authManager, ServerListDb *serverListDb,
               ServerListModel *serverListModel, VpnSrvController *vpnSrvController, bool active,
               QObject *parent = nullptr);
    ~VeltoProxy() override;

    VeltoTypes::VeltoConnectionState state() const;
    QString statusString() const { return statusString_; }
    QString internetIp() const;
    QString vpnInternetIp() const { return vpnInternetIp_; }

    AuthManager *authManager() const { return authManager_; }
    WebServiceManager *webServiceManager() const { return webServiceManager_; }
    ServerListModel *serverListModel() const { return serverListModel_; }

    // The browsers' proxy program of the application folder: "-e <port> [-s]" points the
    // browsers at the local proxy, "-d [-s]" removes that setting.
    static void setProxyForAllBrowsers(QString address, unsigned port, bool socks);
    static void unsetProxyForAllBrowsers(bool socks);

signals:
    void stateUpdated();
    void vpnInternetIpUpdated();

public slots:
    void startProxyConnection();
    void stopProxyConnetion();
    void abortProxyConnection();
    void restartProxyConnetion();

private:
    void setUpStateMachine(bool active);
    bool chooseServer();
    void sendFatalErrorEvent(const QString &text);
    void setStatus(const QString &text);
    void releaseClient();
    static int runProxyProgram(const QStringList &arguments);

    QString statusString_;
    QString errorString_;
    QString internetIp_;
    QString vpnInternetIp_;
    AuthManager *authManager_ = nullptr;
    WebServiceManager *webServiceManager_ = nullptr;
    ServerListDb *serverListDb_ = nullptr;
    ServerListModel *serverListModel_ = nullptr;
    VpnSrvController *vpnSrvController_ = nullptr;
    QModelIndex currentServerIndex_;
    QStringList triedServers_;
    QStateMachine *stateMachine_ = nullptr;
    QState *netScanningState_ = nullptr;
    QState *sleepState_ = nullptr;
    QState *connectionState_ = nullptr;
    QState *ssConnectedState_ = nullptr;
    VeltoProxyStateMachine::VProxyStateMachineSignalEmitter *signalEmitter_ = nullptr;
    bool scanFinished_ = false; // the anchor scan has ended at least once
    QTimer *switchingServerTimer_ = nullptr;
    QSS::Profile *profile_ = nullptr;
    QSS::Controller *controller_ = nullptr;
    QSS::AddressTester *addressTester_ = nullptr;
    VeltoShadowSocksProvider *shadowSocksProvider_ = nullptr;
};

} // namespace QVelto
