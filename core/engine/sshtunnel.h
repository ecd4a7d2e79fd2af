#pragma once

#include "qvelto_global.h"

#include <qssh/ssherrors.h>

#include <QList>
#include <QObject>
#include <QPair>
#include <QSharedPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace QSsh {
class SshConnection;
class SshDirectTcpIpTunnel;
} // namespace QSsh

namespace QVelto {

struct QVELTO_EXPORT SshTunnelInfo
{
    QString host;           // SSH server address
    quint16 port = 22;      // SSH port
    QString userName;
    QString privateKeyPath;
    quint16 localPort = 0;  // port on 127.0.0.1; 0 lets the system choose
    QString remoteHost;     // kept for the caller; channels always go to the server's loopback
    quint16 remotePort = 0; // destination port of every channel
};

// A local TCP port forward over one SSH connection: logs in with a private key, then
// listens on 127.0.0.1; every local connection gets its own direct-tcpip channel to
// remotePort on the server, and bytes are relayed both ways.
class QVELTO_EXPORT SshTunnel : public QObject
{
    Q_OBJECT
public:
    enum TunnelState { StartingTunnelState, EstablishedTunnelState, FinishedTunnelState };
    Q_ENUM(TunnelState)

    // The relay stops reading from one side while the other side has this much queued.
    static constexpr qint64 MaxPendingBytes = 1024 * 1024;

    SshTunnel(const SshTunnelInfo &info, int timeoutSeconds, QObject *parent = nullptr);
    ~SshTunnel() override;

    quint16 localTunnelPort() const;
    QString sshServerIp() const;
    quint16 sshServerPort() const;
    QString sshServerUserName() const;
    QString pathToPrivateKey() const;
    QSsh::SshError tunnelError() const;
    TunnelState tunnelState() const;
    // Local connections currently relayed (closed ones are dropped).
    int localConnectionCount() const;

public slots:
    void stop();

signals:
    void established();
    void localConnected();
    void finished();
    void loggedMessage(QString message);

private slots:
    void handleSshConnected();
    void handleSshDisconnected();
    void handleSshConnectionError(QSsh::SshError error);
    void handleNewLocalConnection();
    void handleTunnelInitialized();
    void handleTunnelError(QString error);
    void handleServerData();
    void handleTunnelClosed();
    void handleSocketError();
    void handleClientData();
    void handleSocketBytesWritten();
    void handleChannelBytesWritten();

private:
    using Channel = QSharedPointer<QSsh::SshDirectTcpIpTunnel>;
    using LocalConnection = QPair<QTcpSocket *, Channel>;

    void closeSockets();
    QTcpSocket *socketBySenderTunnel(QSsh::SshDirectTcpIpTunnel *channel);
    Channel tunnelBySenderSocket(QTcpSocket *socket);
    void relayClientToServer(QTcpSocket *socket, QSsh::SshDirectTcpIpTunnel *channel);
    void relayServerToClient(QSsh::SshDirectTcpIpTunnel *channel, QTcpSocket *socket);
    // Ends one local connection: the socket goes once its queued data is out.
    void dropLocalConnection(QTcpSocket *socket);
    void finish();

    QList<LocalConnection> m_localConnections;
    QString m_host;
    quint16 m_port;
    QString m_userName;
    QString m_privateKeyPath;
    quint16 m_localPort;
    QString m_remoteHost;
    quint16 m_remotePort;
    QSsh::SshConnection *m_connection = nullptr;
    QSsh::SshError m_tunnelError = QSsh::SshNoError;
    TunnelState m_tunnelState = StartingTunnelState;
    QTcpServer *m_server = nullptr;
};

} // namespace QVelto
