/*
 * Builds a connection manager whose web anchor, address echo and VPN service are loopback sockets,
 * and answers modal windows from a timer while a test is blocked in them. setUp() runs in a fixed
 * order: settings and overrides, the recording service, the server table, the account record, and
 * the manager last, since it takes the service port and the database. It returns false with a text
 * in error_ at the first step that fails.
 */
#include "managerrig.h"

#include "enginerig.h"
#include "scriptedopenvpn.h"

#include "support/webservice/vmsfilewriter.h"

#include "account/accountvault.h"
#include "account/authmanager.h"
#include "account/authrecord.h"
#include "engine/veltoopenvpnmi.h"
#include "engine/veltovpn.h"
#include "engine/vpnconnectionmanager.h"
#include "engine/vpnipdetector.h"
#include "servers/serverlistdb.h"
#include "settings/veltosettings.h"
#include "web/webserviceconfig.h"
#include "web/webservicemanager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDate>
#include <QDialog>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>

#include <unistd.h>

using namespace QVelto;

ManagerRig::ManagerRig() = default;

ManagerRig::~ManagerRig()
{
    // The manager deletes the database with it; the web-service manager goes after it.
    qDeleteAll(openVpns_);
    delete manager_;
    web_.reset();
    silentAnchor_.reset();
    // No member of the rig owns the account record, so it is removed by hand; otherwise a
    // signed-in test could leave its account to the next one.
    AccountVault::remove({AccountVault::authTokenKey()});
}

VeltoTest::FakeServer ManagerRig::server(int n, bool isPrivate)
{
    VeltoTest::FakeServer s = EngineRig::server(n);
    s.isPrivate = isPrivate;
    return s;
}

