/*
 * Draws a server's measured time over the cell that the base delegate has painted, in a colour
 * chosen by rttColor. The view's row number is used directly on the server list, so the view must
 * show the list's rows in the same order.
 */
#include "kivopinginfodelegate.h"

#include "servers/serverlistmodel.h"

#include <QPainter>

using QVelto::ServerListModel;

KivoPingInfoDelegate::KivoPingInfoDelegate(ServerListModel *model, QObject *parent)
    : QStyledItemDelegate(parent)
    , serverListModel_(model)
{
}

QColor KivoPingInfoDelegate::rttColor(int rtt)
{
    // Compared as unsigned: a negative value counts as very slow.
    const auto value = static_cast<unsigned int>(rtt);
    // -1 becomes 4294967295 here, so it fails both tests and ends up red.
    if (value <= 150)
        return QColor(75, 205, 138);
    if (value <= 300)
        return QColor(254, 185, 61);
    return QColor(252, 83, 52);
}

QString KivoPingInfoDelegate::rttText(int rtt)
{
    // A negative time gives no text, so paint then draws nothing visible.
    return rtt < 0 ? QString() : QStringLiteral("%1\nms").arg(rtt);
}

void KivoPingInfoDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (!serverListModel_ || index.column() != ServerListModel::PrivateColumn) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QModelIndex source = serverListModel_->index(index.row(), ServerListModel::PrivateColumn);
    const bool randomRow = serverListModel_->data(serverListModel_->index(index.row(), ServerListModel::TypeColumn)).toInt()
        == ServerListModel::RandomServerRow;
    // A private server counts as locked only while the list also asks for locks to be shown.
    const bool locked = serverListModel_->data(source, Qt::UserRole).toBool() && serverListModel_->showLock();

    QStyledItemDelegate::paint(painter, option, index);
    if (randomRow || locked)
        return;

    const int rtt = serverListModel_->indexRtt(source);
    painter->save();
    painter->setPen(rttColor(rtt));
    painter->drawText(option.rect, Qt::AlignCenter, rttText(rtt));
    painter->restore();
}
