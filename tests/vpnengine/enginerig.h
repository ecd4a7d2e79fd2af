#pragma once

#include "recordingservice.h"
#include "scriptedopenvpn.h"

#include "support/webservice/fakeserverlist.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTcpServer>

#include <memory>

namespace QVelto {
class AuthManager;
class ServerListDb;
class ServerListModel;
class VeltoVpn;
class VpnSrvController;
class WebServiceManager;
} // namespace QVelto

// One VPN engine with everything around it on loopback: a web-service manager whose anchor
// scan ends at once (its one anchor is a closed port), a server table with the given
// servers, the link to a recording stand-in of the VPN system service, an account manager
// (with or without a stored account) and a scripted OpenVPN for every "start" the service
// receives.
class EngineRig : public QObject
{
    Q_OBJECT
public:
    struct Options {
        bool storedAccount = true;
        bool active = true;
        bool waitForScan = true;
        // The port of a real VPN system service; 0 for the recording stand-in.
        quint16 servicePort = 0;
        // Where the VPN address echo and the tunnel anchor are; loopback unless given.
        QString tunnelAnchorAddress;
        QString userName = QStringLiteral("vpn user");
        QString password = QStringLiteral("vpn password");
    };

    EngineRig();
    ~EngineRig() override;

    // A server on a loopback address of this process: 127.x.y.<n>.
    static VeltoTest::FakeServer server(int n, const QString &domain = QString());
    static QString address(int n);
    // Base64 PEM-like texts the servers carry.
    static QByteArray caPem();
    static QByteArray keyPem();

    bool setUp(const QList<VeltoTest::FakeServer> &servers, const Options &options);
    bool setUp(const QList<VeltoTest::FakeServer> &servers) { return setUp(servers, Options()); }
    QString errorString() const { return error_; }

    // The scripts OpenVPN follows, one per "start" in order; a start without a script of its
    // own gets no OpenVPN at all.
    void setScripts(const QList<QStringList> &scripts) { scripts_ = scripts; }
    void addScript(const QStringList &script) { scripts_.append(script); }

    QVelto::VeltoVpn *engine() const { return engine_; }
    QVelto::ServerListModel *model() const { return model_.get(); }
    QVelto::WebServiceManager *web() const { return web_.get(); }
    QVelto::AuthManager *auth() const { return auth_; }
    RecordingService &service() { return *service_; }
    // The OpenVPN of the n-th start (0-based); null when that start had none.
    ScriptedOpenVpn *openVpn(int n) const { return n < peers_.size() ? peers_.at(n) : nullptr; }
    int startCount() const { return service_->starts().size(); }

    // Every status text the engine announced through stateUpdated(), in order.
    QStringList statuses() const { return statuses_; }
    QString statusTrail() const { return statuses_.join(QStringLiteral(" | ")); }
    int rowOf(const QString &domain) const;
    // Writes a server's address column as it stands in the database file (a file from an
    // older version or one changed behind the program's back), and re-reads the model.
    bool setStoredAddresses(const QString &domain, const QString &ippool);

private:
    void onStart(const QJsonObject &command);

    std::unique_ptr<QTemporaryDir> dir_;
    QTcpServer closedAnchor_;
    std::unique_ptr<RecordingService> service_;
    std::unique_ptr<QVelto::WebServiceManager> web_;
    std::unique_ptr<QVelto::ServerListDb> db_;
    std::unique_ptr<QVelto::ServerListModel> model_;
    std::unique_ptr<QVelto::VpnSrvController> link_;
    QVelto::AuthManager *auth_ = nullptr; // a child of the engine's holder below
    std::unique_ptr<QObject> holder_;
    QVelto::VeltoVpn *engine_ = nullptr;
    QList<QStringList> scripts_;
    QList<ScriptedOpenVpn *> peers_;
    QStringList statuses_;
    QString error_;
};
