#pragma once

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QString>
#include <QVariant>

// A stand-in for an encrypting SQLite driver, registered as "SQLITECIPHER". It keeps the
// data in a plain SQLite file through Qt's own driver, and behaves like an encrypting one
// towards its callers: a file keyed with another password (or one that is no database) does
// not open, with SQLCipher's error text. The key is checked against a fingerprint that the
// first open with a password leaves in the file's header (PRAGMA user_version).
class CipherProxyDriver : public QSqlDriver
{
public:
    static const char *driverName() { return "SQLITECIPHER"; }
    static void registerDriver();
    // The fingerprint of a password, as the stand-in stores it.
    static int keyFingerprint(const QString &password);
    // The password last used to open a file through any stand-in driver.
    static QString lastPassword();

    CipherProxyDriver();
    ~CipherProxyDriver() override;

    bool hasFeature(DriverFeature feature) const override;
    bool open(const QString &db, const QString &user, const QString &password, const QString &host, int port,
              const QString &options) override;
    void close() override;
    QSqlResult *createResult() const override;
    bool beginTransaction() override;
    bool commitTransaction() override;
    bool rollbackTransaction() override;
    QStringList tables(QSql::TableType type) const override;
    QSqlIndex primaryIndex(const QString &tableName) const override;
    QSqlRecord record(const QString &tableName) const override;
    QString formatValue(const QSqlField &field, bool trimStrings) const override;
    QString escapeIdentifier(const QString &identifier, IdentifierType type) const override;
    bool isIdentifierEscaped(const QString &identifier, IdentifierType type) const override;
    QString stripDelimiters(const QString &identifier, IdentifierType type) const override;
    QString sqlStatement(StatementType type, const QString &tableName, const QSqlRecord &rec,
                         bool preparedStatement) const override;
    QVariant handle() const override;

private:
    QSqlDriver *inner() const { return inner_; }
    bool fail(const QString &text);

    // Qt's own SQLite driver, straight from its plugin.
    QSqlDriver *inner_ = nullptr;
};
