/*
 * Puts a VPN engine and a proxy engine behind one interface, with connectionType_ naming the one
 * in use. Both engines are built up front and share one account manager, server database, server
 * model and service link. Commands and queries go down to the engine in use, and its signals come
 * back through the slots at the end, which do not pass on those of the idle engine. A change of
 * type takes effect at once while the engine in use is disconnected; otherwise switchPending_
 * holds it until that engine reports the disconnected state.
 */
#include "engine/vpnconnectionmanager.h"

#include "account/authmanager.h"
#include "engine/veltovpn.h"
#include "engine/vpnsrvcontroller.h"
#include "proxy/veltoproxy.h"
#include "servers/serverlistdb.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"
#include "web/webservicemanager.h"

namespace QVelto {

VpnConnectionManager::VpnConnectionManager(WebServiceManager *webServiceManager, ServerListDb *serverListDb,
                                           const QString &port, QObject *parent)
    : QObject(parent)
    , webServiceManager_(webServiceManager)
    , serverListDb_(serverListDb)
{
    serverListModel_ = new ServerListModel(serverListDb);
    // The stored setting picks the first engine: with ShadowSocksConfigConnection the type is
    // ProxyConnectionType, so below VeltoVpn gets active = false and VeltoProxy active = true. Any
    // other value gives the reverse.
    connectionType_ = VeltoSettings::ovpnConnectionType_ == VeltoSettings::ShadowSocksConfigConnection
                          ? VeltoTypes::ProxyConnectionType
                          : VeltoTypes::VpnConnectionType;
    switchPending_ = false;

    // The account manager lives for the whole process; it reads the stored account at once.
    authManager_ = new AuthManager(webServiceManager_, nullptr);

    // Deleted with the manager, in this order: the database, the model, the service link
    // and the two engines.
    if (serverListDb_)
        serverListDb_->setParent(this);
    serverListModel_->setParent(this);
    // The model shows its lock when no account data is stored, which is why the account manager
    // has to be created before this line.
    serverListModel_->setShowLock(!authManager_->containsAuthData());

    // Made before the engines because both constructors take this pointer.
    srvController_ = new VpnSrvController(port, this);
    veltoVpn_ = new VeltoVpn(webServiceManager_, authManager_, serverListDb_, serverListModel_, srvController_,
                             connectionType_ == VeltoTypes::VpnConnectionType, this);
    veltoProxy_ = new VeltoProxy(webServiceManager_, authManager_, serverListDb_, serverListModel_, srvController_,
                                 connectionType_ == VeltoTypes::ProxyConnectionType, this);
    authManager_->setVeltoVpn(veltoVpn_);

    // Connected only after both engines exist, so a signal sent from within an engine's
    // constructor does not reach these slots.
    connect(veltoVpn_, &VeltoVpn::stateUpdated, this, &VpnConnectionManager::onVeltoVpnStateUpdated);
    connect(veltoVpn_, &VeltoVpn::vpnInternetIpUpdated, this, &VpnConnectionManager::onVeltoVpnInternetIpUpdated);
    connect(veltoProxy_, &VeltoProxy::stateUpdated, this, &VpnConnectionManager::onVeltoProxyStateUpdated);
    connect(veltoProxy_, &VeltoProxy::vpnInternetIpUpdated, this,
            &VpnConnectionManager::onVeltoProxyInternetIpUpdated);
}

// The body runs before the QObject base deletes the children, so veltoVpn_ still exists while the
// link to it is cleared.
VpnConnectionManager::~VpnConnectionManager()
{
    // The account manager outlives the engines: it must not keep a link to one that is gone.
    authManager_->setVeltoVpn(nullptr);
}

// Does not stop a running engine itself. While a connection is up the request only sets
// switchPending_, and the type changes when that connection ends, for instance through
// stopVpnConnetion().
void VpnConnectionManager::setConnectionType(VeltoTypes::VeltoConnectionType type)
{
    if (type == connectionType_)
        return;
    VeltoTypes::VeltoConnectionState activeState = VeltoTypes::DisconnectedConnectionState;
    if (connectionType_ == VeltoTypes::VpnConnectionType)
        activeState = veltoVpn_->state();
    else if (connectionType_ == VeltoTypes::ProxyConnectionType)
        activeState = veltoProxy_->state();

    if (activeState == VeltoTypes::DisconnectedConnectionState) {
        // Set before the signal, so that a receiver that calls state() or statusString() already
        // gets the new engine's answer.
        connectionType_ = type;
        emit connectionTypeChanged();
        return;
    }
    // With two engines a pending switch always goes to the other one; it completes when
    // the active engine reports itself disconnected.
    switchPending_ = true;
}

// In proxy mode the call is dropped, not stored: a later switch to the VPN engine does not repeat
// it.
void VpnConnectionManager::reconfigureKillSwitch()
{
    if (connectionType_ == VeltoTypes::VpnConnectionType)
        veltoVpn_->reconfigureKillSwitch();
}

VeltoTypes::VeltoConnectionState VpnConnectionManager::state() const
{
    switch (connectionType_) {
    case VeltoTypes::VpnConnectionType:
        return veltoVpn_->state();
    case VeltoTypes::ProxyConnectionType:
        return veltoProxy_->state();
    }
    // Reached only for a type that matches neither engine; the other getters likewise end in an
    // empty or false value.
    return VeltoTypes::DisconnectedConnectionState;
}

QString VpnConnectionManager::statusString() const
{
    switch (connectionType_) {
    case VeltoTypes::VpnConnectionType:
        return veltoVpn_->statusString();
    case VeltoTypes::ProxyConnectionType:
        return veltoProxy_->statusString();
    }
    return QString();
}

QString VpnConnectionManager::internetIp() const
{
    switch (connectionType_) {
    case VeltoTypes::VpnConnectionType:
        return veltoVpn_->internetIp();
    case VeltoTypes::ProxyConnectionType:
        return veltoProxy_->internetIp();
    }
    return QString();
}

QString VpnConnectionManager::vpnInternetIp() const
{
    switch (connectionType_) {
    case VeltoTypes::VpnConnectionType:
        return veltoVpn_->vpnInternetIp();
    case VeltoTypes::ProxyConnectionType:
        return veltoProxy_->vpnInternetIp();
    }
    return QString();
}

// The VPN engine keeps a flag for this, while proxy mode counts as authenticated whatever its
// state.
bool VpnConnectionManager::authenticatedConnection() const
{
    switch (connectionType_) {
    case VeltoTypes::VpnConnectionType:
        return veltoVpn_->authenticatedConnection();
    case VeltoTypes::ProxyConnectionType:
        return true;
    }
    return false;
}

QString VpnConnectionManager::connectionTypeStr() const
{
    switch (connectionType_) {
    case VeltoTypes::VpnConnectionType:
        return tr("VPN");
    case VeltoTypes::ProxyConnectionType:
        return tr("Proxy");
    }
    return QString();
}

void VpnConnectionManager::startVpnConnection()
{
    if (connectionType_ == VeltoTypes::VpnConnectionType)
        veltoVpn_->startVpnConnection();
    else if (connectionType_ == VeltoTypes::ProxyConnectionType)
        veltoProxy_->startProxyConnection();
}

void VpnConnectionManager::stopVpnConnetion()
{
    if (connectionType_ == VeltoTypes::VpnConnectionType)
        veltoVpn_->stopVpnConnetion();
    else if (connectionType_ == VeltoTypes::ProxyConnectionType)
        veltoProxy_->stopProxyConnetion();
}

void VpnConnectionManager::restartVpnConnetion()
{
    // The proxy engine has no restart of its own.
    if (connectionType_ == VeltoTypes::VpnConnectionType)
        veltoVpn_->restartVpnConnetion();
}

void VpnConnectionManager::abortVpnConnection()
{
    if (connectionType_ == VeltoTypes::VpnConnectionType)
        veltoVpn_->abortVpnConnection();
    else if (connectionType_ == VeltoTypes::ProxyConnectionType)
        veltoProxy_->abortProxyConnection();
}

// The state signal goes out before a pending switch is completed, so its receivers still read the
// old engine's disconnected state.
void VpnConnectionManager::onVeltoVpnStateUpdated()
{
    if (connectionType_ == VeltoTypes::VpnConnectionType)
        emit stateUpdated();
    // Only the engine that is active completes a pending switch: the idle one always
    // reports state 0 and would otherwise complete (and lose) a switch it was not asked for.
    if (switchPending_ && connectionType_ == VeltoTypes::VpnConnectionType
        && veltoVpn_->state() == VeltoTypes::DisconnectedConnectionState) {
        connectionType_ = VeltoTypes::ProxyConnectionType;
        // Cleared before the signal, so that a new switch requested by a receiver is not wiped out
        // afterwards.
        switchPending_ = false;
        emit connectionTypeChanged();
    }
}

void VpnConnectionManager::onVeltoVpnInternetIpUpdated()
{
    // vpnInternetIp() reads the engine in use, so an address change in the idle one would announce
    // a value that has not changed.
    if (connectionType_ == VeltoTypes::VpnConnectionType)
        emit vpnInternetIpUpdated();
}

void VpnConnectionManager::onVeltoProxyStateUpdated()
{
    if (connectionType_ == VeltoTypes::ProxyConnectionType)
        emit stateUpdated();
    // The mirror of the VPN case: with the proxy connected, setConnectionType(VpnConnectionType)
    // sets the flag, later proxy updates leave it alone while the state is anything but
    // disconnected, and the first disconnected one moves the type to VPN.
    if (switchPending_ && connectionType_ == VeltoTypes::ProxyConnectionType
        && veltoProxy_->state() == VeltoTypes::DisconnectedConnectionState) {
        connectionType_ = VeltoTypes::VpnConnectionType;
        switchPending_ = false;
        emit connectionTypeChanged();
    }
}

void VpnConnectionManager::onVeltoProxyInternetIpUpdated()
{
    if (connectionType_ == VeltoTypes::ProxyConnectionType)
        emit vpnInternetIpUpdated();
}

} // namespace QVelto
