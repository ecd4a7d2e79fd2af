/*
 * Runs the server popup. The constructor sets up a frameless window and fills its table through a
 * proxy over the server list; resizeAndShow then sizes, places and shows it. A change of the
 * table's current row goes to the server list as the new selection, and the form filters its own
 * mouse events so that it can be dragged without a title bar.
 */
#include "kivoserverlistform.h"

#include "ui_kivoserverlistform.h"

#include "kivopinginfodelegate.h"
#include "kivoserverlistmodel.h"

#include "servers/serverlistmodel.h"
#include "ui/besidewindow.h"
#include "ui/customshadoweffect.h"

#include <QHeaderView>
#include <QMouseEvent>

using QVelto::ServerListModel;

namespace {

constexpr int kRowHeight = 67;
// Columns from the first to the last of these are hidden as one run, so a visible column must not
// be numbered between them.
constexpr int kFirstHiddenColumn = ServerListModel::IpPoolColumn;
constexpr int kLastHiddenColumn = ServerListModel::TypeColumn;
const QList<QPair<int, int>> kColumnWidths{
    {0, 15}, {1, 57}, {ServerListModel::NameColumn, 210}, {ServerListModel::PrivateColumn, 55}};

} // namespace

KivoServerListForm::KivoServerListForm(ServerListModel *model, QWidget *parent)
    : QDialog(parent)
    , serverListModel_(model)
    , ui(new Ui::ServersForm)
{
    ui->setupUi(this);

    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // Lets the desktop show through around widget_main, where the shadow is drawn.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowModality(Qt::ApplicationModal);
    // The list keeps its column order when the application runs right-to-left.
    ui->widget_main->setLayoutDirection(Qt::LeftToRight);
    setModal(false);

    auto *shadow = new QVelto::CustomShadowEffect(this);
    shadow->setBlurRadius(15.0);
    shadow->setColor(QColor(50, 50, 50, 255));
    shadow->setDistance(0.0);
    // The widget takes ownership of the effect.
    ui->widget_main->setGraphicsEffect(shadow);

    installEventFilter(this);
    initTableView();
}

KivoServerListForm::~KivoServerListForm()
{
    // The generated class is no QObject, so no parent deletes it; the widgets it points to belong
    // to the form.
    delete ui;
}

void KivoServerListForm::initTableView()
{
    QTableView *table = ui->tableView;
    table->setShowGrid(false);
    // The view owns neither its model nor its delegate, so both get the form as parent.
    proxyModel_ = new KivoServerListModel(serverListModel_, this);
    table->setItemDelegate(new KivoPingInfoDelegate(serverListModel_, this));
    table->setModel(proxyModel_);
    // setModel gives the table a new selection model, so this connection must come after it.
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &KivoServerListForm::selectServerFromModelIndex);
    table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    table->verticalHeader()->hide();
    table->horizontalHeader()->hide();
    // The margin column is narrower than the style's smallest section.
    table->horizontalHeader()->setMinimumSectionSize(0);
    for (int column = kFirstHiddenColumn; column <= kLastHiddenColumn; ++column)
        table->setColumnHidden(column, true);
    table->setColumnHidden(ServerListModel::RttColumn, true);
    for (const auto &width : kColumnWidths)
        table->setColumnWidth(width.first, width.second);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The first click has already made the row current and so selected the server; the second has
    // only to close the popup.
    connect(table, &QAbstractItemView::doubleClicked, this, &QDialog::close);
}

void KivoServerListForm::selectServerFromModelIndex(QModelIndex index, QModelIndex previousIndex)
{
    Q_UNUSED(previousIndex);
    // The index is invalid when no row is current any more. The proxy's row is passed on unmapped.
    if (serverListModel_ && index.isValid())
        serverListModel_->selectNewServerWithRow(index.row());
}

void KivoServerListForm::resizeAndShow()
{
    // The width comes from the content and is then fixed; the height comes from the main window,
    // or stays as it is without a parent. The position depends on the final size, so it is worked
    // out last.
    adjustSize();
    setFixedWidth(width());
    const QWidget *window = parentWidget() ? parentWidget()->window() : nullptr;
    resize(width(), window ? window->height() : height());
    move(popupPosition(size()));
    show();
}

QPoint KivoServerListForm::popupPosition(const QSize &size) const
{
    return QVelto::positionBesideWindow(parentWidget() ? parentWidget()->window() : nullptr, size);
}

void KivoServerListForm::on_pushButton_close_clicked()
{
    close();
}

void KivoServerListForm::on_pushButton_reload_clicked()
{
    if (serverListModel_)
        serverListModel_->reloadServerList();
}

bool KivoServerListForm::eventFilter(QObject *object, QEvent *event)
{
    if (object != this)
        return QDialog::eventFilter(object, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        pressX_ = mouse->pos().x();
        pressY_ = mouse->pos().y();
        dragging_ = true;
        return false;
    }
    case QEvent::MouseButtonRelease:
        dragging_ = false;
        return false;
    case QEvent::MouseMove: {
        if (dragging_) {
            // The pointer is taken relative to the popup's present place. Pressed at (10, 10) and
            // now at (15, 12), the popup moves by (5, 2), which puts the pressed point under the
            // pointer again.
            const QPoint pointer = mapFromGlobal(static_cast<QMouseEvent *>(event)->globalPos());
            move(x() + pointer.x() - pressX_, y() + pointer.y() - pressY_);
        }
        return true;
    }
    default:
        event->ignore();
        return false;
    }
}
