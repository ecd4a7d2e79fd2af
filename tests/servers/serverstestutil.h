#pragma once

#include "support/webservice/fakeserverlist.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

// Small helpers of the catalogue tests: server lists as the web API sends them, and the
// table as it stands in the database file.
namespace ServersTest {

// `count` servers with one address each from `firstAddress` on (127.0.1.1, 127.0.1.2, ...,
// 127.0.1.250, 127.0.2.1, ...), domains "<prefix><n>.servers.localhost".
QList<VeltoTest::FakeServer> servers(int count, const QString &prefix = QStringLiteral("s"), int thirdOctet = 1);
VeltoTest::FakeServer server(const QString &domain, const QString &address, bool hidden = false,
                             bool isPrivate = false, const QString &countryCode = QStringLiteral("de"));

// Every row of the table through the default connection, ordered by domain, as
// "domain|name|ippool|hidden|selected|type|private|rtt".
QStringList tableRows(const QString &tableName = QStringLiteral("SERVER_LIST"));
// One column of the row with this domain; invalid when there is no such row.
QVariant cell(const QString &domain, const QString &column);
int count(const QString &condition);
QString selectedDomain();
// Runs statements on the default connection; false (with a warning) on the first failure.
bool exec(const QStringList &statements);

// A SQLite file written through a connection of its own, closed afterwards.
bool writeSqliteFile(const QString &path, const QStringList &statements);

// The CREATE statement of the server table, with the table's name.
QString createTableStatement();

} // namespace ServersTest
