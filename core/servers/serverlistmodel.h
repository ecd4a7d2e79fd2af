#pragma once

#include "qvelto_global.h"

#include "qicmppingreply.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QModelIndex>
#include <QPair>
#include <QSqlTableModel>
#include <QString>
#include <QStringList>

class QIcmpPing;

namespace QVelto {

class ServerListDb;

// The server catalogue as views and connection engines see it: the server table with manual
// submit, decorations (flag, Random icon, lock), the read operations for one server, the
// selection, the best-server order and the round-trip measurement of every server's first
// address. Every read of the table loads all of its rows, however many there are.
class QVELTO_EXPORT ServerListModel : public QSqlTableModel
{
    Q_OBJECT

public:
    enum ServerRowType {
        RealServerRow = 0,
        RandomServerRow = 1
    };
    Q_ENUM(ServerRowType)

    // The table's columns.
    enum Column {
        DomainColumn = 0,
        CountryCodeColumn = 1,
        NameColumn = 2,
        IpPoolColumn = 3,
        CaColumn = 4,
        SshUserColumn = 5,
        SshKeyColumn = 6,
        HiddenColumn = 7,
        SelectedColumn = 8,
        TypeColumn = 9,
        PrivateColumn = 10,
        RttColumn = 11
    };

    static constexpr int kPingTimeoutMs = 2000;
    // A failed attempt is repeated until this many have failed.
    static constexpr int kPingAttempts = 5;
    // The effective round trip of a server that is not measured, not reachable or left to
    // the end of the best-server order.
    static constexpr int kUnreachableRtt = 7777;

    explicit ServerListModel(ServerListDb *db, QObject *parent = nullptr);
    ~ServerListModel() override;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    QString indexCaBase64Data(const QModelIndex &index) const;
    QString indexCountryCode(const QModelIndex &index) const;
    QStringList indexIpList(const QModelIndex &index) const;
    bool indexIsPrivate(const QModelIndex &index) const;
    int indexRtt(const QModelIndex &index) const;
    QString indexServerName(const QModelIndex &index) const;
    ServerRowType indexServerRowType(const QModelIndex &index) const;
    QPair<QString, QString> indexSshAuthData(const QModelIndex &index) const;

    QModelIndex selectedServerNameIndex() const;
    QModelIndex selectedServerDomainIndex() const;
    void selectNewServerWithRow(int row);
    void selectRandomServer();

    // The eligible servers' domain indexes, measured ones first, fastest first.
    QList<QModelIndex> sortByPingReply();
    // The next eligible server after the given row (no wrap-around); invalid when none.
    QModelIndex nextRealServerIndex(const QModelIndex &index);

    void pausePing();
    void resumePing();
    void reloadServerList();

    void setShowLock(bool value);
    bool showLock() const { return showLock_; }

    // Measurement state, for diagnostics and tests.
    bool isPingPaused() const { return paused_; }
    QStringList pendingPingAddresses() const { return pendingPings_.keys(); }

    // The text under which an address is measured: the canonical form of an IPv4 or IPv6
    // address, empty for text that is no address.
    static QString canonicalAddress(const QString &text);

public slots:
    // Re-reads the table, always to its last row.
    bool select() override;

signals:
    void contentRefreshed();

private slots:
    void refreshContent();
    void processPingReply(QIcmpPingCompletedArgs ra);

private:
    bool isEligible(int row) const;
    QString text(int row, int column) const;
    int findRowByDomain(const QString &domain) const;
    void registerPings();
    void scheduleSubmit();
    void submitScheduled();
    static bool pingOrderLess(const QModelIndex &a, const QModelIndex &b);

    ServerListDb *db_ = nullptr;
    bool showLock_ = false;
    QIcmpPing *ping_ = nullptr;
    bool paused_ = false;
    QMap<QString, QString> pendingPings_; // canonical address -> domain
    QMap<QString, int> attempts_;         // canonical address -> failed attempts so far
    bool submitScheduled_ = false;
    QHash<QString, int> rowOfDomain_;     // rebuilt by every select()
};

} // namespace QVelto
