#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// Plays the VPN system service for the engine's link: listens on 127.0.0.1, records every
// command line, answers each with {"ok":true} and announces every "start".
class RecordingService : public QObject
{
    Q_OBJECT
public:
    explicit RecordingService(QObject *parent = nullptr);

    bool listen();
    quint16 port() const { return server_.serverPort(); }

    QList<QJsonObject> commands() const { return commands_; }
    QList<QJsonObject> starts() const;

    // The remote host and port of a start command ("host port"), and its CA file.
    static QString remoteOf(const QJsonObject &start);
    static QString caPathOf(const QJsonObject &start);
    // Every argument of every directive of a start command, and the remote line.
    static QStringList textsOf(const QJsonObject &start);

signals:
    void startReceived(const QJsonObject &command);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QTcpServer server_;
    QList<QJsonObject> commands_;
};
