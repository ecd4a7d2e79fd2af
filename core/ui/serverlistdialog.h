#pragma once

#include "qvelto_global.h"

#include <QDialog>

namespace QVelto {

class ServerListModel;

namespace Ui {
class ServerListDialog;
}

// A ready server chooser beside the parent window: one server list view over the model. A
// double click on a row (which selects it) closes the dialog; closing only hides it.
class QVELTO_EXPORT ServerListDialog : public QDialog
{
    Q_OBJECT

public:
    // Does not show the dialog. The parent window is the one the dialog opens beside.
    explicit ServerListDialog(ServerListModel *model, QWidget *parent = nullptr);
    ~ServerListDialog() override;

public slots:
    // Sizes the dialog to the parent's height, places it beside the parent and shows it.
    void resizeAndShow();

private:
    QPoint detectShowPostion(const QSize &size) const;

    Ui::ServerListDialog *ui;
};

} // namespace QVelto
