#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QTcpSocket;

namespace QVelto {

class VeltoOpenVpnConfig;

// The client's link to the VPN system service: a TCP client on 127.0.0.1 with a queue of
// one-line JSON commands, at most one of them waiting for an answer. Answers are logged and
// release the next command; nothing in them is read. A lost connection is retried every
// 5000 ms, and a command that was on the wire unanswered goes out again first.
class VpnSrvController : public QObject
{
    Q_OBJECT
public:
    struct Request {
        int kind = 0;
        QByteArray data;
    };

    static constexpr int ReconnectDelayMs = 5000;

    VpnSrvController(const QString &port, QObject *parent = nullptr);

    void setupKillSwitch(bool sendNow);
    void startVpn(const VeltoOpenVpnConfig &config);

    // The compact JSON of both commands, as they are queued.
    static QByteArray killSwitchCommand();
    static QByteArray startCommand(const VeltoOpenVpnConfig &config);

private slots:
    void connectToService();
    void onSocketStateChanged();
    void onSocketReadyRead();

private:
    void sendNextRequest();

    QString port_;
    QTcpSocket *socket_;
    QList<Request> queue_;
};

} // namespace QVelto
