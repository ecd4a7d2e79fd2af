#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpSocket>

// Plays OpenVPN on the engine's management port from a script. Each step is one of
//   "> ..."       a line OpenVPN sends (">HOLD:...", ">STATE:...", ">FATAL:...")
//   "? command"   waits until the management interface has written this command
//   "close"       closes the management connection, as OpenVPN does when it ends
//   "pause"       waits until the test calls resume()
// A script runs to its end and then keeps the connection open.
class ScriptedOpenVpn : public QObject
{
    Q_OBJECT
public:
    explicit ScriptedOpenVpn(QObject *parent = nullptr);

    void run(quint16 managementPort, const QStringList &script);
    bool finished() const { return step_ >= script_.size(); }
    bool paused() const { return paused_; }
    void resume();
    bool isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    // Every command the management interface wrote, in order.
    QStringList received() const { return received_; }

    // The lines OpenVPN 2.6 really sends on the way to the connected state over UDP.
    static QStringList udpSuccess(const QString &tunnelIp = QStringLiteral("10.8.0.2"));

signals:
    void scriptFinished();

private:
    void advance();
    void onReadyRead();

    QTcpSocket socket_;
    QStringList script_;
    int step_ = 0;
    QStringList received_;
    int matched_ = 0; // commands already used by "?" steps
    bool paused_ = false;
};
