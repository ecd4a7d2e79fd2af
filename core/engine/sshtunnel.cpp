/*
 * Forwards local TCP connections through one SSH connection. The constructor starts that
 * connection; once it is up, a server listens on the loopback address, and each client it accepts
 * is paired with a channel of its own in m_localConnections. Handlers look up the partner of their
 * sender in that list, and finding nothing means that the pair has been dropped. While both ends
 * are open, bytes move only as far as MaxPendingBytes leaves room, and bytesWritten() resumes a
 * direction that was held back. An error, a disconnect or a failed listen closes the sockets and
 * reports finished() once.
 */
#include "engine/sshtunnel.h"

#include <qssh/sshconnection.h>
#include <qssh/sshdirecttcpiptunnel.h>

#include <QDebug>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace QVelto {

namespace {
// Qt stops taking data from the kernel once a local socket holds this much unread, so a
// stalled channel holds the local client back too.
constexpr qint64 LocalReadBufferSize = 256 * 1024;
} // namespace

SshTunnel::SshTunnel(const SshTunnelInfo &info, int timeoutSeconds, QObject *parent)
    : QObject(parent)
    , m_host(info.host)
    , m_port(info.port)
    , m_userName(info.userName)
    , m_privateKeyPath(info.privateKeyPath)
    , m_localPort(info.localPort)
    , m_remoteHost(info.remoteHost)
    , m_remotePort(info.remotePort)
{
    QSsh::SshConnectionParameters parameters;
    parameters.host = m_host;
    parameters.port = m_port;
    parameters.userName = m_userName;
    parameters.authenticationType = QSsh::SshConnectionParameters::AuthenticationTypePublicKey;
    parameters.privateKeyFile = m_privateKeyPath;
    parameters.timeout = timeoutSeconds;

    m_connection = new QSsh::SshConnection(parameters, this);
    // The signals are connected before connectToHost(), so that an early failure is not missed.
    connect(m_connection, &QSsh::SshConnection::connected, this, &SshTunnel::handleSshConnected);
    connect(m_connection, &QSsh::SshConnection::error, this, &SshTunnel::handleSshConnectionError);
    connect(m_connection, &QSsh::SshConnection::disconnected, this, &SshTunnel::handleSshDisconnected);
    m_connection->connectToHost();
}

SshTunnel::~SshTunnel()
{
    qDebug() << "Ssh tunnel connection removed";
}

quint16 SshTunnel::localTunnelPort() const
{
    // Gives 0 before the SSH connection is up and after closeSockets(), because the server is then
    // missing or not listening.
    return m_server && m_server->isListening() ? m_server->serverPort() : 0;
}

QString SshTunnel::sshServerIp() const
{
    return m_host;
}

quint16 SshTunnel::sshServerPort() const
{
    return m_port;
}

QString SshTunnel::sshServerUserName() const
{
    return m_userName;
}

QString SshTunnel::pathToPrivateKey() const
{
    return m_privateKeyPath;
}

QSsh::SshError SshTunnel::tunnelError() const
{
    return m_tunnelError;
}

SshTunnel::TunnelState SshTunnel::tunnelState() const
{
    return m_tunnelState;
}

int SshTunnel::localConnectionCount() const
{
    return m_localConnections.size();
}

// Local clients are cut off at once; finished() is left to handleSshDisconnected() and is not
// emitted here.
void SshTunnel::stop()
{
    closeSockets();
    m_connection->disconnectFromHost();
}

void SshTunnel::finish()
{
    // An SSH error can be followed by a disconnect, and both end here. The state is set before the
    // signal, so a second call emits nothing.
    if (m_tunnelState != FinishedTunnelState) {
        m_tunnelState = FinishedTunnelState;
        emit finished();
    }
}

void SshTunnel::handleSshConnected()
{
    emit loggedMessage(QStringLiteral("SSH connection established. "));
    m_server = new QTcpServer(this);
    if (!m_server->listen(QHostAddress::LocalHost, m_localPort)) {
        // Without a listening port the tunnel is of no use: report it as ended.
        const QString reason = m_server->errorString();
        // The reason is read before this call because closing the server clears its error text.
        closeSockets();
        finish();
        emit loggedMessage(QStringLiteral("Local port %1 could not be opened: %2").arg(m_localPort).arg(reason));
        m_connection->disconnectFromHost();
        return;
    }
    connect(m_server, &QTcpServer::newConnection, this, &SshTunnel::handleNewLocalConnection);
    // The server already listens, so a slot on established() can read the real port from
    // localTunnelPort().
    m_tunnelState = EstablishedTunnelState;
    emit established();
    emit loggedMessage(QStringLiteral("Local port is openned. Waiting for local connection..."));
}

