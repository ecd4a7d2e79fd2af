/*
 * Answers the popup's requests for cell content column by column, reading the server list at the
 * same row number. The margin, flag and lock cells are made here, while the name and the remaining
 * columns fall back to the proxy's normal answer.
 */
#include "kivoserverlistmodel.h"

#include "servers/serverlistmodel.h"

#include <QPixmap>

using QVelto::ServerListModel;

namespace {
// The popup's own columns: an empty margin, then the flag.
constexpr int kMarginColumn = 0;
// These two numbers hide whatever the list holds in its own columns 0 and 1.
constexpr int kFlagColumn = 1;
}

KivoServerListModel::KivoServerListModel(ServerListModel *model, QObject *parent)
    : QSortFilterProxyModel(parent)
    , serverListModel_(model)
{
    setSourceModel(model);
}

QVariant KivoServerListModel::data(const QModelIndex &index, int role) const
{
    if (!serverListModel_ || !index.isValid())
        return QVariant();
    const int row = index.row();
    const auto sourceData = [&](int column, int sourceRole = Qt::DisplayRole) {
        return serverListModel_->data(serverListModel_->index(row, column), sourceRole);
    };
    const bool randomRow = sourceData(ServerListModel::TypeColumn).toInt() == ServerListModel::RandomServerRow;

    switch (index.column()) {
    case kMarginColumn:
        return QVariant();
    case kFlagColumn: {
        if (role != Qt::DecorationRole)
            return QVariant();
        const QString countryCode = sourceData(ServerListModel::CountryCodeColumn).toString();
        // A country code wins over the Random image. It goes into the path unchanged, so its case
        // must match the file name.
        if (!countryCode.isEmpty())
            return QPixmap(QStringLiteral(":/appres/img/flags/42/%1.png").arg(countryCode));
        if (randomRow)
            return QPixmap(QStringLiteral(":/appres/img/random.png"));
        return QVariant();
    }
    case ServerListModel::NameColumn:
        // Drops the list's own image beside the name, since the flag has its own column.
        if (role == Qt::DecorationRole)
            return QVariant();
        // Only the shown text is replaced; other roles of the Random row still come from the list.
        if (role == Qt::DisplayRole && randomRow)
            return tr("Fastest Server");
        return QSortFilterProxyModel::data(index, role);
    case ServerListModel::PrivateColumn:
        // Without a lock the cell stays empty, which leaves room for the round-trip time painted
        // by the delegate.
        if (role == Qt::DecorationRole && sourceData(ServerListModel::PrivateColumn, Qt::UserRole).toBool()
            && serverListModel_->showLock())
            return QPixmap(QStringLiteral(":/appres/img/lock_gray.png"));
        return QVariant();
    default:
        return QSortFilterProxyModel::data(index, role);
    }
}
