/*
 * Keeps the server list in an SQLite table that holds one random-choice row (type 1) beside the
 * servers (type 0). init() must run first: it opens or recreates the file, repairs the table,
 * fills an empty one from the built-in list and requests the current list. The reply arrives
 * later, and its list replaces the old one in a single transaction that carries over the stored
 * rtt values and the selection. The statement helpers return false and leave the error in the
 * caller's query, to be logged there.
 */
#include "servers/serverlistdb.h"
#include "servers/privatefile.h"
#include "web/webservicemanager.h"
#include "web/webservicereply.h"
#include "web/webservicereplyparser.h"

#include "veltobuildconfig.h"

#include <QFile>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

namespace QVelto {

namespace {

const char kCipherDriver[] = "SQLITECIPHER";
const char kPlainDriver[] = "QSQLITE";
// Appended to the plain path, so "servers.db" becomes "servers.db.priv" and the two formats never
// share a file.
const char kEncryptedSuffix[] = ".priv";
// Must equal the number of columns in createServerListTable(). If only one of them changes,
// openLegacy() takes every existing plain table for an outdated one and deletes the file.
constexpr int kColumnCount = 12;

// SQLite keeps integers; a bool from the parser is stored as 0 or 1. An empty text (such as
// the address list of a server without addresses) is stored as text, not as NULL.
QVariant bindable(const QVariant &value)
{
    if (value.type() == QVariant::Bool)
        return value.toBool() ? 1 : 0;
    if (value.type() == QVariant::String && value.toString().isNull())
        return QString(QLatin1String(""));
    return value;
}

void logDbError(const QSqlError &error)
{
    qWarning().noquote() << QStringLiteral("DB Error:") << error.text();
}

} // namespace

ServerListDb::ServerListDb(const QString &dbFilePath, WebServiceManager *manager, QObject *parent)
    : QObject(parent)
    , manager_(manager)
    , tableName_(QStringLiteral("SERVER_LIST"))
    , dbFilePath_(dbFilePath)
{
}

ServerListDb::~ServerListDb()
{
    // A request may still be under way; onServerListReplyFinished() will no longer run to release
    // its reply.
    if (pendingReply_)
        pendingReply_->deleteLater();
    if (db_.isOpen() || lastOpenFailed_)
        db_.close();
}

QString ServerListDb::randomServerDomain()
{
    return QStringLiteral(VELTO_SERVERS_RANDOM_DOMAIN);
}

QString ServerListDb::builtInServerListPath()
{
    return QStringLiteral(":/appres/data/default_server_list.json");
}

// Puts the table name in place of %1, since SQL cannot bind a table name as a parameter. Values do
// not belong here; they go through addBindValue().
QString ServerListDb::sql(const char *statement) const
{
    return QString::fromLatin1(statement).arg(tableName_);
}

// A file that does not exist counts as removed.
bool ServerListDb::removeDbFile(const QString &path)
{
    if (!QFile::exists(path) || QFile::remove(path))
        return true;
    qDebug().noquote() << QStringLiteral("Could not remove ") + path;
    return false;
}

// Creates the file with owner-only access before SQLite opens it; SQLite treats an empty file as a
// new database. The result is also kept in lastOpenFailed_, which makes the destructor close the
// connection after a failed open.
bool ServerListDb::openPlain(const QString &path)
{
    QString error;
    if (!PrivateFile::prepareFile(path, &error)) {
        qWarning().noquote() << QStringLiteral("DB Error:") << error;
        lastOpenFailed_ = true;
        return false;
    }
    db_.setDatabaseName(path);
    lastOpenFailed_ = !db_.open();
    return !lastOpenFailed_;
}

// Opens the encrypted file if the cipher driver is installed, else the plain one. A file that
// cannot be used is deleted and created anew rather than repaired; this loses only a list that
// init() fills again.
bool ServerListDb::openLegacy()
{
    // Qt's default connection is shared with the model; a database of an earlier attempt
    // in this process makes way for this one.
    if (QSqlDatabase::contains(QLatin1String(QSqlDatabase::defaultConnection)))
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));

    if (QSqlDatabase::drivers().contains(QLatin1String(kCipherDriver))) {
        qDebug() << "SQLITECIPHER plugin detected - using encrypted SQLite file. Removing unencrypted db file.";
        QFile::remove(dbFilePath_);
        const QString path = dbFilePath_ + QLatin1String(kEncryptedSuffix);
        db_ = QSqlDatabase::addDatabase(QLatin1String(kCipherDriver));
        db_.setPassword(QStringLiteral(VELTO_SERVERS_DB_PASSWORD));
        // One retry with a fresh file: if that fails as well, the cause is not the file's content
        // and init() gives up.
        if (!openPlain(path)) {
            qWarning().noquote() << QStringLiteral("Encrypted open DB Error:") << db_.lastError().text()
                                 << QStringLiteral(". Removing failed DB file");
            db_.close();
            if (!removeDbFile(path))
                return false;
            if (!openPlain(path)) {
                qWarning().noquote() << QStringLiteral("Encrypted open CRITICAL DB Error:") << db_.lastError().text();
                return false;
            }
        }
        qDebug().noquote() << db_.driverName() << db_.databaseName();
        return true;
    }

    qDebug() << "Using defult QSQLITE plugin";
    db_ = QSqlDatabase::addDatabase(QLatin1String(kPlainDriver));
    if (!openPlain(dbFilePath_)) {
        logDbError(db_.lastError());
        return false;
    }
    // A new file has no table yet, so there is no layout to check; init() creates the table.
    if (!db_.tables().contains(tableName_))
        return true;

    int columns = 0;
    {
        QSqlQuery query(db_);
        if (!query.exec(sql("SELECT * from %1 WHERE type = 1;"))) {
            logDbError(query.lastError());
            return false;
        }
        // The record describes the columns even when no row matches. The enclosing block destroys
        // the query before the database may be closed below.
        columns = query.record().count();
    }
    if (columns != kColumnCount) {
        qDebug() << "Legacy server list db detected. Removing...";
        db_.close();
        if (!removeDbFile(dbFilePath_))
            return false;
        if (!openPlain(dbFilePath_)) {
            logDbError(db_.lastError());
            return false;
        }
    }
    qDebug().noquote() << db_.driverName() << db_.databaseName();
    return true;
}

