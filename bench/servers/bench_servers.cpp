// Time per server of the catalogue's two bulk operations, at 100, 1,000 and 10,000 servers:
// the web refresh that replaces the table, and a full round of pings over loopback until
// every server has its round trip (run as root: raw ICMP sockets). Beside the refresh,
// the same rows inserted one transaction each, as a refresh without a transaction would.
// Times are wall-clock times.
//
//   build/bin/bench_servers

#include "servers/serverlistdb.h"
#include "servers/serverlistmodel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <unistd.h>

using namespace QVelto;

namespace {

// n servers on distinct loopback addresses 127.0.x.y.
QByteArray serverList(int n, int generation = 0)
{
    QJsonArray array;
    for (int i = 0; i < n; ++i) {
        array.append(QJsonObject{
            {QStringLiteral("domain"), QStringLiteral("s%1.servers.localhost").arg(i)},
            {QStringLiteral("country_code"), QStringLiteral("de")},
            {QStringLiteral("name"), QStringLiteral("Server %1 (%2)").arg(i).arg(generation)},
            {QStringLiteral("listen_ip_pool"),
             QJsonArray{QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250)}},
            {QStringLiteral("ca"), QStringLiteral("Q0EgY2VydGlmaWNhdGUgb2YgYSBmZXcgaHVuZHJlZCBieXRlcw==")},
            {QStringLiteral("ssh_user_name"), QStringLiteral("tunnel")},
            {QStringLiteral("ssh_user_key"), QStringLiteral("S2V5IG9mIGEgZmV3IGh1bmRyZWQgYnl0ZXM=")},
            {QStringLiteral("openvpn_hidden"), false},
            {QStringLiteral("openvpn_private"), i % 7 == 0},
        });
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// A database in a temporary directory, filled with n servers. It uses Qt's default connection, so
// one Catalogue may exist at a time. dir is declared first and so outlives the open file.
struct Catalogue {
    QTemporaryDir dir;
    std::unique_ptr<ServerListDb> db;

    explicit Catalogue(int n)
    {
        db = std::make_unique<ServerListDb>(dir.filePath(QStringLiteral("server_data.sqlite")), nullptr);
        db->init();
        db->setNewServerListFromResponse(serverList(n));
    }
    ~Catalogue()
    {
        // The database object goes first, because removeDatabase must not be called while
        // something still uses the connection.
        db.reset();
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    }
};

void perServer(benchmark::State &state, int n)
{
    // The flags multiply n by the iterations, divide by the time and invert the result, giving
    // seconds per server: 1000 servers refreshed in 10 ms show as 10 microseconds.
    state.counters["per_server"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate
                                                                     | benchmark::Counter::kInvert);
}

void BM_WebRefresh(benchmark::State &state)
{
    const int n = int(state.range(0));
    Catalogue catalogue(n);
    // Built before the timed loop, so generating the JSON is not measured. Alternating two lists
    // means each refresh brings names that differ from the stored ones; the table starts with
    // generation 0.
    const QByteArray lists[2] = {serverList(n, 1), serverList(n, 2)};
    int i = 0;
    for (auto _ : state)
        catalogue.db->setNewServerListFromResponse(lists[i++ % 2]);
    perServer(state, n);
}

// The rows of a refresh, each insert committed on its own.
void BM_RowByRowInserts(benchmark::State &state)
{
    const int n = int(state.range(0));
    Catalogue catalogue(0);
    // Declared after the catalogue and so destroyed before it, which releases the connection
    // before ~Catalogue removes it.
    QSqlQuery query(QSqlDatabase::database());
    for (auto _ : state) {
        // Empties the table of the rows inserted below, so a further iteration would again start
        // without them. The delete is part of the measured time.
        query.exec(QStringLiteral("DELETE FROM SERVER_LIST WHERE type = 0"));
        query.prepare(QStringLiteral("INSERT INTO SERVER_LIST(domain, country_code, name, ippool, ca, ssh_user, "
                                     "ssh_key, hidden, selected, type, private, rtt) "
                                     "values(?, 'de', 'Server', '127.0.1.1', 'ca', 'tunnel', 'key', 0, 0, 0, 0, -1)"));
        for (int row = 0; row < n; ++row) {
            query.addBindValue(QStringLiteral("s%1.servers.localhost").arg(row));
            query.exec();
        }
    }
    perServer(state, n);
}

void BM_FullPingRound(benchmark::State &state)
{
    const int n = int(state.range(0));
    if (::geteuid() != 0) {
        state.SkipWithError("pinging needs root here");
        return;
    }
    Catalogue catalogue(n);
    for (auto _ : state) {
        ServerListModel model(catalogue.db.get());
        QElapsedTimer deadline;
        deadline.start();
        // Pings are answered through the event loop, so it has to be run here. The limit of 10
        // minutes keeps an unanswered address from blocking the benchmark forever; the check below
        // then reports an error instead of a time.
        while (!model.pendingPingAddresses().isEmpty() && deadline.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!model.pendingPingAddresses().isEmpty())
            state.SkipWithError("not every server was measured");
        // Resetting the round trips and stopping the pings is preparation for the next round, so
        // it is kept out of the measured time.
        state.PauseTiming();
        model.reloadServerList(); // rtt back to -1 for the next round
        model.pausePing();
        state.ResumeTiming();
    }
    perServer(state, n);
}

} // namespace

BENCHMARK(BM_WebRefresh)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration, since 10,000 servers already mean 10,000 separate commits; the library would
// otherwise choose the count itself, as it does for the refresh.
BENCHMARK(BM_RowByRowInserts)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FullPingRound)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char **argv)
{
    // Needed before the ping benchmark can process events.
    QCoreApplication app(argc, argv);
    // Silences debug and info output so that writing log lines does not add to the times; warnings
    // still appear.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
