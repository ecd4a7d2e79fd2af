#pragma once

#include "qvelto_global.h"
#include "common/veltotypes.h"

#include <QObject>
#include <QString>

namespace QVelto {

class AuthManager;
class ServerListDb;
class ServerListModel;
class VeltoProxy;
class VeltoVpn;
class VpnSrvController;
class WebServiceManager;

// The one object through which the window and the application object reach the two
// connection engines. It builds the server list model, the account manager, the service
// link and both engines, keeps which engine is active and passes every call on to it.
// The active engine changes only while it is idle; a change asked for at any other time
// completes when the engine reports itself disconnected.
class QVELTO_EXPORT VpnConnectionManager : public QObject
{
    Q_OBJECT

public:
    // Takes the server database as its child; the web-service manager stays the caller's.
    VpnConnectionManager(WebServiceManager *webServiceManager, ServerListDb *serverListDb, const QString &port,
                         QObject *parent = nullptr);
    ~VpnConnectionManager() override;

    VeltoTypes::VeltoConnectionType connectionType() const { return connectionType_; }
    void setConnectionType(VeltoTypes::VeltoConnectionType type);

    AuthManager *authManager() const { return authManager_; }
    WebServiceManager *webServiceManager() const { return webServiceManager_; }
    ServerListModel *serverListModel() const { return serverListModel_; }
    VeltoVpn *veltoVpn() const { return veltoVpn_; }
    VeltoProxy *veltoProxy() const { return veltoProxy_; }
    bool switchPending() const { return switchPending_; }

    void reconfigureKillSwitch();

    VeltoTypes::VeltoConnectionState state() const;
    QString statusString() const;
    QString internetIp() const;
    QString vpnInternetIp() const;
    bool authenticatedConnection() const;
    QString connectionTypeStr() const;

public slots:
    void startVpnConnection();
    void stopVpnConnetion();
    void restartVpnConnetion();
    void abortVpnConnection();

signals:
    void stateUpdated();
    void vpnInternetIpUpdated();
    void connectionTypeChanged();

private slots:
    void onVeltoVpnStateUpdated();
    void onVeltoVpnInternetIpUpdated();
    void onVeltoProxyStateUpdated();
    void onVeltoProxyInternetIpUpdated();

private:
    VeltoTypes::VeltoConnectionType connectionType_ = VeltoTypes::VpnConnectionType;
    AuthManager *authManager_ = nullptr;
    WebServiceManager *webServiceManager_ = nullptr;
    ServerListDb *serverListDb_ = nullptr;
    ServerListModel *serverListModel_ = nullptr;
    VpnSrvController *srvController_ = nullptr;
    VeltoProxy *veltoProxy_ = nullptr;
    VeltoVpn *veltoVpn_ = nullptr;
    bool switchPending_ = false;
};

} // namespace QVelto
