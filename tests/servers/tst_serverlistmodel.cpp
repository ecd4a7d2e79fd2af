// The server list model: reading servers, the lock display and automatic choice, hidden
// servers, the best-server order, the selection and its submission, and the round-trip
// measurement with real pings over loopback (all rows of a large catalogue, pause and
// resume, the attempts against a server that never answers).

#include "serverstestutil.h"

#include "servers/serverlistdb.h"
#include "servers/serverlistmodel.h"
#include "settings/veltosettings.h"
#include "support/common/testsupport.h"
#include "support/netns/netns.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>

using namespace QVelto;
using VeltoTest::FakeServer;
using VeltoTest::serverListJson;

namespace {

// Answers one text in one context, so that a test sees which context a text is asked in.
class ContextTranslator : public QTranslator
{
public:
    // Qt asks each installed translator in turn and takes the first non-null result, so a text
    // that this class does not answer falls through to its source text.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        // Both the full context name with its namespace and the source text must match; "Random"
        // asked for in another context stays untranslated.
        if (QByteArray(context) == "QVelto::ServerListModel" && QByteArray(sourceText) == "Random")
            return QStringLiteral("Al\u00e9atoire");
        return QString();
    }
    // The base class reports a translator with no loaded file as empty, and installTranslator()
    // then returns false; this one has no file but does have an answer.
    bool isEmpty() const override { return false; }
};

// Reads the display text of each index, so the indexes must point at the domain column. The order
// of the input is kept, which lets bestServerOrder() compare it directly.
QStringList domainsOf(const QList<QModelIndex> &indexes)
{
    QStringList out;
    for (const QModelIndex &i : indexes)
        out << i.data().toString();
    return out;
}

} // namespace

// Qt Test runs init() and cleanup() around each test and each data row, so every case starts with
// a new directory, database and model. The tests build the table with makeDb(), adjust it with
// plain SQL where needed, and only then create the model, so that its first read sees the adjusted
// rows. Tests of anything but measurement take the model from quietModel(); the measuring tests
// construct it themselves and let the event loop deliver the answers.
class TestServerListModel : public QObject
{
    Q_OBJECT

private:
    // Declared before the database and the model because members are destroyed in reverse order:
    // the directory has to outlast the file kept in it.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<ServerListDb> db_;
    // Holds a raw pointer to the database in db_, so it must be destroyed first.
    std::unique_ptr<ServerListModel> model_;

    // A database holding exactly these servers (no built-in list is linked here).
    bool makeDb(const QList<FakeServer> &servers)
    {
        db_ = std::make_unique<ServerListDb>(dir_->filePath(QStringLiteral("data/server_data.sqlite")), nullptr);
        if (!db_->init())
            return false;
        // The servers go in as a JSON response, the same way a web refresh delivers them later in
        // these tests.
        db_->setNewServerListFromResponse(serverListJson(servers));
        // Comparing the stored rows with the input catches a server that was refused on import.
        // The random entry is not of type 0, so an empty list gives 0 == 0 and succeeds.
        return ServersTest::count(QStringLiteral("type = 0")) == servers.size();
    }

    // A model whose measurement is stopped at once, for tests of everything else.
    ServerListModel *quietModel()
    {
        model_ = std::make_unique<ServerListModel>(db_.get());
        // Called before control returns to the event loop. The addresses stay registered as
        // pending, which hiddenServers() relies on.
        model_->pausePing();
        return model_.get();
    }

    // Searches the current model on each call, since row numbers may not hold after the table is
    // read again. Returns -1 for a domain that is not shown, and hiddenServers() uses that as its
    // test for absence.
    int rowOf(const QString &domain) const
    {
        for (int row = 0; row < model_->rowCount(); ++row)
            if (model_->index(row, ServerListModel::DomainColumn).data().toString() == domain)
                return row;
        return -1;
    }

    // An unknown domain passes row -1 on to index(), so check with rowOf() first where absence is
    // possible.
    QModelIndex at(const QString &domain) const { return model_->index(rowOf(domain), 0); }

