#include "cipherproxydriver.h"

#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <QtEndian>

#include <QCoreApplication>
#include <QDir>
#include <QPluginLoader>
#include <QSqlDriverPlugin>
#include <QSqlResult>

namespace {

QSqlDriver *createSqliteDriver()
{
    for (const QString &folder : QCoreApplication::libraryPaths()) {
        QPluginLoader loader(QDir(folder).filePath(QStringLiteral("sqldrivers/libqsqlite.so")));
        if (auto *plugin = qobject_cast<QSqlDriverPlugin *>(loader.instance()))
            return plugin->create(QStringLiteral("QSQLITE"));
    }
    qFatal("Qt's SQLite driver plugin was not found");
    return nullptr;
}

QString &lastPasswordRef()
{
    static QString value;
    return value;
}

} // namespace

void CipherProxyDriver::registerDriver()
{
    QSqlDatabase::registerSqlDriver(QLatin1String(driverName()), new QSqlDriverCreator<CipherProxyDriver>);
}

int CipherProxyDriver::keyFingerprint(const QString &password)
{
    const QByteArray hash = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
    // user_version is a signed 32-bit field; 0 means "no key yet".
    return int(qFromBigEndian<quint32>(hash.constData()) & 0x7fffffff) | 1;
}

QString CipherProxyDriver::lastPassword()
{
    return lastPasswordRef();
}

CipherProxyDriver::CipherProxyDriver()
    : inner_(createSqliteDriver())
{
}

CipherProxyDriver::~CipherProxyDriver()
{
    inner_->close();
    delete inner_;
}

bool CipherProxyDriver::fail(const QString &text)
{
    inner_->close();
    setLastError(QSqlError(text, QStringLiteral("Unable to open database"), QSqlError::ConnectionError));
    setOpenError(true);
    return false;
}

bool CipherProxyDriver::hasFeature(DriverFeature feature) const
{
    return inner()->hasFeature(feature);
}

bool CipherProxyDriver::open(const QString &db, const QString &user, const QString &password, const QString &host,
                             int port, const QString &options)
{
    lastPasswordRef() = password;
    if (!inner_->open(db, user, QString(), host, port, options))
        return fail(inner_->lastError().driverText());
    // Reading the header is the first thing that fails on a file of another key.
    QSqlQuery query(inner_->createResult());
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next())
        return fail(QStringLiteral("file is not a database"));
    const int stored = query.value(0).toInt();
    query.finish();
    const int expected = keyFingerprint(password);
    if (stored == 0) {
        if (!inner_->tables(QSql::Tables).isEmpty())
            return fail(QStringLiteral("file is not a database")); // a plain file, never keyed
        if (!query.exec(QStringLiteral("PRAGMA user_version = %1").arg(expected)))
            return fail(query.lastError().driverText());
    } else if (stored != expected) {
        return fail(QStringLiteral("file is not a database"));
    }
    setOpen(true);
    setOpenError(false);
    return true;
}

void CipherProxyDriver::close()
{
    inner_->close();
    setOpen(false);
    setOpenError(false);
}

QSqlResult *CipherProxyDriver::createResult() const
{
    return inner()->createResult();
}

bool CipherProxyDriver::beginTransaction()
{
    return inner()->beginTransaction();
}

bool CipherProxyDriver::commitTransaction()
{
    return inner()->commitTransaction();
}

bool CipherProxyDriver::rollbackTransaction()
{
    return inner()->rollbackTransaction();
}

QStringList CipherProxyDriver::tables(QSql::TableType type) const
{
    return inner()->tables(type);
}

QSqlIndex CipherProxyDriver::primaryIndex(const QString &tableName) const
{
    return inner()->primaryIndex(tableName);
}

QSqlRecord CipherProxyDriver::record(const QString &tableName) const
{
    return inner()->record(tableName);
}

QString CipherProxyDriver::formatValue(const QSqlField &field, bool trimStrings) const
{
    return inner()->formatValue(field, trimStrings);
}

QString CipherProxyDriver::escapeIdentifier(const QString &identifier, IdentifierType type) const
{
    return inner()->escapeIdentifier(identifier, type);
}

bool CipherProxyDriver::isIdentifierEscaped(const QString &identifier, IdentifierType type) const
{
    return inner()->isIdentifierEscaped(identifier, type);
}

QString CipherProxyDriver::stripDelimiters(const QString &identifier, IdentifierType type) const
{
    return inner()->stripDelimiters(identifier, type);
}

QString CipherProxyDriver::sqlStatement(StatementType type, const QString &tableName, const QSqlRecord &rec,
                                        bool preparedStatement) const
{
    return inner()->sqlStatement(type, tableName, rec, preparedStatement);
}

QVariant CipherProxyDriver::handle() const
{
    return inner()->handle();
}