// The domain is the primary key, so a list that names a domain twice fails on its second row. Rows
// inserted without the last two columns get private 0 and rtt -1.
bool ServerListDb::createServerListTable(QSqlQuery &query)
{
    return query.exec(sql("CREATE TABLE IF NOT EXISTS %1(domain TEXT PRIMARY KEY, country_code TEXT, name TEXT, "
                          "ippool TEXT, ca TEXT, ssh_user TEXT, ssh_key TEXT, hidden INTEGER, selected INTEGER, "
                          "type INTEGER, private INTEGER DEFAULT 0, rtt INTEGER DEFAULT -1);"));
}

// Leaves exactly one row, the random one, already selected. Callers that need the old rows must
// have read them before.
bool ServerListDb::clearServerListTable(QSqlQuery &query)
{
    if (!query.exec(sql("DELETE FROM %1")))
        return false;
    return insertRandomServerRecord(query);
}

bool ServerListDb::insertRandomServerRecord(QSqlQuery &query)
{
    if (!query.prepare(sql("INSERT INTO %1(domain, country_code, name, ippool, ca, ssh_user, ssh_key, hidden, "
                           "selected, type)  values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")))
        return false;
    const QString empty(QLatin1String(""));
    // In column order: the last three values are hidden 0, selected 1 and type 1.
    const QVariantList values{randomServerDomain(), empty, QStringLiteral("Random"), empty, empty, empty, empty, 0, 1, 1};
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec();
}

bool ServerListDb::markRandomServerRecord(QSqlQuery &query)
{
    return query.exec(sql("UPDATE %1 SET selected = 0 WHERE type = 0"))
           && query.exec(sql("UPDATE %1 SET selected = 1 WHERE type = 1"));
}

