#include "serverstestutil.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtDebug>

namespace ServersTest {

QList<VeltoTest::FakeServer> servers(int count, const QString &prefix, int thirdOctet)
{
    QList<VeltoTest::FakeServer> out;
    for (int i = 0; i < count; ++i) {
        const QString address = QStringLiteral("127.0.%1.%2").arg(thirdOctet + i / 250).arg(1 + i % 250);
        out.append(server(QStringLiteral("%1%2.servers.localhost").arg(prefix).arg(i + 1), address));
    }
    return out;
}

VeltoTest::FakeServer server(const QString &domain, const QString &address, bool hidden, bool isPrivate,
                             const QString &countryCode)
{
    VeltoTest::FakeServer s;
    s.domain = domain;
    s.countryCode = countryCode;
    s.name = QStringLiteral("Name of ") + domain;
    if (!address.isNull())
        s.listenIpPool = address.split(QLatin1Char(';'));
    s.caPem = "-----BEGIN CERTIFICATE-----\nca of " + domain.toUtf8() + "\n-----END CERTIFICATE-----\n";
    s.sshUserName = QStringLiteral("tunnel");
    s.sshKeyPem = "-----BEGIN RSA PRIVATE KEY-----\nkey\n-----END RSA PRIVATE KEY-----\n";
    s.hidden = hidden;
    s.isPrivate = isPrivate;
    return s;
}

QStringList tableRows(const QString &tableName)
{
    QStringList rows;
    QSqlQuery q(QSqlDatabase::database());
    if (!q.exec(QStringLiteral("SELECT domain, name, ippool, hidden, selected, type, private, rtt FROM %1 "
                               "ORDER BY domain").arg(tableName))) {
        qWarning() << "tableRows:" << q.lastError().text();
        return {QStringLiteral("<no table>")};
    }
    while (q.next()) {
        QStringList values;
        for (int i = 0; i < 8; ++i)
            values << q.value(i).toString();
        rows << values.join(QLatin1Char('|'));
    }
    return rows;
}

QVariant cell(const QString &domain, const QString &column)
{
    QSqlQuery q(QSqlDatabase::database());
    q.prepare(QStringLiteral("SELECT %1 FROM SERVER_LIST WHERE domain = ?").arg(column));
    q.addBindValue(domain);
    if (!q.exec() || !q.next())
        return QVariant();
    return q.value(0);
}

int count(const QString &condition)
{
    QSqlQuery q(QSqlDatabase::database());
    if (!q.exec(QStringLiteral("SELECT count(*) FROM SERVER_LIST WHERE ") + condition) || !q.next())
        return -1;
    return q.value(0).toInt();
}

QString selectedDomain()
{
    QSqlQuery q(QSqlDatabase::database());
    QStringList domains;
    if (q.exec(QStringLiteral("SELECT domain FROM SERVER_LIST WHERE selected = 1")))
        while (q.next())
            domains << q.value(0).toString();
    return domains.join(QLatin1Char(','));
}

bool exec(const QStringList &statements)
{
    QSqlQuery q(QSqlDatabase::database());
    for (const QString &statement : statements) {
        if (!q.exec(statement)) {
            qWarning() << "exec:" << statement << q.lastError().text();
            return false;
        }
    }
    return true;
}

bool writeSqliteFile(const QString &path, const QStringList &statements)
{
    const QString name = QStringLiteral("servers-test-fixture");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        for (const QString &statement : statements) {
            if (ok && !q.exec(statement)) {
                qWarning() << "writeSqliteFile:" << statement << q.lastError().text();
                ok = false;
            }
        }
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

QString createTableStatement()
{
    return QStringLiteral("CREATE TABLE SERVER_LIST(domain TEXT PRIMARY KEY, country_code TEXT, name TEXT, "
                          "ippool TEXT, ca TEXT, ssh_user TEXT, ssh_key TEXT, hidden INTEGER, selected INTEGER, "
                          "type INTEGER, private INTEGER DEFAULT 0, rtt INTEGER DEFAULT -1)");
}

} // namespace ServersTest
