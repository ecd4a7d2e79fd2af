/*
 * Feeds JSON commands to the local service one at a time from a first-in, first-out queue. The
 * head of the queue is the command being sent or waiting for its answer, and it is removed only
 * when data comes back. Three events move the queue on: a command added to an empty queue, a new
 * connection and an answer. All three go through sendNextRequest(), which does nothing while the
 * socket is not connected.
 */
#include "engine/vpnsrvcontroller.h"

#include "settings/veltoopenvpnconfig.h"
#include "settings/veltosettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

namespace QVelto {

namespace {

QByteArray compact(const QVariantMap &map)
{
    // QJsonObject keeps its members in key order, which is the order on the wire.
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

} // namespace

VpnSrvController::VpnSrvController(const QString &port, QObject *parent)
    : QObject(parent)
    , port_(port)
    , socket_(new QTcpSocket(this))
{
    connect(socket_, &QTcpSocket::stateChanged, this, &VpnSrvController::onSocketStateChanged);
    connect(socket_, &QTcpSocket::readyRead, this, &VpnSrvController::onSocketReadyRead);
    // Queued before the first connection attempt, so the kill switch settings are the first
    // command the service receives.
    setupKillSwitch(false);
    connectToService();
}

QByteArray VpnSrvController::killSwitchCommand()
{
    // The settings are read when the command is queued; a later change needs a new call to
    // setupKillSwitch().
    QVariantMap map;
    map.insert(QStringLiteral("app_path"), QCoreApplication::applicationFilePath());
    map.insert(QStringLiteral("command"), QStringLiteral("setup_kill_switch"));
    map.insert(QStringLiteral("run_kill_switch"), VeltoSettings::bVPNKillSwitch_);
    map.insert(QStringLiteral("stop_ipv6_leaks"), VeltoSettings::bIPv6LeakProtection_);
    return compact(map);
}

QByteArray VpnSrvController::startCommand(const VeltoOpenVpnConfig &config)
{
    QVariantMap map;
    map.insert(QStringLiteral("command"), QStringLiteral("start"));
    map.insert(QStringLiteral("config"), config.toVariantList());
    map.insert(QStringLiteral("tapkivo"), VeltoSettings::bUseKivoDriver_);
    return compact(map);
}

void VpnSrvController::setupKillSwitch(bool sendNow)
{
    queue_.append(Request{0, killSwitchCommand()});
    // A size of 1 means nothing else is waiting for an answer. With a second command in the queue,
    // the answer to the first sends it.
    if (sendNow && queue_.size() == 1)
        sendNextRequest();
}

void VpnSrvController::startVpn(const VeltoOpenVpnConfig &config)
{
    queue_.append(Request{0, startCommand(config)});
    if (queue_.size() == 1)
        sendNextRequest();
}

void VpnSrvController::connectToService()
{
    bool ok = false;
    // Text that is not a number from 0 to 65535 gives port 0.
    const quint16 port = port_.toUShort(&ok, 10);
    socket_->connectToHost(QStringLiteral("127.0.0.1"), ok ? port : 0, QIODevice::ReadWrite,
                           QAbstractSocket::AnyIPProtocol);
}

void VpnSrvController::sendNextRequest()
{
    if (queue_.isEmpty() || socket_->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray bytes = queue_.first().data;
    // The newline ends the command; compact JSON contains none itself.
    bytes += '\n';
    qInfo() << "Seding request to VPN System Service:" << queue_.first().kind;
    socket_->write(bytes);
}

void VpnSrvController::onSocketReadyRead()
{
    const QByteArray answer = socket_->readAll();
    qInfo().noquote() << "Response from VPN system service: " + QString::fromUtf8(answer);
    if (!queue_.isEmpty())
        queue_.removeFirst();
    sendNextRequest();
}

void VpnSrvController::onSocketStateChanged()
{
    const QAbstractSocket::SocketState state = socket_->state();
    qInfo() << "VpnSrvController::onSocketStateChanged(): getSocketState returned: " << state;
    if (state == QAbstractSocket::ConnectedState) {
        sendNextRequest();
    } else if (state == QAbstractSocket::UnconnectedState) {
        // The queue is left as it is, so its head is sent again once connected.
        qWarning() << "VPN System Service connection was lost. Reconnect in 5 seconds...";
        QTimer::singleShot(ReconnectDelayMs, this, &VpnSrvController::connectToService);
    }
}

} // namespace QVelto