    // The last two flags of a server are hidden and private. Open and locked servers alternate so
    // that the successor of open1 depends on the lock display: open2 when private servers are
    // skipped, locked1 when they are not.
    static QList<FakeServer> lockFixture()
    {
        return {ServersTest::server(QStringLiteral("open1.localhost"), QStringLiteral("127.0.4.1")),
                ServersTest::server(QStringLiteral("locked1.localhost"), QStringLiteral("127.0.4.2"), false, true),
                ServersTest::server(QStringLiteral("open2.localhost"), QStringLiteral("127.0.4.3")),
                ServersTest::server(QStringLiteral("locked2.localhost"), QStringLiteral("127.0.4.4"), false, true)};
    }

private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // A static setting outlives the test that changed it; hiddenServers() sets it to true and
        // does not put it back.
        VeltoSettings::bShowHiddenServers_ = false;
    }

    void cleanup()
    {
        model_.reset();
        db_.reset();
        // Must come after the model and the database are gone: Qt warns about removing a
        // connection that is still in use, and the next test opens its own file under the default
        // name.
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    }

    void readsAServer()
    {
        FakeServer full = ServersTest::server(QStringLiteral("full.localhost"), QStringLiteral("127.0.4.1;127.0.4.2"));
        FakeServer bare = ServersTest::server(QStringLiteral("bare.localhost"), QString());
        QVERIFY(makeDb({full, bare}));
        // Written before quietModel() so that the model reads the row with its NULL user. The key
        // is left in place, which shows further down that a missing user alone blanks both parts
        // of the pair.
        QVERIFY(ServersTest::exec({QStringLiteral("UPDATE SERVER_LIST SET ssh_user = NULL WHERE domain = 'bare.localhost'")}));
        ServerListModel *model = quietModel();
        // Two servers and the random entry.
        QCOMPARE(model->rowCount(), 3);

        const QModelIndex f = at(full.domain);
        // The pool is one string split at semicolons, with the order kept.
        QCOMPARE(model->indexIpList(f), QStringList({"127.0.4.1", "127.0.4.2"}));
        QCOMPARE(model->indexCaBase64Data(f), QString::fromLatin1(full.caPem.toBase64()));
        QCOMPARE(model->indexSshAuthData(f),
                 qMakePair(QStringLiteral("tunnel"), QString::fromLatin1(full.sshKeyPem.toBase64())));
        QCOMPARE(model->indexCountryCode(f), QStringLiteral("de"));
        QCOMPARE(model->indexServerName(f), full.name);
        // -1 stands for a server without a measurement, which is distinct from a round trip of 0
        // ms.
        QCOMPARE(model->indexRtt(f), -1);
        QCOMPARE(model->indexServerRowType(f), ServerListModel::RealServerRow);
        QVERIFY(!model->indexIsPrivate(f));

        const QModelIndex b = at(bare.domain);
        // Splitting an empty pool gives a list with one empty string, not an empty list, so
        // callers cannot use isEmpty() on the list to detect a server without an address.
        QCOMPARE(model->indexIpList(b), QStringList({QString()}));
        QCOMPARE(model->indexSshAuthData(b), qMakePair(QString(), QString())); // no user: neither

        const QModelIndex random = at(ServerListDb::randomServerDomain());
        QCOMPARE(model->indexServerRowType(random), ServerListModel::RandomServerRow);
        QCOMPARE(model->indexIpList(random), QStringList({QString()}));
        QVERIFY(!model->indexIsPrivate(random));
        QCOMPARE(model->indexServerName(random), QStringLiteral("Random"));
        QCOMPARE(model->selectedServerDomainIndex().data().toString(), ServerListDb::randomServerDomain());
        QCOMPARE(model->selectedServerNameIndex().column(), int(ServerListModel::NameColumn));

        // An index that names no row.
        const QModelIndex none = model->index(99, 0);
        // The fallbacks differ from the values of a fresh row: private is true, the round trip is
        // 0 instead of -1, and the address list is really empty. Code that tells a missing row
        // from an unmeasured one depends on this difference.
        QVERIFY(model->indexIsPrivate(none));
        QCOMPARE(model->indexServerRowType(none), ServerListModel::RealServerRow);
        QCOMPARE(model->indexRtt(none), 0);
        QCOMPARE(model->indexIpList(none), QStringList());
        QCOMPARE(model->indexServerName(none), QString());

        // The private column shows no text; its UserRole is the stored flag.
        QVERIFY(!model->index(f.row(), ServerListModel::PrivateColumn).data().isValid());
        QCOMPARE(model->index(f.row(), ServerListModel::PrivateColumn).data(Qt::UserRole), QVariant(false));
    }

    void randomRowNameIsTranslatedInTheModelsContext()
    {
        // With no servers the table still has its random entry, the one row whose name is looked
        // up as a translatable text.
        QVERIFY(makeDb({}));
        ServerListModel *model = quietModel();
        ContextTranslator translator;
        // Installed after the model was built, so the test also fails if the name is fixed at
        // construction.
        QCoreApplication::installTranslator(&translator);
        const QString name = model->indexServerName(at(ServerListDb::randomServerDomain()));
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(name, QStringLiteral("Al\u00e9atoire"));
    }

    void hiddenServers_data()
    {
        QTest::addColumn<bool>("showHidden");
        QTest::newRow("hidden servers left out") << false;
        QTest::newRow("hidden servers shown") << true;
    }

    void hiddenServers()
    {
        QFETCH(bool, showHidden);
        // Has to be set before the model is created, because the rows are chosen when the table is
        // read.
        VeltoSettings::bShowHiddenServers_ = showHidden;
        QVERIFY(makeDb({ServersTest::server(QStringLiteral("shown.localhost"), QStringLiteral("127.0.4.1")),
                        ServersTest::server(QStringLiteral("hidden.localhost"), QStringLiteral("127.0.4.2"), true)}));
        ServerListModel *model = quietModel();
        // The random entry counts as a row here, but sortByPingReply() below leaves it out, hence
        // 3 against 2 and 2 against 1.
        QCOMPARE(model->rowCount(), showHidden ? 3 : 2);
        QCOMPARE(rowOf(QStringLiteral("hidden.localhost")) >= 0, showHidden);
        QCOMPARE(model->sortByPingReply().size(), showHidden ? 2 : 1);
        // A server that is not shown is not pinged either.
        QCOMPARE(model->pendingPingAddresses().contains(QStringLiteral("127.0.4.2")), showHidden);
    }

    void lockDisplayAndAutomaticChoice_data()
    {
        QTest::addColumn<bool>("showLock");
        QTest::addColumn<QStringList>("eligible");
        QTest::newRow("no account: private servers locked") << true << QStringList({"open1.localhost", "open2.localhost"});
        QTest::newRow("signed in: every server")
            << false << QStringList({"open1.localhost", "locked1.localhost", "open2.localhost", "locked2.localhost"});
    }

    void lockDisplayAndAutomaticChoice()
    {
        QFETCH(bool, showLock);
        QFETCH(QStringList, eligible);
        QVERIFY(makeDb(lockFixture()));
        ServerListModel *model = quietModel();
        model->setShowLock(showLock);
        QCOMPARE(model->showLock(), showLock);

        // Nothing is measured here and unmeasured servers have no fixed order, so both lists are
        // sorted before they are compared.
        QStringList order = domainsOf(model->sortByPingReply());
        order.sort();
        QStringList expected = eligible;
        expected.sort();
        QCOMPARE(order, expected);

        QSet<QString> picked;
        // The choice is random, so the number of draws must make a miss negligible. With four
        // equally likely servers, the chance that some server is never drawn in 80 tries is about
        // 4 * 0.75^80, or 4 in 10^10.
        for (int i = 0; i < 80; ++i) {
            model->selectRandomServer();
            picked.insert(model->selectedServerDomainIndex().data().toString());
        }
        QCOMPARE(picked, QSet<QString>(eligible.cbegin(), eligible.cend())); // each one, and only those

        // The next eligible server after the first one, without wrapping around.
        const QModelIndex first = at(QStringLiteral("open1.localhost"));
        // The search goes by table order, not by round trip: open2 with the lock shown, locked1
        // without it.
        QCOMPARE(model->nextRealServerIndex(first).data().toString(), eligible.at(1));
        QVERIFY(!model->nextRealServerIndex(at(eligible.last())).isValid());

        // The lock decoration follows the display; the private flag does not.
        const int locked = rowOf(QStringLiteral("locked1.localhost"));
        const QVariant lock = model->index(locked, ServerListModel::PrivateColumn).data(Qt::DecorationRole);
        QCOMPARE(lock.isValid(), showLock);
        if (showLock)
            QCOMPARE(lock.userType(), int(QMetaType::QPixmap));
        QVERIFY(!model->index(rowOf(QStringLiteral("open1.localhost")), ServerListModel::PrivateColumn)
                     .data(Qt::DecorationRole).isValid());
        QVERIFY(model->indexIsPrivate(at(QStringLiteral("locked1.localhost"))));

        // Asked for, a private server is still selected.
        model->selectNewServerWithRow(locked);
        QCOMPARE(model->selectedServerNameIndex().row(), locked);
    }

    void flagAndRandomIcons()
    {
        FakeServer noCountry = ServersTest::server(QStringLiteral("nowhere.localhost"), QStringLiteral("127.0.4.1"));
        // Without a country code there is no flag to show, and the name column must then give an
        // invalid variant, not an empty pixmap.
        noCountry.countryCode.clear();
        QVERIFY(makeDb({noCountry, ServersTest::server(QStringLiteral("de.localhost"), QStringLiteral("127.0.4.2"))}));
        ServerListModel *model = quietModel();
        const auto decoration = [&](const QString &domain) {
            return model->index(rowOf(domain), ServerListModel::NameColumn).data(Qt::DecorationRole);
        };
        QCOMPARE(decoration(QStringLiteral("de.localhost")).userType(), int(QMetaType::QPixmap));
        QCOMPARE(decoration(ServerListDb::randomServerDomain()).userType(), int(QMetaType::QPixmap));
        QVERIFY(!decoration(QStringLiteral("nowhere.localhost")).isValid());
    }

    void bestServerOrder()
    {
        QList<FakeServer> list;
        // d, e and f share one country code in three spellings, to show that the comparison
        // ignores case.
        const QList<QPair<QString, QString>> servers = {{"a", "de"}, {"b", "nl"}, {"c", "us"},
                                                        {"d", "sa"}, {"e", "SA"}, {"f", "Sa"}, {"g", "fr"}};
        for (int i = 0; i < servers.size(); ++i)
            list << ServersTest::server(servers[i].first + QStringLiteral(".localhost"),
                                        QStringLiteral("127.0.4.%1").arg(i + 1), false, false, servers[i].second);
        QVERIFY(makeDb(list));
        // The round trips are written straight into the table, so no ping is needed. d, e and f
        // get low values (5, 1 and 10) on purpose: by time alone e and d would lead the list, yet
        // they must end up behind a with its 30.
        QVERIFY(ServersTest::exec({QStringLiteral("UPDATE SERVER_LIST SET rtt = CASE domain "
                                                  "WHEN 'a.localhost' THEN 30 WHEN 'b.localhost' THEN 10 "
                                                  "WHEN 'c.localhost' THEN -1 WHEN 'd.localhost' THEN 5 "
                                                  "WHEN 'e.localhost' THEN 1 WHEN 'f.localhost' THEN 10 "
                                                  "WHEN 'g.localhost' THEN 20 ELSE -1 END")}));
        ServerListModel *model = quietModel();
        const QStringList order = domainsOf(model->sortByPingReply());
        QCOMPARE(order.size(), 7);
        // The measured servers outside "SA" in rising order: b 10, g 20, a 30.
        QCOMPARE(order.mid(0, 3), QStringList({"b.localhost", "g.localhost", "a.localhost"}));
        // Unmeasured servers and those in "SA" (any case) come last, in no fixed order.
        QStringList tail = order.mid(3);
        tail.sort();
        QCOMPARE(tail, QStringList({"c.localhost", "d.localhost", "e.localhost", "f.localhost"}));
    }

    void selectionReachesTheFileOnlyWhenSubmitted()
    {
        QVERIFY(makeDb(lockFixture()));
        ServerListModel *model = quietModel();
        const int open2 = rowOf(QStringLiteral("open2.localhost"));
        // Counts the change signals of the selection; it is cleared and used again at the end to
        // show that a pointless selection emits none.
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        model->selectNewServerWithRow(open2);
        QCOMPARE(changed.count(), 2); // the old row cleared, the new one set
        QCOMPARE(model->selectedServerNameIndex().row(), open2);
        QCOMPARE(ServersTest::selectedDomain(), ServerListDb::randomServerDomain()); // not yet in the file

        // A change of the lock display submits it; the web refresh then keeps it.
        model->setShowLock(false);
        // Read from the file, not from the model, so this shows that setShowLock() wrote the
        // pending selection out.
        QCOMPARE(ServersTest::selectedDomain(), QStringLiteral("open2.localhost"));
        // The refresh reads the table again, and the selection survives only because it was
        // already stored there.
        db_->setNewServerListFromResponse(serverListJson(lockFixture()));
        QCOMPARE(model->selectedServerDomainIndex().data().toString(), QStringLiteral("open2.localhost"));

        // A selection not submitted before the table is read again is gone.
        model->selectNewServerWithRow(rowOf(QStringLiteral("open1.localhost")));
        db_->setNewServerListFromResponse(serverListJson(lockFixture()));
        // open1 was selected in the model alone; the refresh discards that and brings back open2,
        // the last selection stored.
        QCOMPARE(model->selectedServerDomainIndex().data().toString(), QStringLiteral("open2.localhost"));

        // Selecting the selected row, or a row that does not exist, changes nothing.
        changed.clear();
        model->selectNewServerWithRow(rowOf(QStringLiteral("open2.localhost")));
        // rowCount() is one past the last row and -1 is what rowOf() gives for an unknown domain;
        // both must be ignored without clearing the present selection.
        model->selectNewServerWithRow(model->rowCount());
        model->selectNewServerWithRow(-1);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(model->selectedServerDomainIndex().data().toString(), QStringLiteral("open2.localhost"));
    }

    void everyRowOfALargeCatalogueIsMeasured()
    {
        VELTO_REQUIRE_ROOT();
        const QList<FakeServer> list = ServersTest::servers(300);
        QVERIFY(makeDb(list));
        // Built directly and not through quietModel(), so that the measurement keeps running.
        model_ = std::make_unique<ServerListModel>(db_.get());
        ServerListModel *model = model_.get();
        QCOMPARE(model->rowCount(), 301);
        // Row 0 is the random entry, so row 290 holds server s290. A row this far down also shows
        // that the selection survives rereads of a long table.
        const int chosen = 290;
        const QString chosenDomain = model->index(chosen, 0).data().toString();
        QVERIFY(chosenDomain.startsWith(QLatin1String("s290.")));
        model->selectNewServerWithRow(chosen);

        // Counts results in the file, so it waits for measuring and storing together. The random
        // entry is excluded by its type.
        QTRY_COMPARE_WITH_TIMEOUT(ServersTest::count(QStringLiteral("type = 0 AND rtt >= 0")), 300, 30000);
        QTRY_VERIFY(model->pendingPingAddresses().isEmpty());
        QCOMPARE(model->rowCount(), 301);
        for (int row = 1; row < model->rowCount(); ++row)
            QVERIFY2(model->indexRtt(model->index(row, 0)) >= 0, qPrintable(QString::number(row)));
        const QStringList order = domainsOf(model->sortByPingReply());
        QCOMPARE(order.size(), 300);
        // A set drops duplicates, so 300 here together with the 300 above means that no server is
        // listed twice or lost.
        QCOMPARE(QSet<QString>(order.cbegin(), order.cend()).size(), 300);
        QCOMPARE(model->selectedServerNameIndex().row(), chosen);
        // The test never submits the selection itself; storing the round trips carried it into the
        // file as well.
        QCOMPARE(ServersTest::selectedDomain(), chosenDomain);
    }

    void addressesAreMeasuredInTheirCanonicalForm()
    {
        VELTO_REQUIRE_ROOT();
        // The web list carries strict IPv4 literals; a table written otherwise (an older file)
        // may spell an address in any form QHostAddress reads.
        const QStringList domains{"zeros", "spaced", "mapped", "first", "last", "name"};
        // Matches the domains above by position. The second address of "zeros" must not appear
        // among the pending ones, since only the first of a pool is measured, and the pool of
        // "name" holds a host name, which is not an address and is not resolved.
        const QStringList pools{"127.0.01.05;127.0.0.9", " 127.0.1.6 ", "::FFFF:127.0.1.8", "127.0.1.7",
                                "127.0.1.7", "server.localhost"};
        QList<FakeServer> list;
        // Each server is imported with a valid address first; the unusual spellings are put in
        // afterwards with SQL, which goes round the checks of the import.
        for (const QString &d : domains)
            list << ServersTest::server(d + QStringLiteral(".localhost"), QStringLiteral("127.0.1.99"));
        QVERIFY(makeDb(list));
        QStringList updates;
        for (int i = 0; i < domains.size(); ++i)
            updates << QStringLiteral("UPDATE SERVER_LIST SET ippool = '%1' WHERE domain = '%2.localhost'")
                           .arg(pools[i], domains[i]);
        QVERIFY(ServersTest::exec(updates));
        model_ = std::make_unique<ServerListModel>(db_.get());
        ServerListModel *model = model_.get();
        // Six rows leave four entries: "first" and "last" share one address and "name" gives none.
        // The event loop has not run since the model was built, so no answer can have removed an
        // entry yet.
        QCOMPARE(model->pendingPingAddresses(),
                 QStringList({"127.0.1.5", "127.0.1.6", "127.0.1.7", "::ffff:127.0.1.8"}));
        QTRY_VERIFY(model->pendingPingAddresses().isEmpty());
        // Only this check waits for the file; the ones after it read at once and so rely on the
        // results being stored together.
        QTRY_VERIFY(ServersTest::cell(QStringLiteral("zeros.localhost"), QStringLiteral("rtt")).toInt() >= 0);
        QVERIFY(ServersTest::cell(QStringLiteral("spaced.localhost"), QStringLiteral("rtt")).toInt() >= 0);
        QVERIFY(ServersTest::cell(QStringLiteral("mapped.localhost"), QStringLiteral("rtt")).toInt() >= 0);
        // Of two rows with one first address, the one registered last gets the result.
        QVERIFY(ServersTest::cell(QStringLiteral("last.localhost"), QStringLiteral("rtt")).toInt() >= 0);
        QCOMPARE(ServersTest::cell(QStringLiteral("first.localhost"), QStringLiteral("rtt")).toInt(), -1);
        QCOMPARE(ServersTest::cell(QStringLiteral("name.localhost"), QStringLiteral("rtt")).toInt(), -1);
    }

    void pauseAndResume()
    {
        VELTO_REQUIRE_ROOT();
        QVERIFY(makeDb(ServersTest::servers(3, QStringLiteral("p"))));
        model_ = std::make_unique<ServerListModel>(db_.get());
        ServerListModel *model = model_.get();
        // Storing results makes the model read its table again, so a reset serves as the sign that
        // something was submitted.
        QSignalSpy reread(model, &QAbstractItemModel::modelReset);
        model->pausePing();
        QVERIFY(model->isPingPaused());
        QVERIFY(!reread.wait(800)); // nothing measured, nothing submitted
        QCOMPARE(ServersTest::count(QStringLiteral("rtt >= 0")), 0);
        // Pausing keeps the addresses registered, so that resumePing() has something to continue
        // with.
        QCOMPARE(model->pendingPingAddresses().size(), 3);

        // A refresh while paused registers the new list but pings nothing.
        QList<FakeServer> longer = ServersTest::servers(4, QStringLiteral("p"));
        QSignalSpy refreshed(model, &ServerListModel::contentRefreshed);
        db_->setNewServerListFromResponse(serverListJson(longer));
        // The refresh is finished when the call returns; there is no wait here.
        QCOMPARE(refreshed.count(), 1);
        QCOMPARE(model->pendingPingAddresses().size(), 4);
        reread.clear();
        QVERIFY(!reread.wait(800));
        QCOMPARE(ServersTest::count(QStringLiteral("rtt >= 0")), 0);

        model->resumePing();
        QVERIFY(!model->isPingPaused());
        // Four, not three: resuming measures the list registered during the pause.
        QTRY_COMPARE(ServersTest::count(QStringLiteral("type = 0 AND rtt >= 0")), 4);
        QVERIFY(model->pendingPingAddresses().isEmpty());

        // A reload shows every server unmeasured until its answer is back.
        model->reloadServerList();
        // Four servers and the random entry. Checked without returning to the event loop, so no
        // new answer can have come in yet.
        QCOMPARE(ServersTest::count(QStringLiteral("rtt = -1")), 5);
        for (int row = 0; row < model->rowCount(); ++row)
            QCOMPARE(model->indexRtt(model->index(row, 0)), -1);
        QTRY_COMPARE(ServersTest::count(QStringLiteral("type = 0 AND rtt >= 0")), 4);
    }

    void silentServerGetsNoRoundTripAfterFiveAttempts()
    {
        VELTO_REQUIRE_ROOT();
        // A separate network namespace keeps the packet rules below away from the host's own
        // loopback traffic.
        VeltoTest::NetNamespace ns(QStringLiteral("srvping"));
        QVERIFY2(ns.create(), qPrintable(ns.errorString()));
        const QStringList nft{QStringLiteral("nft")};
        QVERIFY(ns.run(nft + QStringList{"add", "table", "inet", "veltosilent"}));
        QVERIFY(ns.run(nft + QStringList{"add", "chain", "inet", "veltosilent", "out", "{", "type", "filter", "hook",
                                         "output", "priority", "0", ";", "}"}));
        // Two chains are needed because over loopback a request and its answer both pass through
        // this one namespace: requests are counted on output, answers dropped on input.
        QVERIFY(ns.run(nft + QStringList{"add", "chain", "inet", "veltosilent", "in", "{", "type", "filter", "hook",
                                         "input", "priority", "0", ";", "}"}));
        // The requests go out (and are counted); the answers never arrive.
        QVERIFY(ns.run(nft + QStringList{"add", "rule", "inet", "veltosilent", "out", "ip", "daddr", "127.0.6.66",
                                         "icmp", "type", "echo-request", "counter"}));
        QVERIFY(ns.run(nft + QStringList{"add", "rule", "inet", "veltosilent", "in", "ip", "saddr", "127.0.6.66",
                                         "icmp", "type", "echo-reply", "drop"}));

        QVERIFY(makeDb({ServersTest::server(QStringLiteral("silent.localhost"), QStringLiteral("127.0.6.66")),
                        ServersTest::server(QStringLiteral("answers.localhost"), QStringLiteral("127.0.6.67"))}));
        // A recognisable old value that a loopback ping stays well below. It makes three states
        // distinct: 55 for not yet decided, less than 55 for answered, and -1 for given up.
        QVERIFY(ServersTest::exec({QStringLiteral("UPDATE SERVER_LIST SET rtt = 55 WHERE type = 0")}));
        {
            // The model's pings go out inside the namespace.
            VeltoTest::NamespaceScope scope(ns);
            QVERIFY(scope.ok());
            // On Linux a socket stays in the network namespace it was created in. The scope
            // therefore covers only the construction, and the later attempts, sent from the event
            // loop after it has ended, depend on the sockets being opened here.
            model_ = std::make_unique<ServerListModel>(db_.get());
        }
        QTRY_VERIFY(ServersTest::cell(QStringLiteral("answers.localhost"), QStringLiteral("rtt")).toInt() < 55);
        // A server that has not answered keeps its old round trip while attempts remain; one
        // missed answer must not wipe it.
        QCOMPARE(ServersTest::cell(QStringLiteral("silent.localhost"), QStringLiteral("rtt")).toInt(), 55);
        // Five attempts of 2 s each.
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(ServersTest::cell(QStringLiteral("silent.localhost"), QStringLiteral("rtt")).toInt(),
                                  -1, 16000);
        // The clock starts only after the other server has answered, when the first attempt is
        // already under way, so the full five timeouts (10 s) cannot be demanded. Four of them, 8
        // s, is the lower bound, and the 16 s above leaves room for a slow machine.
        QVERIFY(clock.elapsed() >= 4 * ServerListModel::kPingTimeoutMs);
        QVERIFY(model_->pendingPingAddresses().isEmpty());
        QByteArray out;
        QVERIFY(ns.run(nft + QStringList{"list", "chain", "inet", "veltosilent", "out"}, &out));
        const QRegularExpression packets(QStringLiteral("counter packets (\\d+)"));
        const auto match = packets.match(QString::fromUtf8(out));
        QVERIFY2(match.hasMatch(), out.constData());
        // The rule matches only echo requests to the silent address, so the pings to the other
        // server do not disturb the count.
        QCOMPARE(match.captured(1).toInt(), ServerListModel::kPingAttempts);
    }
};

// Creates the application object that the event loop, the translator and the pixmaps need. The
// .moc include after it is required because a class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(TestServerListModel)
#include "tst_serverlistmodel.moc"
