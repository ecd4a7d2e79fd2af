#pragma once

#include <QDialog>
#include <QModelIndex>

namespace QVelto {
class ServerListModel;
}
namespace Ui {
class ServersForm;
}
class KivoServerListModel;

// The program's server chooser: a frameless, rounded panel beside the main window listing
// every server with its flag, name and round-trip time, and the Random row as "Fastest
// Server". Moving onto a row selects that server; the reload button measures all servers
// again; a double click or the close button hides the panel. The panel is dragged by its
// header.
class KivoServerListForm : public QDialog
{
    Q_OBJECT

public:
    // Does not show the popup. The parent is the main window it opens beside.
    explicit KivoServerListForm(QVelto::ServerListModel *model, QWidget *parent = nullptr);
    ~KivoServerListForm() override;

    bool eventFilter(QObject *object, QEvent *event) override;

public slots:
    void selectServerFromModelIndex(QModelIndex index, QModelIndex previousIndex);
    // Sizes the popup to the main window's height, places it beside it and shows it.
    void resizeAndShow();

private slots:
    void on_pushButton_close_clicked();
    void on_pushButton_reload_clicked();

private:
    void initTableView();
    QPoint popupPosition(const QSize &size) const;

    QVelto::ServerListModel *serverListModel_ = nullptr;
    Ui::ServersForm *ui;
    int pressX_ = 0;
    int pressY_ = 0;
    bool dragging_ = false;
    KivoServerListModel *proxyModel_ = nullptr;
};
