/*
 * Turns a move of the table's current row into a server selection in the model.
 * setServerListModel() binds the model, connects to its selection model and lays out the columns;
 * after that, row changes arrive in selectServerFromModelIndex().
 */
#include "ui/serverlistview.h"

#include "servers/serverlistmodel.h"

#include <QHeaderView>
#include <QItemSelectionModel>

namespace QVelto {

namespace {
constexpr int kNameColumnWidth = 200;
}

ServerListView::ServerListView(QWidget *parent)
    : QTableView(parent)
{
    // A style sheet type selector writes the namespace separator "::" as "--".
    setStyleSheet(QStringLiteral(
        "QVelto--ServerListView::item { border-bottom: 1px solid #CCC; padding-bottom: 3px; }"
        "QVelto--ServerListView::item:selected { background: rgb(229,247,255); color: palette(highlighted-text);"
        " border-bottom: 1px solid rgb(168,227,255); padding-bottom: 3px; }"));
    setShowGrid(false);
}

void ServerListView::setServerListModel(ServerListModel *model)
{
    serverListModel_ = model;
    setModel(model);
    if (!model)
        return;
    // setModel() installs a new selection model, so the connection has to come after it; one made
    // earlier would listen to the replaced object.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &ServerListView::selectServerFromModelIndex);

    verticalHeader()->hide();
    horizontalHeader()->hide();
    for (int column = 0; column < model->columnCount(); ++column) {
        const bool visible = column == ServerListModel::NameColumn || column == ServerListModel::PrivateColumn
            || column == ServerListModel::RttColumn;
        setColumnHidden(column, !visible);
    }
    setColumnWidth(ServerListModel::NameColumn, kNameColumnWidth);
    horizontalHeader()->setStretchLastSection(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

void ServerListView::selectServerFromModelIndex(QModelIndex index, QModelIndex previousIndex)
{
    Q_UNUSED(previousIndex);
    // The index is invalid when the current row is cleared; the model then keeps its selection.
    if (serverListModel_ && index.isValid())
        serverListModel_->selectNewServerWithRow(index.row());
}

} // namespace QVelto
