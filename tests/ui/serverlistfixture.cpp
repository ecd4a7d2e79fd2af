/*
 * Builds a server list for view tests: a database in a temporary folder, filled from a generated
 * response, with a list model on top. build() has to succeed before rows are looked up or times
 * changed, because it creates the model. Round-trip times are written by SQL behind the model's
 * back, so each such write is followed by select().
 */
#include "serverlistfixture.h"

#include "serverstestutil.h"

#include "servers/serverlistdb.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"

#include <QSqlDatabase>

using namespace QVelto;

ServerListFixture::ServerListFixture() = default;

ServerListFixture::~ServerListFixture()
{
    // The model uses the database, so it goes first; the connection is removed once neither is
    // left to use it.
    model_.reset();
    db_.reset();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

QList<ServerListFixture::Server> ServerListFixture::standardServers()
{
    // 150 and 151, then 300 and 301, sit on either side of a colour limit.
    return {{QStringLiteral("zero.localhost"), QStringLiteral("DE"), 0},
            {QStringLiteral("green.localhost"), QStringLiteral("FR"), 150},
            {QStringLiteral("amber.localhost"), QStringLiteral("NL"), 151},
            {QStringLiteral("amber2.localhost"), QStringLiteral("SE"), 300},
            {QStringLiteral("red.localhost"), QStringLiteral("US"), 301},
            {QStringLiteral("silent.localhost"), QStringLiteral("GB"), -1},
            {QStringLiteral("private.localhost"), QStringLiteral("CH"), 42, true},
            {QStringLiteral("noflag.localhost"), QStringLiteral("ZZ"), 80}};
}

bool ServerListFixture::build(const QList<Server> &servers)
{
    if (!dir_.isValid())
        return false;
    VeltoSettings::bShowHiddenServers_ = false;
    QList<VeltoTest::FakeServer> fakes;
    int n = 0;
    for (const Server &s : servers)
        fakes << ServersTest::server(s.domain, QStringLiteral("127.0.9.%1").arg(++n), false, s.isPrivate, s.countryCode);
    db_ = std::make_unique<ServerListDb>(dir_.filePath(QStringLiteral("data/server_data.sqlite")), nullptr);
    if (!db_->init())
        return false;
    db_->setNewServerListFromResponse(VeltoTest::serverListJson(fakes));
    model_ = std::make_unique<ServerListModel>(db_.get());
    // Paused before the times are written, so that no measurement replaces them.
    model_->pausePing();
    QStringList updates;
    for (const Server &s : servers)
        updates << QStringLiteral("UPDATE SERVER_LIST SET rtt = %1 WHERE domain = '%2'").arg(s.rtt).arg(s.domain);
    if (!ServersTest::exec(updates))
        return false;
    model_->select();
    // The model holds one row more than the servers given, so nine for the eight standard ones.
    return model_->rowCount() == servers.size() + 1;
}

int ServerListFixture::rowOf(const QString &domain) const
{
    for (int row = 0; row < model_->rowCount(); ++row)
        if (model_->index(row, ServerListModel::DomainColumn).data().toString() == domain)
            return row;
    return -1;
}

int ServerListFixture::randomRow() const
{
    return rowOf(ServerListDb::randomServerDomain());
}

bool ServerListFixture::setRtt(const QString &domain, int rtt)
{
    if (!ServersTest::exec({QStringLiteral("UPDATE SERVER_LIST SET rtt = %1 WHERE domain = '%2'").arg(rtt).arg(domain)}))
        return false;
    return model_->select();
}
