/*
 * Wraps one server list view in a dialog that takes the height of the parent's window and opens
 * beside it. The view changes the model's selection itself; the dialog only closes on a double
 * click.
 */
#include "ui/serverlistdialog.h"

#include "ui_serverlistdialog.h"

#include "ui/besidewindow.h"

#include <QCoreApplication>

namespace QVelto {

ServerListDialog::ServerListDialog(ServerListModel *model, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ServerListDialog)
{
    ui->setupUi(this);
    ui->serverListView->setServerListModel(model);
    setWindowTitle(tr("%1 Server list").arg(QCoreApplication::applicationName()));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(ui->serverListView, &QAbstractItemView::doubleClicked, this, &QDialog::close);
}

ServerListDialog::~ServerListDialog()
{
    delete ui;
}

void ServerListDialog::resizeAndShow()
{
    adjustSize();
    // The width fitted to the contents is locked first, so the resize below changes the height
    // alone.
    setFixedWidth(width());
    // Without a parent window the dialog keeps its own height and opens on the screen's centre.
    const QWidget *window = parentWidget() ? parentWidget()->window() : nullptr;
    resize(width(), window ? window->height() : height());
    // The position depends on the final size, so this has to follow the resize.
    move(detectShowPostion(size()));
    show();
}

QPoint ServerListDialog::detectShowPostion(const QSize &size) const
{
    return positionBesideWindow(parentWidget() ? parentWidget()->window() : nullptr, size);
}

} // namespace QVelto
