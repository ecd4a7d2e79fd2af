#include "recordingservice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

RecordingService::RecordingService(QObject *parent)
    : QObject(parent)
{
    connect(&server_, &QTcpServer::newConnection, this, &RecordingService::onNewConnection);
}

bool RecordingService::listen()
{
    return server_.listen(QHostAddress::LocalHost, 0);
}

QList<QJsonObject> RecordingService::starts() const
{
    QList<QJsonObject> result;
    for (const QJsonObject &c : commands_)
        if (c.value(QStringLiteral("command")).toString() == QLatin1String("start"))
            result.append(c);
    return result;
}

void RecordingService::onNewConnection()
{
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void RecordingService::onReadyRead(QTcpSocket *socket)
{
    while (socket->canReadLine()) {
        const QJsonObject command = QJsonDocument::fromJson(socket->readLine().trimmed()).object();
        commands_.append(command);
        socket->write("{\"ok\":true}\n");
        if (command.value(QStringLiteral("command")).toString() == QLatin1String("start"))
            emit startReceived(command);
    }
}

QString RecordingService::remoteOf(const QJsonObject &start)
{
    const QJsonArray config = start.value(QStringLiteral("config")).toArray();
    if (config.isEmpty())
        return QString();
    const QJsonArray remotes = config.first().toObject().value(QStringLiteral("remotes")).toArray();
    return remotes.isEmpty() ? QString() : remotes.first().toString();
}

QString RecordingService::caPathOf(const QJsonObject &start)
{
    for (const QJsonValue &v : start.value(QStringLiteral("config")).toArray()) {
        const QJsonObject directive = v.toObject();
        if (directive.contains(QStringLiteral("ca"))) {
            QString path = directive.value(QStringLiteral("ca")).toString();
            if (path.startsWith(QLatin1Char('"')) && path.endsWith(QLatin1Char('"')) && path.size() >= 2)
                path = path.mid(1, path.size() - 2);
            return path;
        }
    }
    return QString();
}

QStringList RecordingService::textsOf(const QJsonObject &start)
{
    QStringList texts;
    for (const QJsonValue &v : start.value(QStringLiteral("config")).toArray()) {
        const QJsonObject directive = v.toObject();
        for (auto it = directive.begin(); it != directive.end(); ++it) {
            texts << it.key();
            if (it.value().isArray()) {
                for (const QJsonValue &item : it.value().toArray())
                    texts << item.toString();
            } else {
                texts << it.value().toString();
            }
        }
    }
    return texts;
}
