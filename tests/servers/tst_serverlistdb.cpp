// The server database: the first start seeded from the program's own bundle, the repairs of
// init(), the one web refresh that replaces the list (all or nothing, keeping round trips
// and the selection), values that are SQL text, the file's permissions and the branch of an
// encrypting SQLite driver.

#include "cipherproxydriver.h"
#include "logcapture.h"
#include "serverstestutil.h"

#include "servers/serverlistdb.h"
#include "settings/veltosettings.h"
#include "support/webservice/fakewebservice.h"
#include "support/webservice/vmsfilewriter.h"
#include "web/webserviceconfig.h"
#include "web/webservicemanager.h"

#include "veltobuildconfig.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

using namespace QVelto;
using VeltoTest::FakeServer;
using VeltoTest::serverListJson;

namespace {

const QString kRandomName = QStringLiteral("Random");

int modeOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QJsonArray bundledList()
{
    QFile f(ServerListDb::builtInServerListPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

} // namespace

class TestServerListDb : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString dbPath_;
    std::unique_ptr<ServerListDb> db_;

    ServerListDb *openDb(bool expectOk = true)
    {
        db_ = std::make_unique<ServerListDb>(dbPath_, nullptr);
        const bool ok = db_->init();
        return ok == expectOk ? db_.get() : nullptr;
    }

    // A database seeded from the bundle, with round trips for two servers and a selection.
    bool seededWithState(const QString &selected)
    {
        if (!openDb())
            return false;
        QStringList statements{
            QStringLiteral("UPDATE SERVER_LIST SET rtt = 42 WHERE domain = 'de1.servers.kivo.localhost'"),
            QStringLiteral("UPDATE SERVER_LIST SET rtt = 17 WHERE domain = 'fr1.servers.kivo.localhost'")};
        if (!selected.isEmpty())
            statements << QStringLiteral("UPDATE SERVER_LIST SET selected = (domain = '%1')").arg(selected);
        return ServersTest::exec(statements);
    }

    static QByteArray refreshList()
    {
        FakeServer de = ServersTest::server(QStringLiteral("de1.servers.kivo.localhost"), QStringLiteral("127.0.9.1"));
        de.name = QStringLiteral("Germany renamed");
        return serverListJson({de,
                               ServersTest::server(QStringLiteral("fr1.servers.kivo.localhost"), QStringLiteral("127.0.9.2")),
                               ServersTest::server(QStringLiteral("new1.servers.localhost"), QStringLiteral("127.0.9.3;127.0.9.4"))});
    }

private slots:
    void initTestCase()
    {
        // Only the program's bundle provides the built-in list here.
        Q_CLEANUP_RESOURCE(duplicatelist);
        QVERIFY2(QFile::exists(ServerListDb::builtInServerListPath()), "the program's bundle is not linked");
    }

    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        dbPath_ = dir_->filePath(QStringLiteral("data/kivo/server_data.sqlite"));
    }

    void cleanup()
    {
        db_.reset();
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
        QSqlDatabase::registerSqlDriver(QLatin1String(CipherProxyDriver::driverName()), nullptr);
    }

    void firstStartSeedsFromTheBuiltInList()
    {
        const QJsonArray bundle = bundledList();
        QCOMPARE(bundle.size(), 18);
        QVERIFY(openDb());
        QVERIFY(QFile::exists(dbPath_));

        QCOMPARE(ServersTest::count(QStringLiteral("type = 0")), bundle.size());
        QCOMPARE(ServersTest::count(QStringLiteral("type = 1")), 1);
        QCOMPARE(ServersTest::count(QStringLiteral("rtt = -1")), bundle.size() + 1);
        QCOMPARE(ServersTest::selectedDomain(), ServerListDb::randomServerDomain());
        QCOMPARE(ServersTest::cell(ServerListDb::randomServerDomain(), QStringLiteral("name")).toString(), kRandomName);

        // Every record of the bundle parses: each server is in the table with its data.
        QSet<QString> domains;
        for (const QJsonValue &value : bundle) {
            const QJsonObject server = value.toObject();
            const QString domain = server.value(QStringLiteral("domain")).toString();
            domains.insert(domain);
            QStringList pool;
            for (const QJsonValue &ip : server.value(QStringLiteral("listen_ip_pool")).toArray())
                pool << ip.toString();
            QCOMPARE(ServersTest::cell(domain, QStringLiteral("ippool")).toString(), pool.join(QLatin1Char(';')));
            QCOMPARE(ServersTest::cell(domain, QStringLiteral("ssh_key")).toString(),
                     server.value(QStringLiteral("ssh_user_key")).toString());
            QCOMPARE(ServersTest::cell(domain, QStringLiteral("private")).toInt(),
                     server.value(QStringLiteral("openvpn_private")).toBool() ? 1 : 0);
        }
        QCOMPARE(domains.size(), bundle.size());
        QVERIFY(!domains.contains(ServerListDb::randomServerDomain()));
    }