// Moves the selection to the given domain if the table has it. An unknown domain is no error: the
// function returns true and the selection stays as it was, which after clearServerListTable()
// means the random row.
bool ServerListDb::markServerRecord(QSqlQuery &query, const QString &domain)
{
    if (!query.prepare(sql("SELECT count(domain) from %1 WHERE domain = ?")))
        return false;
    query.addBindValue(domain);
    if (!query.exec())
        return false;
    const int count = query.next() ? query.value(0).toInt() : 0;
    query.finish();
    if (count != 1)
        return true;
    if (!query.exec(sql("UPDATE %1 SET selected = 0")))
        return false;
    if (!query.prepare(sql("UPDATE %1 SET selected = 1 WHERE domain = ?")))
        return false;
    query.addBindValue(domain);
    return query.exec();
}

bool ServerListDb::fillRttMap(QSqlQuery &query, QMap<QString, int> &rttMap)
{
    if (!query.exec(sql("SELECT domain, rtt from %1;")))
        return false;
    while (query.next())
        rttMap.insert(query.value(0).toString(), query.value(1).toInt());
    query.finish();
    return true;
}

// Inserts all rows with one prepared statement. With an rttMap the statement has a twelfth
// placeholder: a domain stored with 42 keeps 42, and one not in the map gets -1. It stops at the
// first failing row, so callers wrap it in a transaction.
bool ServerListDb::insertServerRows(QSqlQuery &query, const QList<QList<QVariant>> &rows,
                                    const QMap<QString, int> *rttMap)
{
    const QString statement = rttMap
        ? sql("INSERT INTO %1(domain, country_code, name, ippool, ca, ssh_user, ssh_key, hidden, selected, type, "
              "private, rtt)  values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        : sql("INSERT INTO %1(domain, country_code, name, ippool, ca, ssh_user, ssh_key, hidden, selected, type, "
              "private)  values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!query.prepare(statement))
        return false;
    for (const QList<QVariant> &row : rows) {
        // The parser's column order must match the column list of the statement. A row that is too
        // short yields invalid values, which are bound as NULL.
        for (int column = 0; column < WebServiceReplyParser::ServerRowColumnCount; ++column)
            query.addBindValue(bindable(row.value(column)));
        if (rttMap)
            query.addBindValue(rttMap->value(row.value(WebServiceReplyParser::DomainColumn).toString(), -1));
        // After exec(), the next addBindValue() starts again at the first placeholder, so the
        // statement needs no new prepare().
        if (!query.exec())
            return false;
    }
    return true;
}

void ServerListDb::rollback()
{
    if (!db_.rollback())
        logDbError(db_.lastError());
}

// Fills the table from the list in the application's resources. A list that cannot be opened or
// parsed is not an error: the table then keeps only its random row until the web API answers.
bool ServerListDb::setPreSetupedServerList(QSqlQuery &query)
{
    QFile file(builtInServerListPath());
    if (!file.open(QIODevice::ReadOnly))
        return true;
    QList<QList<QVariant>> rows;
    bool ok = false;
    WebServiceReplyParser::parseServerList(file.readAll(), rows, &ok);
    if (!ok)
        return true;
    // All of the list or nothing: a failing row leaves the table as it was.
    if (!db_.transaction()) {
        logDbError(db_.lastError());
        return false;
    }
    if (!insertServerRows(query, rows, nullptr)) {
        // Copied first, because the rollback and finish() can replace the error that explains the
        // failure.
        const QSqlError error = query.lastError();
        rollback();
        logDbError(error);
        query.finish();
        return false;
    }
    if (!db_.commit()) {
        logDbError(db_.lastError());
        rollback();
        return false;
    }
    return true;
}

// The condition becomes part of the SQL text, so pass only fixed text such as "type = 1", never
// outside data.
bool ServerListDb::countRows(QSqlQuery &query, const QString &condition, int *count)
{
    if (!query.exec(sql("SELECT count(domain) from %1 WHERE ") + condition + QLatin1Char(';')))
        return false;
    *count = query.next() ? query.value(0).toInt() : 0;
    query.finish();
    return true;
}

// Each check relies on the one before: first the table exists, then it has one random row, then
// one selected row, then at least one server if a built-in list is available. For example, two
// random rows cause a full clear, which leaves no servers, so the last check loads the built-in
// list again.
bool ServerListDb::init()
{
    qInfo().noquote() << QStringLiteral("Init DB in file: ") + dbFilePath_;
    if (!openLegacy())
        return false;

    QSqlQuery query(db_);
    const auto failed = [&query]() {
        if (query.lastError().isValid())
            logDbError(query.lastError());
        return false;
    };

    if (!db_.tables().contains(tableName_) && !createServerListTable(query))
        return failed();

    int count = 0;
    if (!countRows(query, QStringLiteral("type = 1"), &count))
        return failed();
    if (count == 0) {
        qDebug() << "Table without random server record. Insert one.";
        if (!insertRandomServerRecord(query))
            return failed();
    } else if (count > 1) {
        qDebug() << "Table maybe currupted. Clear it.";
        if (!clearServerListTable(query))
            return failed();
    }

    if (!countRows(query, QStringLiteral("selected = 1"), &count))
        return failed();
    if (count != 1) {
        qDebug() << "Mark random server as selected";
        if (!markRandomServerRecord(query))
            return failed();
    }

    if (!countRows(query, QStringLiteral("type = 0"), &count))
        return failed();
    if (count == 0) {
        qDebug() << "Server List Table is empty. Adding pre-setuped ServerList.";
        // Its own errors are logged where they happen.
        if (!setPreSetupedServerList(query))
            return false;
    }

    // Without a manager the stored list is simply used as it is. With one, init() returns before
    // the reply is there, and serverListChanged() tells when newer data has arrived.
    if (manager_) {
        pendingReply_ = manager_->get(WebServiceReplyParser::DetailServerListReply, {}, {});
        if (pendingReply_)
            connect(pendingReply_, &WebServiceReply::finished, this, &ServerListDb::onServerListReplyFinished);
    }
    return true;
}

void ServerListDb::onServerListReplyFinished()
{
    WebServiceReply *reply = pendingReply_;
    if (!reply || reply != sender())
        return;
    // A failed request leaves the stored list untouched; the reply is released either way.
    if (reply->error() == QNetworkReply::NoError)
        setNewServerListFromResponse(reply->replyData());
    reply->deleteLater();
    pendingReply_ = nullptr;
}

void ServerListDb::setNewServerListFromResponse(const QByteArray &responseData)
{
    QSqlQuery query(db_);
    const auto failed = [&query]() {
        logDbError(query.lastError());
        qWarning() << "Failed to update server list db.";
    };

    // Read before the table is cleared, as the response brings no rtt values and the old ones
    // would be lost.
    QMap<QString, int> rttMap;
    if (!fillRttMap(query, rttMap)) {
        failed();
        return;
    }

    QList<QList<QVariant>> rows;
    bool ok = false;
    WebServiceReplyParser::parseServerList(responseData, rows, &ok);
    // Checked before the transaction starts, so an unreadable response never touches the table.
    if (!ok) {
        qWarning() << "Failed to update server list db.";
        return;
    }

    if (!query.exec(sql("SELECT domain from %1 WHERE selected = 1;"))) {
        failed();
        return;
    }
    // Empty if nothing is selected; markServerRecord() then finds no such domain and the random
    // row stays selected.
    const QString selectedDomain = query.next() ? query.value(0).toString() : QString();
    query.finish();

    // The new list replaces the old one as a whole or not at all.
    if (!db_.transaction()) {
        logDbError(db_.lastError());
        qWarning() << "Failed to update server list db.";
        return;
    }
    // Clearing also inserts the selected random row, so the new rows are added to a table that
    // already has a valid selection.
    if (!clearServerListTable(query) || !insertServerRows(query, rows, &rttMap)) {
        const QSqlError error = query.lastError();
        query.finish();
        rollback();
        logDbError(error);
        qWarning() << "Failed to update server list db.";
        return;
    }
    if (!markServerRecord(query, selectedDomain)) {
        qWarning().noquote() << QStringLiteral("Marking old server record DB Error:") << query.lastError().text();
        // Whatever the failed statement left, exactly one row stays selected.
        markRandomServerRecord(query);
    }
    // Ends the statement before the commit, since an unfinished one can make SQLite refuse it.
    query.finish();
    if (!db_.commit()) {
        logDbError(db_.lastError());
        rollback();
        qWarning() << "Failed to update server list db.";
        return;
    }
    qInfo() << "Server list db was updated.";
    // Sent only after the commit, so that receivers read the new list.
    emit serverListChanged();
}

} // namespace QVelto