void SshTunnel::handleNewLocalConnection()
{
    while (m_server && m_server->hasPendingConnections()) {
        emit loggedMessage(QStringLiteral("New connection is accepted."));
        Channel channel = m_connection->createTunnel(m_remotePort);
        QTcpSocket *socket = m_server->nextPendingConnection();
        socket->setReadBufferSize(LocalReadBufferSize);
        // The pair is listed before initialize(), since the handlers find the socket only through
        // this list. Until the channel is ready the socket's readyRead() is not connected, and its
        // bytes wait in the read buffer of at most 256 KiB.
        m_localConnections.append(qMakePair(socket, channel));
        connect(channel.data(), &QSsh::SshDirectTcpIpTunnel::initialized, this, &SshTunnel::handleTunnelInitialized);
        connect(channel.data(), &QSsh::SshDirectTcpIpTunnel::error, this, &SshTunnel::handleTunnelError);
        channel->initialize();
        emit loggedMessage(QStringLiteral("Initializing tunnel..."));
    }
}

void SshTunnel::handleTunnelInitialized()
{
    auto *channel = qobject_cast<QSsh::SshDirectTcpIpTunnel *>(sender());
    QTcpSocket *socket = socketBySenderTunnel(channel);
    if (!socket)
        return;
    connect(channel, &QIODevice::readyRead, this, &SshTunnel::handleServerData);
    connect(channel, &QSsh::SshDirectTcpIpTunnel::tunnelClosed, this, &SshTunnel::handleTunnelClosed);
    connect(channel, &QIODevice::bytesWritten, this, &SshTunnel::handleChannelBytesWritten);
    connect(socket, &QAbstractSocket::errorOccurred, this, &SshTunnel::handleSocketError);
    connect(socket, &QIODevice::readyRead, this, &SshTunnel::handleClientData);
    connect(socket, &QIODevice::bytesWritten, this, &SshTunnel::handleSocketBytesWritten);
    emit loggedMessage(QStringLiteral("Tunnel established between local and remote hosts."));
    emit localConnected();
    // Bytes that arrived before the channel was ready.
    if (socket->isReadable())
        relayClientToServer(socket, channel);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        // The local client left while the channel was opening.
        channel->write(socket->readAll());
        // The write above ignores MaxPendingBytes: once the pair is dropped, no bytesWritten()
        // would fetch a remainder. The client left before its error signal was connected, so
        // handleSocketError() does not do this clean-up.
        channel->close();
        dropLocalConnection(socket);
    }
}

void SshTunnel::relayClientToServer(QTcpSocket *socket, QSsh::SshDirectTcpIpTunnel *channel)
{
    // Bytes already queued in the channel count against the limit. With room for 10000 bytes and
    // 25000 waiting in the socket, 10000 are written and 15000 stay until
    // handleChannelBytesWritten() runs.
    const qint64 room = MaxPendingBytes - channel->bytesToWrite();
    if (room <= 0 || socket->bytesAvailable() <= 0)
        return;
    channel->write(socket->read(room));
}

// Mirror of relayClientToServer(): with a slow local client the rest stays in the channel until
// handleSocketBytesWritten() continues.
void SshTunnel::relayServerToClient(QSsh::SshDirectTcpIpTunnel *channel, QTcpSocket *socket)
{
    const qint64 room = MaxPendingBytes - socket->bytesToWrite();
    if (room <= 0 || channel->bytesAvailable() <= 0)
        return;
    socket->write(channel->read(room));
}

void SshTunnel::handleClientData()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    Channel channel = tunnelBySenderSocket(socket);
    if (channel && socket->isReadable())
        relayClientToServer(socket, channel.data());
}

void SshTunnel::handleServerData()
{
    auto *channel = qobject_cast<QSsh::SshDirectTcpIpTunnel *>(sender());
    QTcpSocket *socket = socketBySenderTunnel(channel);
    if (socket && channel->isReadable())
        relayServerToClient(channel, socket);
}

void SshTunnel::handleChannelBytesWritten()
{
    // The channel took data: read on from the local client if it was held back.
    auto *channel = qobject_cast<QSsh::SshDirectTcpIpTunnel *>(sender());
    // Bytes already in the socket's buffer need not raise another readyRead(), so without this
    // step a held-back client could stall.
    QTcpSocket *socket = socketBySenderTunnel(channel);
    if (socket && socket->isReadable())
        relayClientToServer(socket, channel);
}

