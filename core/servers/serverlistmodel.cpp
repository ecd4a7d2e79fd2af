/*
 * Presents the server table to views and callers and measures the round trip to servers' first
 * addresses. A refresh loads the rows, rebuilds the domain-to-row map, announces the new content
 * and sends pings; a finished ping is traced from address to domain to row, and its result is
 * cached in the model until a queued submission writes it. Edits live in that cache until
 * submitAll(), and select() drops whatever was not submitted, so code that edits and then re-reads
 * must submit first. The row type and the private flag decide which servers can be picked at
 * random, ordered or stepped to.
 */
#include "servers/serverlistmodel.h"
#include "servers/serverlistdb.h"
#include "settings/veltosettings.h"

#include "qicmpping.h"

#include <QHostAddress>
#include <QPixmap>
#include <QRandomGenerator>
#include <QSqlDatabase>

#include <algorithm>
#include <limits>

namespace QVelto {

namespace {

const char kFlagPath[] = ":/veltocoreres/images/flags/32/%1.png";
const char kRandomIconPath[] = ":/veltocoreres/images/icons/32/random_icon.png";
const char kLockIconPath[] = ":/veltocoreres/images/icons/32/lock.png";

// An SQL NULL arrives as a variant that is valid but null, so validity alone does not show that a
// column has a value.
bool holdsText(const QVariant &value)
{
    return value.isValid() && !value.isNull() && value.canConvert<QString>();
}

} // namespace

// The default database connection must exist before construction, because the base class takes it
// here. The ping signal is connected before refreshContent() sends the first pings.
ServerListModel::ServerListModel(ServerListDb *db, QObject *parent)
    : QSqlTableModel(parent, QSqlDatabase::database())
    , db_(db)
{
    ping_ = new QIcmpPing(this);
    connect(ping_, &QIcmpPing::requestCompleted, this, &ServerListModel::processPingReply);

    setEditStrategy(QSqlTableModel::OnManualSubmit);
    setTable(db_->tableName());
    // The filter applies to each later select() too, so with it set hidden rows are neither
    // measured nor selectable, and a selected row that is hidden is not found.
    if (!VeltoSettings::bShowHiddenServers_)
        setFilter(QStringLiteral("hidden = 0"));

    refreshContent();
    connect(db_, &ServerListDb::serverListChanged, this, &ServerListModel::refreshContent);
}

ServerListModel::~ServerListModel() = default;

// submitAll() also ends up here after a successful write, so row numbers and the domain map are
// renewed by each submission as well as by each refresh.
bool ServerListModel::select()
{
    // Qt's SQLite model loads rows lazily, 255 at a time; every reader of this model
    // (the measurement, the best-server order, the selection) needs all of them.
    const bool ok = QSqlTableModel::select();
    while (canFetchMore())
        fetchMore();
    rowOfDomain_.clear();
    const int rows = rowCount();
    rowOfDomain_.reserve(rows);
    for (int row = 0; row < rows; ++row)
        rowOfDomain_.insert(QSqlTableModel::data(index(row, DomainColumn), Qt::DisplayRole).toString(), row);
    return ok;
}

// Adds icons to the name and private columns and leaves the rest to the base class. The private
// flag is withheld from the display role so that views show no raw number; code that needs the
// flag must ask for Qt::UserRole.
QVariant ServerListModel::data(const QModelIndex &idx, int role) const
{
    if (!idx.isValid())
        return QSqlTableModel::data(idx, role);
    if (idx.column() == NameColumn && role == Qt::DecorationRole) {
        // The country code goes into the resource path as stored, so "de" gives ".../32/de.png". A
        // code takes precedence over the Random icon, which is used only when the code is empty.
        const QString code = text(idx.row(), CountryCodeColumn);
        if (!code.isEmpty())
            return QPixmap(QString::fromLatin1(kFlagPath).arg(code));
        if (indexServerRowType(idx) == RandomServerRow)
            return QPixmap(QString::fromLatin1(kRandomIconPath));
        return QVariant();
    }
    if (idx.column() == PrivateColumn) {
        const bool stored = QSqlTableModel::data(idx, Qt::DisplayRole).toBool();
        switch (role) {
        case Qt::DecorationRole:
            return stored && showLock_ ? QVariant(QPixmap(QString::fromLatin1(kLockIconPath))) : QVariant();
        case Qt::UserRole:
            return QVariant(stored);
        case Qt::DisplayRole:
            return QVariant();
        default:
            break;
        }
    }
    return QSqlTableModel::data(idx, role);
}

QString ServerListModel::text(int row, int column) const
{
    const QVariant value = data(index(row, column), Qt::DisplayRole);
    return holdsText(value) ? value.toString() : QString(QLatin1String(""));
}

QString ServerListModel::indexCaBase64Data(const QModelIndex &idx) const
{
    return text(idx.row(), CaColumn);
}

QString ServerListModel::indexCountryCode(const QModelIndex &idx) const
{
    return text(idx.row(), CountryCodeColumn);
}

// NULL gives an empty list, but an empty string gives a list with one empty entry, because empty
// parts are kept. Callers must therefore check the entry itself as well as the list.
QStringList ServerListModel::indexIpList(const QModelIndex &idx) const
{
    const QVariant value = data(index(idx.row(), IpPoolColumn), Qt::DisplayRole);
    if (!holdsText(value))
        return {};
    return value.toString().split(QLatin1Char(';'), Qt::KeepEmptyParts);
}

bool ServerListModel::indexIsPrivate(const QModelIndex &idx) const
{
    if (indexServerRowType(idx) == RandomServerRow)
        return false;
    // For an existing row the user role yields a Bool. Any other type means the index lies outside
    // the table, and such a server is reported as private.
    const QVariant value = data(index(idx.row(), PrivateColumn), Qt::UserRole);
    if (value.type() != QVariant::Bool)
        return true;
    return value.toBool();
}

// Returns the stored number unchanged: -1 after a failed measurement, where the ordering would use
// kUnreachableRtt instead.
int ServerListModel::indexRtt(const QModelIndex &idx) const
{
    return data(index(idx.row(), RttColumn), Qt::DisplayRole).toInt();
}

QString ServerListModel::indexServerName(const QModelIndex &idx) const
{
    if (indexServerRowType(idx) == RandomServerRow)
        return tr("Random");
    return text(idx.row(), NameColumn);
}

ServerListModel::ServerRowType ServerListModel::indexServerRowType(const QModelIndex &idx) const
{
    return data(index(idx.row(), TypeColumn), Qt::DisplayRole).toInt() == 1 ? RandomServerRow : RealServerRow;
}

// The pair is complete or empty: if either column is NULL, both parts come back empty, so a user
// name is never returned without its key.
QPair<QString, QString> ServerListModel::indexSshAuthData(const QModelIndex &idx) const
{
    const QVariant user = data(index(idx.row(), SshUserColumn), Qt::DisplayRole);
    const QVariant key = data(index(idx.row(), SshKeyColumn), Qt::DisplayRole);
    if (!holdsText(user) || !holdsText(key))
        return qMakePair(QString(QLatin1String("")), QString(QLatin1String("")));
    return qMakePair(user.toString(), key.toString());
}

QModelIndex ServerListModel::selectedServerNameIndex() const
{
    const int rows = rowCount();
    for (int row = 0; row < rows; ++row) {
        if (data(index(row, SelectedColumn), Qt::DisplayRole).toInt() == 1)
            return index(row, NameColumn);
    }
    return QModelIndex();
}

QModelIndex ServerListModel::selectedServerDomainIndex() const
{
    const QModelIndex name = selectedServerNameIndex();
    return name.isValid() ? index(name.row(), DomainColumn) : QModelIndex();
}

// Clears the old mark before setting the new one, which keeps a single row selected. Both edits
// stay in the cache, visible through data() at once, and reach the database with the next
// submitAll().
void ServerListModel::selectNewServerWithRow(int row)
{
    // A row that does not exist would only clear the selection.
    if (row < 0 || row >= rowCount())
        return;
    const QModelIndex current = selectedServerNameIndex();
    if (current.isValid() && current.row() == row)
        return;
    if (current.isValid())
        setData(index(current.row(), SelectedColumn), 0, Qt::EditRole);
    setData(index(row, SelectedColumn), 1, Qt::EditRole);
    qDebug().noquote() << QStringLiteral("Selected server was changed to: ") + indexServerName(index(row, NameColumn));
}

// Random is never eligible, and private servers are eligible only while the lock display is off.
// The flag is read through Qt::UserRole because the display role of that column is empty.
bool ServerListModel::isEligible(int row) const
{
    const QModelIndex idx = index(row, DomainColumn);
    if (indexServerRowType(idx) == RandomServerRow)
        return false;
    return !showLock_ || !data(index(row, PrivateColumn), Qt::UserRole).toBool();
}

void ServerListModel::selectRandomServer()
{
    QList<int> eligible;
    const int rows = rowCount();
    for (int row = 0; row < rows; ++row) {
        if (isEligible(row))
            eligible.append(row);
    }
    if (eligible.isEmpty())
        return;
    // The upper limit of bounded() is exclusive, so each drawn number is a valid position in the
    // list. The draw may hit the server already selected, which changes nothing.
    selectNewServerWithRow(eligible.at(QRandomGenerator::global()->bounded(eligible.size())));
}

// Negative results and country code SA are both treated as 7777, above the 2000 ms ping timeout.
// With round trips of 40, -1 and 20 for an SA server, the first sorts ahead and the other two tie.
bool ServerListModel::pingOrderLess(const QModelIndex &a, const QModelIndex &b)
{
    const auto effectiveRtt = [](const QModelIndex &idx) {
        const QAbstractItemModel *model = idx.model();
        const int rtt = model->index(idx.row(), RttColumn).data().toInt();
        const QString code = model->index(idx.row(), CountryCodeColumn).data().toString().toUpper();
        return (rtt < 0 || code == QLatin1String("SA")) ? kUnreachableRtt : rtt;
    };
    return effectiveRtt(a) < effectiveRtt(b);
}

QList<QModelIndex> ServerListModel::sortByPingReply()
{
    QList<QModelIndex> list;
    const int rows = rowCount();
    for (int row = 0; row < rows; ++row) {
        if (isEligible(row))
            list.append(index(row, DomainColumn));
    }
    // std::sort is not stable, so servers with equal effective round trips come in no particular
    // order. The indexes are not persistent: use them before the next select().
    std::sort(list.begin(), list.end(), &ServerListModel::pingOrderLess);
    return list;
}

// Walks in table order, not in ping order, and keeps the column of the given index.
QModelIndex ServerListModel::nextRealServerIndex(const QModelIndex &idx)
{
    const int rows = rowCount();
    for (int row = idx.row() + 1; row < rows; ++row) {
        if (isEligible(row))
            return index(row, idx.column());
    }
    return QModelIndex();
}

// The maps are keyed by this form because processPingReply() looks up targetAddress().toString();
// a key in another spelling would never be matched to its answer.
QString ServerListModel::canonicalAddress(const QString &text)
{
    const QHostAddress address(text);
    if (address.protocol() != QAbstractSocket::IPv4Protocol && address.protocol() != QAbstractSocket::IPv6Protocol)
        return QString();
    return address.toString();
}

int ServerListModel::findRowByDomain(const QString &domain) const
{
    // Domains are the table's primary key, so each names one row at most.
    const int row = rowOfDomain_.value(domain, -1);
    // The remembered row is checked against the current content, so a stale entry yields -1
    // instead of another server's row.
    if (row >= 0 && row < rowCount() && data(index(row, DomainColumn), Qt::DisplayRole).toString() == domain)
        return row;
    return -1;
}

void ServerListModel::registerPings()
{
    const int rows = rowCount();
    for (int row = 0; row < rows; ++row) {
        if (data(index(row, TypeColumn), Qt::DisplayRole).toInt() != RealServerRow)
            continue;
        const QString domain = data(index(row, DomainColumn), Qt::DisplayRole).toString();
        const QStringList addresses = indexIpList(index(row, DomainColumn));
        if (addresses.isEmpty())
            continue;
        // Measured and looked up under one spelling of the address, whatever the list says.
        const QString address = canonicalAddress(addresses.first());
        if (address.isEmpty())
            continue;
        // While paused, the address is only recorded as pending, and resumePing() sends the ping
        // later.
        if (!paused_)
            ping_->sendAsync(QHostAddress(address), kPingTimeoutMs);
        pendingPings_.insert(address, domain);
    }
}

// The select comes first so that listeners and registerPings() both see the new rows. Listeners
// run before any new measurement is requested.
void ServerListModel::refreshContent()
{
    select();
    emit contentRefreshed();
    registerPings();
}

// Retries a failed ping until kPingAttempts have failed. With a limit of 5, failures one to four
// raise the count and send again; the fifth finds a count of 4 and stores -1. A cancelled ping
// changes neither map, so its address stays pending for resumePing().
void ServerListModel::processPingReply(QIcmpPingCompletedArgs ra)
{
    if (ra.isCancelled())
        return;
    const QString address = ra.targetAddress().toString();
    const QString domain = pendingPings_.value(address);
    const int failedAttempts = attempts_.value(address, 0);
    const QSharedPointer<const QIcmpPingReply> reply = ra.reply();
    const bool answered = reply && reply->status() == QIcmpPingReply::Success;

    if (answered || failedAttempts >= kPingAttempts - 1) {
        // Resetting the count gives the next measurement of this address its full number of
        // attempts.
        attempts_.insert(address, 0);
        if (domain.isEmpty())
            return;
        pendingPings_.remove(address);
        const int row = findRowByDomain(domain);
        // A refresh may have removed the server while its ping was under way; the result is then
        // dropped.
        if (row < 0)
            return;
        const quint64 rtt = answered ? reply->roundtripTime() : 0;
        // The 64-bit time is capped at the largest int, since a plain conversion could turn
        // negative and read as unreachable.
        const int value = answered ? int(qMin<quint64>(rtt, quint64(std::numeric_limits<int>::max()))) : -1;
        setData(index(row, RttColumn), value, Qt::EditRole);
        scheduleSubmit();
        return;
    }
    attempts_.insert(address, failedAttempts + 1);
    ping_->sendAsync(ra.targetAddress(), kPingTimeoutMs);
}

// Answers come in bursts, delivered in one pass of the event loop; each submission re-reads
// the whole table, so the results of one burst are submitted together, right after it.
void ServerListModel::scheduleSubmit()
{
    if (submitScheduled_)
        return;
    submitScheduled_ = true;
    QMetaObject::invokeMethod(this, &ServerListModel::submitScheduled, Qt::QueuedConnection);
}

void ServerListModel::submitScheduled()
{
    // The flag is already down when reloadServerList() or setShowLock() has submitted in the
    // meantime, so this queued call has nothing left to write.
    if (!submitScheduled_)
        return;
    submitScheduled_ = false;
    submitAll();
}

// Pending addresses and failure counts are kept, so measuring can continue where it stopped.
void ServerListModel::pausePing()
{
    qDebug() << "ServerListModel::pausePing()";
    ping_->cancelAllAsync();
    paused_ = true;
}

void ServerListModel::resumePing()
{
    qDebug() << "ServerListModel::resumePing()";
    // Without this check, a call while not paused would send a second ping for each address still
    // waiting for its answer.
    if (!paused_)
        return;
    for (auto it = pendingPings_.cbegin(); it != pendingPings_.cend(); ++it)
        ping_->sendAsync(QHostAddress(it.key()), kPingTimeoutMs);
    paused_ = false;
}

// Stores -1 for each loaded row so that old times do not outlast the reload. The submission must
// precede refreshContent(), whose select() would discard the edits.
void ServerListModel::reloadServerList()
{
    const int rows = rowCount();
    for (int row = 0; row < rows; ++row)
        setData(index(row, RttColumn), -1, Qt::EditRole);
    submitScheduled_ = false;
    submitAll();
    refreshContent();
}

// Submits first so that cached selections and round trips survive the re-read. The select() then
// resets the model, which makes attached views fetch the lock icons anew.
void ServerListModel::setShowLock(bool value)
{
    showLock_ = value;
    submitScheduled_ = false;
    submitAll();
    select();
}

} // namespace QVelto
