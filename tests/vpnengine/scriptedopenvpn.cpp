#include "scriptedopenvpn.h"

#include <QTimer>

ScriptedOpenVpn::ScriptedOpenVpn(QObject *parent)
    : QObject(parent)
{
    connect(&socket_, &QTcpSocket::readyRead, this, &ScriptedOpenVpn::onReadyRead);
    connect(&socket_, &QTcpSocket::connected, this, &ScriptedOpenVpn::advance);
}

QStringList ScriptedOpenVpn::udpSuccess(const QString &tunnelIp)
{
    return {QStringLiteral(">HOLD:Waiting for hold release:0"),
            QStringLiteral("? hold release"),
            QStringLiteral(">STATE:1,WAIT,,,,,,"),
            QStringLiteral(">STATE:2,AUTH,,,,,,"),
            QStringLiteral(">STATE:3,ASSIGN_IP,,") + tunnelIp + QStringLiteral(",,,,"),
            QStringLiteral(">STATE:4,CONNECTED,SUCCESS,") + tunnelIp + QStringLiteral(",127.0.0.1,1194,,")};
}

void ScriptedOpenVpn::run(quint16 managementPort, const QStringList &script)
{
    script_ = script;
    step_ = 0;
    socket_.connectToHost(QStringLiteral("127.0.0.1"), managementPort);
}

void ScriptedOpenVpn::resume()
{
    if (!paused_)
        return;
    paused_ = false;
    ++step_;
    advance();
}

void ScriptedOpenVpn::advance()
{
    while (step_ < script_.size() && !paused_) {
        const QString step = script_.at(step_);
        if (step == QLatin1String("pause")) {
            paused_ = true;
            return;
        }
        if (step.startsWith(QLatin1Char('>'))) {
            socket_.write(step.toUtf8() + "\r\n");
            socket_.flush();
        } else if (step.startsWith(QLatin1String("? "))) {
            const QString wanted = step.mid(2);
            const int at = received_.indexOf(wanted, matched_);
            if (at < 0)
                return; // onReadyRead() comes back here
            matched_ = at + 1;
        } else if (step == QLatin1String("close")) {
            ++step_;
            socket_.disconnectFromHost();
            emit scriptFinished();
            return;
        }
        ++step_;
        // One line at a time through the event loop, as OpenVPN's lines arrive.
        if (step.startsWith(QLatin1Char('>'))) {
            QTimer::singleShot(5, this, &ScriptedOpenVpn::advance);
            return;
        }
    }
    if (!paused_)
        emit scriptFinished();
}

void ScriptedOpenVpn::onReadyRead()
{
    while (socket_.canReadLine())
        received_.append(QString::fromUtf8(socket_.readLine()).trimmed());
    advance();
}
