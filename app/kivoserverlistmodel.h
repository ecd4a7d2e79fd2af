#pragma once

#include <QSortFilterProxyModel>

namespace QVelto {
class ServerListModel;
}

// The server list as the popup shows it: the program's flag, Random and lock images in
// place of the core library's decorations, and "Fastest Server" for the Random row. It
// neither sorts nor filters, so its row n is the server list's row n.
class KivoServerListModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit KivoServerListModel(QVelto::ServerListModel *model, QObject *parent = nullptr);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    QVelto::ServerListModel *serverListModel_ = nullptr;
};