    void databaseFileIsPrivate_data()
    {
        QTest::addColumn<bool>("existsLoosely");
        QTest::newRow("new folder and file") << false;
        QTest::newRow("existing world-readable folder and file") << true;
    }

    void databaseFileIsPrivate()
    {
        QFETCH(bool, existsLoosely);
        const QString folder = QFileInfo(dbPath_).absolutePath();
        if (existsLoosely) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
            QVERIFY(ServersTest::writeSqliteFile(dbPath_, {ServersTest::createTableStatement()}));
            QVERIFY(::chmod(QFile::encodeName(dbPath_).constData(), 0644) == 0);
        }
        QVERIFY(openDb());
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(dbPath_), 0600);
    }

    void initRepairsTheTable_data()
    {
        QTest::addColumn<QStringList>("fixture");
        QTest::addColumn<int>("servers");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("keptOwnRow");

        const QString create = ServersTest::createTableStatement();
        const QString own = QStringLiteral("INSERT INTO SERVER_LIST VALUES('own.localhost', 'de', 'Own', '127.0.7.1', "
                                           "'', '', '', 0, %1, 0, 0, 5)");
        const QString random = QStringLiteral("INSERT INTO SERVER_LIST VALUES('%1', '', 'Random', '', '', '', '', 0, %2, 1, 0, -1)");
        const QString rnd = ServerListDb::randomServerDomain();

        QTest::newRow("empty table is seeded") << QStringList{create} << 18 << rnd << false;
        QTest::newRow("no Random row: one is added and selected")
            << QStringList{create, own.arg(1)} << 1 << rnd << true;
        QTest::newRow("two Random rows: cleared and seeded again")
            << QStringList{create, own.arg(0), random.arg(rnd).arg(1), random.arg(QStringLiteral("second")).arg(0)}
            << 18 << rnd << false;
        QTest::newRow("no selected row: the Random row is selected")
            << QStringList{create, own.arg(0), random.arg(rnd).arg(0)} << 1 << rnd << true;
        QTest::newRow("two selected rows: only the Random row stays selected")
            << QStringList{create, own.arg(1), random.arg(rnd).arg(1)} << 1 << rnd << true;
        QTest::newRow("legacy layout of 11 columns: the file is rebuilt")
            << QStringList{QStringLiteral("CREATE TABLE SERVER_LIST(domain TEXT PRIMARY KEY, country_code TEXT, "
                                          "name TEXT, ippool TEXT, ca TEXT, ssh_user TEXT, ssh_key TEXT, "
                                          "hidden INTEGER, selected INTEGER, type INTEGER, private INTEGER)"),
                           QStringLiteral("INSERT INTO SERVER_LIST VALUES('own.localhost', 'de', 'Own', '', '', "
                                          "'', '', 0, 1, 0, 0)")}
            << 18 << rnd << false;
    }

    void initRepairsTheTable()
    {
        QFETCH(QStringList, fixture);
        QFETCH(int, servers);
        QFETCH(QString, selected);
        QFETCH(bool, keptOwnRow);
        QVERIFY(QDir().mkpath(QFileInfo(dbPath_).absolutePath()));
        QVERIFY(ServersTest::writeSqliteFile(dbPath_, fixture));

        QVERIFY(openDb());
        QCOMPARE(ServersTest::count(QStringLiteral("type = 0")), servers);
        QCOMPARE(ServersTest::count(QStringLiteral("type = 1")), 1);
        QCOMPARE(ServersTest::selectedDomain(), selected);
        QCOMPARE(ServersTest::cell(QStringLiteral("own.localhost"), QStringLiteral("name")).isValid(), keptOwnRow);
        QSqlQuery q(QSqlDatabase::database());
        QVERIFY(q.exec(QStringLiteral("SELECT * FROM SERVER_LIST")));
        QCOMPARE(q.record().count(), 12);
    }

    void refreshReplacesTheList_data()
    {
        QTest::addColumn<QString>("selectedBefore");
        QTest::addColumn<QString>("selectedAfter");
        const QString rnd = ServerListDb::randomServerDomain();
        QTest::newRow("Random row stays selected") << QString() << rnd;
        QTest::newRow("a server still listed stays selected")
            << QStringLiteral("de1.servers.kivo.localhost") << QStringLiteral("de1.servers.kivo.localhost");
        QTest::newRow("a server no longer listed leaves the Random row")
            << QStringLiteral("nl1.servers.kivo.localhost") << rnd;
    }

    void refreshReplacesTheList()
    {
        QFETCH(QString, selectedBefore);
        QFETCH(QString, selectedAfter);
        QVERIFY(seededWithState(selectedBefore));
        QSignalSpy changed(db_.get(), &ServerListDb::serverListChanged);

        QTest::ignoreMessage(QtInfoMsg, "Server list db was updated.");
        db_->setNewServerListFromResponse(refreshList());

        QCOMPARE(changed.count(), 1);
        QCOMPARE(ServersTest::count(QStringLiteral("type = 0")), 3);
        QCOMPARE(ServersTest::count(QStringLiteral("type = 1")), 1);
        QCOMPARE(ServersTest::cell(QStringLiteral("de1.servers.kivo.localhost"), QStringLiteral("rtt")).toInt(), 42);
        QCOMPARE(ServersTest::cell(QStringLiteral("de1.servers.kivo.localhost"), QStringLiteral("name")).toString(),
                 QStringLiteral("Germany renamed"));
        QCOMPARE(ServersTest::cell(QStringLiteral("fr1.servers.kivo.localhost"), QStringLiteral("rtt")).toInt(), 17);
        QCOMPARE(ServersTest::cell(QStringLiteral("new1.servers.localhost"), QStringLiteral("rtt")).toInt(), -1);
        QCOMPARE(ServersTest::cell(QStringLiteral("new1.servers.localhost"), QStringLiteral("ippool")).toString(),
                 QStringLiteral("127.0.9.3;127.0.9.4"));
        QVERIFY(!ServersTest::cell(QStringLiteral("nl1.servers.kivo.localhost"), QStringLiteral("rtt")).isValid());
        QCOMPARE(ServersTest::selectedDomain(), selectedAfter);
    }

    void failedRefreshLeavesTheTableAsItWas_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("dbError");

        QList<FakeServer> list = ServersTest::servers(5, QStringLiteral("r"));
        list << list.at(1); // the primary key rejects the repeat, after four rows went in
        QTest::newRow("repeated domain") << serverListJson(list) << QStringLiteral("UNIQUE constraint failed");
        QTest::newRow("object instead of an array") << QByteArray("{\"domain\": \"x\"}") << QString();
        QTest::newRow("not JSON") << QByteArray("<html>502</html>") << QString();
    }

    void failedRefreshLeavesTheTableAsItWas()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, dbError);
        QVERIFY(seededWithState(QStringLiteral("de1.servers.kivo.localhost")));
        const QStringList before = ServersTest::tableRows();
        QSignalSpy changed(db_.get(), &ServerListDb::serverListChanged);

        if (!dbError.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^DB Error: .*") + dbError));
        QTest::ignoreMessage(QtWarningMsg, "Failed to update server list db.");
        db_->setNewServerListFromResponse(reply);

        QCOMPARE(changed.count(), 0);
        QCOMPARE(ServersTest::tableRows(), before);
        // The connection is usable afterwards: a good reply goes through.
        db_->setNewServerListFromResponse(refreshList());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(ServersTest::selectedDomain(), QStringLiteral("de1.servers.kivo.localhost"));
    }

    void valuesAreNeverSqlText()
    {
        QVERIFY(openDb());
        const QString evil = QStringLiteral("x'); DROP TABLE SERVER_LIST;--");
        FakeServer s = ServersTest::server(evil, QStringLiteral("127.0.9.9"));
        s.name = QStringLiteral("O'Brien \"Server\" ; DELETE FROM SERVER_LIST");
        const QByteArray list = serverListJson({s, ServersTest::server(QStringLiteral("ok.localhost"), QStringLiteral("127.0.9.8"))});
        db_->setNewServerListFromResponse(list);
        QCOMPARE(ServersTest::count(QStringLiteral("type = 0")), 2);
        QCOMPARE(ServersTest::cell(evil, QStringLiteral("name")).toString(), s.name);

        // The selection moves back to that domain after the next refresh.
        QVERIFY(ServersTest::exec({QStringLiteral("UPDATE SERVER_LIST SET selected = 0"),
                                   QStringLiteral("UPDATE SERVER_LIST SET selected = 1, rtt = 9 WHERE type = 0 AND name LIKE 'O%'")}));
        db_->setNewServerListFromResponse(list);
        QCOMPARE(ServersTest::selectedDomain(), evil);
        QCOMPARE(ServersTest::cell(evil, QStringLiteral("rtt")).toInt(), 9);
        QCOMPARE(ServersTest::count(QStringLiteral("1")), 3);
    }

    void seedingIsAllOrNothing()
    {
        // A built-in list that repeats a domain: no server goes in, init reports the failure.
        Q_CLEANUP_RESOURCE(appres);
        Q_INIT_RESOURCE(duplicatelist);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^DB Error: .*UNIQUE constraint failed")));
        const bool failed = openDb(false) != nullptr;
        const int servers = ServersTest::count(QStringLiteral("type = 0"));
        const int randoms = ServersTest::count(QStringLiteral("type = 1"));

        // No built-in list at all: an empty catalogue, and init still succeeds.
        Q_CLEANUP_RESOURCE(duplicatelist);
        db_.reset();
        QFile::remove(dbPath_);
        const bool emptyOk = openDb() != nullptr;
        const int emptyServers = ServersTest::count(QStringLiteral("type = 0"));
        Q_INIT_RESOURCE(appres);

        QVERIFY(failed);
        QCOMPARE(servers, 0);
        QCOMPARE(randoms, 1);
        QVERIFY(emptyOk);
        QCOMPARE(emptyServers, 0);
        QCOMPARE(ServersTest::selectedDomain(), ServerListDb::randomServerDomain());
    }

    void encryptingDriverIsUsedWhenPresent()
    {
        QVERIFY(QDir().mkpath(QFileInfo(dbPath_).absolutePath()));
        QVERIFY(ServersTest::writeSqliteFile(dbPath_, {ServersTest::createTableStatement()}));
        CipherProxyDriver::registerDriver();
        const QString encrypted = dbPath_ + QStringLiteral(".priv");
        const QString password = QStringLiteral(VELTO_SERVERS_DB_PASSWORD);
        {
            LogCapture log;
            QVERIFY(openDb());
            QVERIFY(log.contains(QStringLiteral("SQLITECIPHER plugin detected")));
            for (const QString &message : log.messages()) {
                QVERIFY2(!message.contains(password), qPrintable(message));
                QVERIFY2(!message.contains(ServerListDb::randomServerDomain()), qPrintable(message));
            }
        }
        QCOMPARE(QSqlDatabase::database().driverName(), QStringLiteral("SQLITECIPHER"));
        QCOMPARE(CipherProxyDriver::lastPassword(), password);
        QCOMPARE(password.size(), 28);
        QVERIFY(!QFile::exists(dbPath_));
        QCOMPARE(modeOf(encrypted), 0600);
        QCOMPARE(ServersTest::count(QStringLiteral("type = 0")), 18);

        // The next start opens the same file with the same key.
        QVERIFY(ServersTest::exec({QStringLiteral("UPDATE SERVER_LIST SET rtt = 33 WHERE domain = 'de1.servers.kivo.localhost'")}));
        db_.reset();
        QVERIFY(openDb());
        QCOMPARE(ServersTest::cell(QStringLiteral("de1.servers.kivo.localhost"), QStringLiteral("rtt")).toInt(), 33);
    }

    void encryptedFileOfAnotherKeyIsReplaced()
    {
        CipherProxyDriver::registerDriver();
        const QString encrypted = dbPath_ + QStringLiteral(".priv");
        QVERIFY(QDir().mkpath(QFileInfo(dbPath_).absolutePath()));
        {
            QSqlDatabase other = QSqlDatabase::addDatabase(QLatin1String(CipherProxyDriver::driverName()), QStringLiteral("other"));
            other.setDatabaseName(encrypted);
            other.setPassword(QStringLiteral("another key of 28 characters"));
            QVERIFY(other.open());
            QSqlQuery q(other);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE marker(x)")));
            q.finish();
            other.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("other"));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Encrypted open DB Error: .*file is not a database")));
        QVERIFY(openDb());
        QVERIFY(!QSqlDatabase::database().tables().contains(QStringLiteral("marker")));
        QCOMPARE(ServersTest::count(QStringLiteral("type = 0")), 18);
    }

    void oneWebRefreshThroughTheService()
    {
        VeltoTest::FakeWebService service;
        const quint16 port = service.listenHttp();
        QVERIFY(port);
        const QList<FakeServer> list = ServersTest::servers(7, QStringLiteral("web"));
        service.setServerList(serverListJson(list));
        const QString vms = dir_->filePath(QStringLiteral("anchors.xml"));
        QVERIFY(VeltoTest::VmsFileWriter::write(vms, {}, {VeltoTest::VmsAnchor{QStringLiteral("127.0.0.1"), port, false, {}, {}, {}}}));
        QTcpServer resolver;
        QVERIFY(resolver.listen(QHostAddress::LocalHost));
        WebServiceConfig::Overrides overrides;
        overrides.dnsResolvers = {qMakePair(QHostAddress(QHostAddress::LocalHost), resolver.serverPort())};
        WebServiceConfig::setOverrides(overrides);
        VeltoSettings::vmsFilePath_ = vms;
        VeltoSettings::anchorNum_ = -1;

        WebServiceManager manager;
        ServerListDb db(dbPath_, &manager);
        QSignalSpy changed(&db, &ServerListDb::serverListChanged);
        QVERIFY(db.init());
        QCOMPARE(ServersTest::count(QStringLiteral("type = 0")), 18); // seeded meanwhile
        QVERIFY(changed.wait(15000));
        WebServiceConfig::resetOverrides();

        QCOMPARE(ServersTest::count(QStringLiteral("type = 0")), list.size());
        for (const FakeServer &s : list)
            QCOMPARE(ServersTest::cell(s.domain, QStringLiteral("ippool")).toString(), s.listenIpPool.join(QLatin1Char(';')));
        QCOMPARE(service.requests(QStringLiteral("/api/detail_server_list/")).size(), 1);
        QVERIFY(!changed.wait(500)); // never a second request
        QCOMPARE(service.requests(QStringLiteral("/api/detail_server_list/")).size(), 1);
    }

    void webErrorLeavesTheSeededList()
    {
        VeltoTest::FakeWebService service;
        const quint16 port = service.listenHttp();
        QVERIFY(port);
        service.script(QStringLiteral("/api/detail_server_list/"), VeltoTest::FakeWebResponse::closed());
        const QString vms = dir_->filePath(QStringLiteral("anchors.xml"));
        QVERIFY(VeltoTest::VmsFileWriter::write(vms, {}, {VeltoTest::VmsAnchor{QStringLiteral("127.0.0.1"), port, false, {}, {}, {}}}));
        QTcpServer resolver;
        QVERIFY(resolver.listen(QHostAddress::LocalHost));
        WebServiceConfig::Overrides overrides;
        overrides.dnsResolvers = {qMakePair(QHostAddress(QHostAddress::LocalHost), resolver.serverPort())};
        WebServiceConfig::setOverrides(overrides);
        VeltoSettings::vmsFilePath_ = vms;
        VeltoSettings::anchorNum_ = -1;

        WebServiceManager manager;
        ServerListDb db(dbPath_, &manager);
        QSignalSpy changed(&db, &ServerListDb::serverListChanged);
        QVERIFY(db.init());
        const QStringList seeded = ServersTest::tableRows();
        QVERIFY(service.waitForRequests(QStringLiteral("/api/detail_server_list/"), 1, 15000));
        QVERIFY(!changed.wait(1000));
        WebServiceConfig::resetOverrides();
        QCOMPARE(ServersTest::tableRows(), seeded);
    }
};

QTEST_MAIN(TestServerListDb)
#include "tst_serverlistdb.moc"
