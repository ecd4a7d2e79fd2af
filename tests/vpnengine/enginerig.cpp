#include "enginerig.h"

#include "support/webservice/vmsfilewriter.h"

#include "account/accountvault.h"
#include "account/authmanager.h"
#include "account/authrecord.h"
#include "engine/veltovpn.h"
#include "engine/vpnsrvcontroller.h"
#include "servers/serverlistdb.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"
#include "web/webserviceconfig.h"
#include "web/webservicemanager.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <unistd.h>

using namespace QVelto;

namespace {

// Two octets of loopback space of this process, so that test processes running side by
// side never share an address.
QString addressPrefix()
{
    const qint64 pid = QCoreApplication::applicationPid();
    return QStringLiteral("127.%1.%2.").arg(100 + pid % 100).arg((pid / 100) % 250);
}

} // namespace

EngineRig::EngineRig() = default;

EngineRig::~EngineRig()
{
    for (ScriptedOpenVpn *peer : peers_)
        delete peer;
    peers_.clear();
    holder_.reset(); // the engine and its account manager
    link_.reset();
    model_.reset();
    db_.reset();
    web_.reset();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    WebServiceConfig::resetOverrides();
}

QString EngineRig::address(int n)
{
    return addressPrefix() + QString::number(n);
}

QByteArray EngineRig::caPem()
{
    return "-----BEGIN CERTIFICATE-----\r\nMIIBtest\r\n-----END CERTIFICATE-----\r\n";
}

QByteArray EngineRig::keyPem()
{
    return "-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3BlbnNzaC1rZXktdjE\r\n-----END OPENSSH PRIVATE KEY-----\r\n";
}

VeltoTest::FakeServer EngineRig::server(int n, const QString &domain)
{
    VeltoTest::FakeServer s;
    s.domain = domain.isEmpty() ? QStringLiteral("s%1.servers.localhost").arg(n) : domain;
    s.countryCode = QStringLiteral("de");
    s.name = QStringLiteral("Server %1").arg(n);
    s.listenIpPool = QStringList{address(n)};
    s.caPem = caPem();
    s.sshUserName = QStringLiteral("tunnel");
    s.sshKeyPem = keyPem();
    return s;
}

bool EngineRig::setUp(const QList<VeltoTest::FakeServer> &servers, const Options &options)
{
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid() || !closedAnchor_.listen(QHostAddress::LocalHost, 0)) {
        error_ = QStringLiteral("scratch folder or port");
        return false;
    }
    // A port that was just free and is closed again: the anchor refuses at once.
    const quint16 anchorPort = closedAnchor_.serverPort();
    closedAnchor_.close();
    const QString vms = dir_->filePath(QStringLiteral("anchors.xml"));
    if (!VeltoTest::VmsFileWriter::write(vms, {}, {VeltoTest::VmsAnchor{QStringLiteral("127.0.0.1"), anchorPort, true,
                                                                        {}, {}, {}}})) {
        error_ = QStringLiteral("anchor list");
        return false;
    }
    WebServiceConfig::Overrides overrides;
    overrides.tunnelAnchorAddress =
        options.tunnelAnchorAddress.isEmpty() ? QStringLiteral("127.0.0.1") : options.tunnelAnchorAddress;
    overrides.tunnelAnchorPort = anchorPort;
    overrides.noDnsResolvers = true;
    overrides.firstAnchorTimeout = 2000;
    overrides.dnsCheckTimeout = 1000;
    overrides.otherAnchorTimeout = 2000;
    WebServiceConfig::setOverrides(overrides);
    VeltoSettings::vmsFilePath_ = vms;
    VeltoSettings::anchorNum_ = -1;
    VeltoSettings::bVPNKillSwitch_ = false;
    VeltoSettings::bShowHiddenServers_ = false;

    service_ = std::make_unique<RecordingService>();
    if (!service_->listen()) {
        error_ = QStringLiteral("service port");
        return false;
    }
    connect(service_.get(), &RecordingService::startReceived, this, &EngineRig::onStart);

    db_ = std::make_unique<ServerListDb>(dir_->filePath(QStringLiteral("data/server_data.sqlite")), nullptr);
    if (!db_->init()) {
        error_ = QStringLiteral("server database");
        return false;
    }
    db_->setNewServerListFromResponse(VeltoTest::serverListJson(servers));
    model_ = std::make_unique<ServerListModel>(db_.get());
    model_->pausePing();

    link_ = std::make_unique<VpnSrvController>(
        QString::number(options.servicePort ? options.servicePort : service_->port()));

    // Made last but one: an engine that starts scanning must be there before the scan ends.
    web_ = std::make_unique<WebServiceManager>();
    if (options.waitForScan) {
        QSignalSpy scanned(web_.get(), &WebServiceManager::scanningFinihsed);
        if (!scanned.wait(15000)) {
            error_ = QStringLiteral("anchor scan did not end");
            return false;
        }
    }

    AccountVault::remove({AccountVault::authTokenKey()});
    if (options.storedAccount) {
        AuthManager::AuthData data;
        data.username = options.userName;
        data.password = options.password;
        data.valid = true;
        data.active = true;
        data.endPaidDate = QDate::currentDate().addDays(30);
        if (!AccountVault::storeSealed(AccountVault::authTokenKey(), AuthRecord::toJson(data))) {
            error_ = QStringLiteral("account record");
            return false;
        }
    }
    holder_ = std::make_unique<QObject>();
    auth_ = new AuthManager(web_.get(), nullptr);
    auth_->setParent(holder_.get());
    engine_ = new VeltoVpn(web_.get(), auth_, db_.get(), model_.get(), link_.get(), options.active, holder_.get());
    auth_->setVeltoVpn(engine_);
    // The management interface takes connections from OpenVPN's user only; here that is us.
    engine_->openVpnMiForTest()->setTrustedPeerUidForTest(uint(::geteuid()));
    connect(engine_, &VeltoVpn::stateUpdated, this, [this] { statuses_.append(engine_->statusString()); });
    return true;
}

int EngineRig::rowOf(const QString &domain) const
{
    for (int row = 0; row < model_->rowCount(); ++row)
        if (model_->index(row, ServerListModel::DomainColumn).data().toString() == domain)
            return row;
    return -1;
}

bool EngineRig::setStoredAddresses(const QString &domain, const QString &ippool)
{
    QSqlQuery query;
    if (!query.prepare(QStringLiteral("UPDATE %1 SET ippool = ? WHERE domain = ?").arg(db_->tableName())))
        return false;
    query.addBindValue(ippool);
    query.addBindValue(domain);
    if (!query.exec() || query.numRowsAffected() != 1)
        return false;
    return model_->select();
}

void EngineRig::onStart(const QJsonObject &command)
{
    Q_UNUSED(command)
    const int n = peers_.size();
    if (n >= scripts_.size()) {
        peers_.append(nullptr);
        return;
    }
    auto *peer = new ScriptedOpenVpn;
    peers_.append(peer);
    peer->run(engine_->openVpnMiForTest()->managementPort(), scripts_.at(n));
}
