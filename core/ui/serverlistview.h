#pragma once

#include "qvelto_global.h"

#include <QModelIndex>
#include <QTableView>

namespace QVelto {

class ServerListModel;

// A table of the server catalogue showing each server's name with its flag, its lock and
// its round-trip time. Moving the current row, by mouse or keyboard, selects that server in
// the model at once (nothing is submitted).
class QVELTO_EXPORT ServerListView : public QTableView
{
    Q_OBJECT

public:
    explicit ServerListView(QWidget *parent = nullptr);

    // Binds the view to the model (not owned) and leaves only the name, lock and round-trip
    // columns visible.
    void setServerListModel(ServerListModel *model);
    ServerListModel *serverListModel() const { return serverListModel_; }

public slots:
    void selectServerFromModelIndex(QModelIndex index, QModelIndex previousIndex);

private:
    ServerListModel *serverListModel_ = nullptr;
};

} // namespace QVelto