bool ManagerRig::setUp(const QList<VeltoTest::FakeServer> &servers, const Options &options)
{
    if (QCoreApplication::organizationName().isEmpty()) {
        QCoreApplication::setOrganizationName(QStringLiteral("VeltoTest"));
        QCoreApplication::setApplicationName(QStringLiteral("connmgr"));
    }
    dir_ = std::make_unique<QTemporaryDir>();
    silentAnchor_ = std::make_unique<QTcpServer>();
    if (!dir_->isValid() || !silentAnchor_->listen(QHostAddress::LocalHost, 0)) {
        error_ = QStringLiteral("scratch folder or port");
        return false;
    }
    // The anchor takes connections and never answers: the scan ends after the first anchor's
    // time-out, as it does offline, well after both engines' state machines have started.
    const quint16 anchorPort = silentAnchor_->serverPort();
    const QString vms = dir_->filePath(QStringLiteral("anchors.xml"));
    if (!VeltoTest::VmsFileWriter::write(vms, {}, {VeltoTest::VmsAnchor{QStringLiteral("127.0.0.1"), anchorPort, true,
                                                                        {}, {}, {}}})) {
        error_ = QStringLiteral("anchor list");
        return false;
    }
    WebServiceConfig::Overrides overrides;
    overrides.tunnelAnchorAddress = QStringLiteral("127.0.0.1");
    overrides.tunnelAnchorPort = anchorPort;
    overrides.noDnsResolvers = true;
    overrides.firstAnchorTimeout = 400;
    overrides.dnsCheckTimeout = 1000;
    overrides.otherAnchorTimeout = 2000;
    WebServiceConfig::setOverrides(overrides);
    // These settings are static and outlive a rig, so each setUp() puts them back: a test that
    // turned the kill switch on must not hand it to the next.
    VeltoSettings::vmsFilePath_ = vms;
    VeltoSettings::anchorNum_ = -1;
    VeltoSettings::bVPNKillSwitch_ = false;
    VeltoSettings::bIPv6LeakProtection_ = false;
    VeltoSettings::bShowHiddenServers_ = false;
    VeltoSettings::bAutoConnect_ = false;
    VeltoSettings::bAutoServerSel_ = false;
    VeltoSettings::ovpnConnectionType_ = options.proxyType ? VeltoSettings::ShadowSocksConfigConnection
                                                           : VeltoSettings::CommonConfigConnection;

    // The VPN address echo goes to a closed loopback port: the detection fails at once.
    if (!closedEcho_.listen(QHostAddress::LocalHost, 0)) {
        error_ = QStringLiteral("echo port");
        return false;
    }
    // The port number has to be read before close(), because a server that no longer listens
    // reports port 0.
    IpEchoRequest::setPortForTest(closedEcho_.serverPort());
    closedEcho_.close();

    service_ = std::make_unique<RecordingService>();
    if (!service_->listen()) {
        error_ = QStringLiteral("service port");
        return false;
    }
    // script_ is read when a start arrives, so a script set after setUp() still applies. Each
    // start gets its own player, which stays in openVpns_ until the destructor; the manager_ check
    // covers a start that comes before the manager exists.
    QObject::connect(service_.get(), &RecordingService::startReceived, service_.get(), [this] {
        if (script_.isEmpty() || !manager_)
            return;
        auto *openVpn = new ScriptedOpenVpn;
        openVpns_.append(openVpn);
        openVpn->run(manager_->veltoVpn()->openVpnMiForTest()->managementPort(), script_);
    });

    auto *db = new ServerListDb(dir_->filePath(QStringLiteral("data/server_data.sqlite")), nullptr);
    // Until the manager is constructed, db belongs to this function, so the failure paths from
    // here on delete it themselves.
    if (!db->init()) {
        delete db;
        error_ = QStringLiteral("server database");
        return false;
    }
    db->setNewServerListFromResponse(VeltoTest::serverListJson(servers));

    // Clearing first makes a rig without storedAccount anonymous even when an earlier run left a
    // record behind.
    AccountVault::remove({AccountVault::authTokenKey()});
    if (options.storedAccount) {
        AuthManager::AuthData data;
        data.username = QStringLiteral("vpn user");
        data.password = QStringLiteral("vpn password");
        data.valid = true;
        data.active = true;
        data.endPaidDate = QDate::currentDate().addDays(30);
        if (!AccountVault::storeSealed(AccountVault::authTokenKey(), AuthRecord::toJson(data))) {
            delete db;
            error_ = QStringLiteral("account record");
            return false;
        }
    }

    // As in the program: the engines are there before the anchor scan ends.
    web_ = std::make_unique<WebServiceManager>();
    // The wait() below counts only signals that arrive while it runs, so code added in between
    // must not run the event loop long enough for the scan to end.
    QSignalSpy scanned(web_.get(), &WebServiceManager::scanningFinihsed);
    manager_ = new VpnConnectionManager(web_.get(), db, QString::number(service_->port()));
    // The management interface takes connections from OpenVPN's user only; here that is us.
    manager_->veltoVpn()->openVpnMiForTest()->setTrustedPeerUidForTest(uint(::geteuid()));
    if (!scanned.wait(15000)) {
        error_ = QStringLiteral("anchor scan did not end");
        return false;
    }
    // From now on the anchor refuses: every web request fails at once.
    silentAnchor_.reset();
    return true;
}

QStringList ManagerRig::commandNames() const
{
    QStringList names;
    for (const QJsonObject &command : service_->commands())
        names << command.value(QStringLiteral("command")).toString();
    return names;
}

ModalAnswerer::ModalAnswerer(const QString &buttonText)
    : buttonText_(buttonText)
{
    poll();
}

ModalAnswerer::ModalAnswerer(std::function<void(QWidget *)> action)
    : action_(std::move(action))
{
    poll();
}

// A 10 ms single shot that arms itself again, so it also fires inside the nested event loop of a
// modal exec(). The next shot is armed only after the current modal is handled, so an action_ must
// not itself block on a second modal. With this as the context object, polling stops on
// destruction.
void ModalAnswerer::poll()
{
    QTimer::singleShot(10, this, [this] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) {
            poll();
            return;
        }
        titles_ << modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            texts_ << box->text();
            // A message box is answered here even when an action_ was given; with an empty or
            // unmatched buttonText_ the first button stays chosen.
            QAbstractButton *chosen = box->buttons().value(0);
            for (QAbstractButton *button : box->buttons())
                if (!buttonText_.isEmpty() && button->text() == buttonText_)
                    chosen = button;
            chosen->click();
        } else if (action_) {
            // An empty entry keeps texts_ in step with titles_ for modals without a message text.
            texts_ << QString();
            action_(modal);
        } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
            texts_ << QString();
            dialog->reject();
        }
        poll();
    });
}
