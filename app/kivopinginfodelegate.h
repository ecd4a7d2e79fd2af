#pragma once

#include <QStyledItemDelegate>

namespace QVelto {
class ServerListModel;
}

// Draws a server's round-trip time in the lock column when the server is not shown locked:
// the number above "ms", green up to 150, amber up to 300, red beyond; nothing for a server
// that is not measured or did not answer.
class KivoPingInfoDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit KivoPingInfoDelegate(QVelto::ServerListModel *model, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The colour of a round-trip time and its text ("" when not measured).
    static QColor rttColor(int rtt);
    static QString rttText(int rtt);

private:
    QVelto::ServerListModel *serverListModel_ = nullptr;
};
