#pragma once

#include "qvelto_global.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

class QSqlQuery;

namespace QVelto {

class WebServiceManager;
class WebServiceReply;

// The server catalogue's local SQLite database: one table with a row per VPN server and the
// Random row that stands for "let the program choose". init() opens (or rebuilds) the file,
// repairs the table, seeds an empty table from the built-in list and asks the web service
// once for the current list; a reply replaces the rows while keeping every server's round
// trip and the user's selection, and is announced by serverListChanged().
//
// The database uses Qt's default connection, which the server list model shares. The file
// holds the servers' SSH keys: it is created 0600 in a 0700 folder. Seeding and refreshing
// each run in one transaction, so a failure leaves the table as it was.
class QVELTO_EXPORT ServerListDb : public QObject
{
    Q_OBJECT

public:
    ServerListDb(const QString &dbFilePath, WebServiceManager *manager, QObject *parent = nullptr);
    ~ServerListDb() override;

    bool init();
    QString tableName() const { return tableName_; }

    // The reserved domain of the Random row (a build setting).
    static QString randomServerDomain();
    // The resource path of the built-in server list.
    static QString builtInServerListPath();

signals:
    void serverListChanged();

public slots:
    void setNewServerListFromResponse(const QByteArray &responseData);

private slots:
    void onServerListReplyFinished();

private:
    bool openLegacy();
    bool openPlain(const QString &path);
    bool removeDbFile(const QString &path);
    bool createServerListTable(QSqlQuery &query);
    bool clearServerListTable(QSqlQuery &query);
    bool insertRandomServerRecord(QSqlQuery &query);
    bool markRandomServerRecord(QSqlQuery &query);
    bool markServerRecord(QSqlQuery &query, const QString &domain);
    bool setPreSetupedServerList(QSqlQuery &query);
    bool fillRttMap(QSqlQuery &query, QMap<QString, int> &rttMap);
    bool insertServerRows(QSqlQuery &query, const QList<QList<QVariant>> &rows, const QMap<QString, int> *rttMap);
    bool countRows(QSqlQuery &query, const QString &condition, int *count);
    QString sql(const char *statement) const;
    void rollback();

    WebServiceManager *manager_ = nullptr;
    QString tableName_;
    QSqlDatabase db_;
    QString dbFilePath_;
    QPointer<WebServiceReply> pendingReply_;
    bool lastOpenFailed_ = false;
};

} // namespace QVelto