void SshTunnel::handleSocketBytesWritten()
{
    // The local client took data: read on from the channel if it was held back.
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    Channel channel = tunnelBySenderSocket(socket);
    if (channel && channel->isReadable())
        relayServerToClient(channel.data(), socket);
}

void SshTunnel::handleSocketError()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    Channel channel = tunnelBySenderSocket(socket);
    if (!channel)
        return;
    // A client that closes normally also arrives here as an error. Only the logged text differs;
    // the clean-up is the same.
    if (socket->error() == QAbstractSocket::RemoteHostClosedError)
        emit loggedMessage(socket->errorString());
    else
        emit loggedMessage(QStringLiteral("Socket error: ") + socket->errorString());
    // What the client sent before it closed still goes to the server.
    if (socket->bytesAvailable() > 0)
        channel->write(socket->readAll());
    socket->close();
    channel->close();
    dropLocalConnection(socket);
}

void SshTunnel::handleTunnelClosed()
{
    auto *channel = qobject_cast<QSsh::SshDirectTcpIpTunnel *>(sender());
    QTcpSocket *socket = socketBySenderTunnel(channel);
    if (!socket)
        return;
    // disconnectFromHost() lets bytes already queued for the client go out first, so the socket
    // may still be closing when dropLocalConnection() gets it.
    socket->disconnectFromHost();
    socket->close();
    channel->close();
    emit loggedMessage(QStringLiteral("Tunnel closed"));
    dropLocalConnection(socket);
}

void SshTunnel::handleTunnelError(QString error)
{
    auto *channel = qobject_cast<QSsh::SshDirectTcpIpTunnel *>(sender());
    QTcpSocket *socket = socketBySenderTunnel(channel);
    if (!socket)
        return;
    socket->disconnectFromHost();
    socket->close();
    emit loggedMessage(QStringLiteral("Tunnel error: ") + error);
    dropLocalConnection(socket);
}

void SshTunnel::handleSshConnectionError(QSsh::SshError error)
{
    closeSockets();
    // Stored before finish(), so that a slot on finished() can read the cause through
    // tunnelError().
    m_tunnelError = error;
    finish();
    emit loggedMessage(QStringLiteral("SSH connection error: ") + m_connection->errorString());
}

void SshTunnel::handleSshDisconnected()
{
    // Closing first means that localTunnelPort() already gives 0 when finished() is emitted.
    closeSockets();
    finish();
    emit loggedMessage(QStringLiteral("SSH connection finished."));
}

void SshTunnel::closeSockets()
{
    if (m_server) {
        m_server->disconnect();
        m_server->close();
    }
    // The loop runs over a copy because its body changes the list.
    const auto connections = m_localConnections;
    m_localConnections.clear();
    for (const LocalConnection &pair : connections) {
        QTcpSocket *socket = pair.first;
        // Both ends are silenced before they are closed, so their signals do not run the handlers
        // in the middle of this loop.
        socket->disconnect(this);
        pair.second->disconnect(this);
        if (socket->isOpen()) {
            socket->disconnectFromHost();
            socket->close();
        }
        if (pair.second->isOpen())
            pair.second->close();
        // Put back just for dropLocalConnection(), which takes it out again and settles the
        // socket's deletion.
        m_localConnections.append(pair);
        dropLocalConnection(socket);
    }
}

void SshTunnel::dropLocalConnection(QTcpSocket *socket)
{
    for (int i = 0; i < m_localConnections.size(); ++i) {
        if (m_localConnections.at(i).first == socket) {
            m_localConnections.removeAt(i);
            break;
        }
    }
    // This cuts only connections to the tunnel object; the one made below has the socket itself as
    // receiver. The socket is not deleted on the spot, since it may be emitting the signal being
    // handled. If it is still closing, its disconnected() triggers the deletion.
    socket->disconnect(this);
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
    else
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
}

QTcpSocket *SshTunnel::socketBySenderTunnel(QSsh::SshDirectTcpIpTunnel *channel)
{
    if (!channel)
        return nullptr;
    for (const LocalConnection &pair : qAsConst(m_localConnections)) {
        // After dropLocalConnection() no entry matches, so a late signal from that channel finds
        // no socket and its handler does nothing.
        if (pair.second.data() == channel)
            return pair.first;
    }
    return nullptr;
}

SshTunnel::Channel SshTunnel::tunnelBySenderSocket(QTcpSocket *socket)
{
    if (!socket)
        return Channel();
    for (const LocalConnection &pair : qAsConst(m_localConnections)) {
        if (pair.first == socket)
            return pair.second;
    }
    return Channel();
}

} // namespace QVelto
