#pragma once

#include "qssh/qssh_global.h"

#include <QIODevice>
#include <QPointer>
#include <QSharedPointer>

namespace QSsh {

class SshConnection;
struct SshChannelCore;

// A direct-tcpip channel of an SshConnection as a sequential device. Made by
// SshConnection::createTunnel(). Reading delivers what the server's side sent; what is
// written is queued and sent as the channel's window allows (bytesToWrite() tells how much
// is still queued, bytesWritten() reports progress). The device holds at most a bounded
// amount of unread data: while it is full the channel stops taking data from the server,
// so a slow reader slows the sender down instead of filling memory.
class QSSH_EXPORT SshDirectTcpIpTunnel : public QIODevice
{
    Q_OBJECT
public:
    ~SshDirectTcpIpTunnel() override;

    // Opens the channel; initialized() or error() follows.
    void initialize();

    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    // Closes the device at once; data already written is still sent, then the channel ends.
    void close() override;

    quint16 remotePort() const;

signals:
    void initialized();
    void error(const QString &reason);
    // The server's side ended the channel and everything it sent has been read.
    void tunnelClosed();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    friend class SshConnection;
    friend class SshConnectionPrivate;
    SshDirectTcpIpTunnel(SshConnection *connection, const QSharedPointer<SshChannelCore> &core);

    QPointer<SshConnection> m_connection;
    QSharedPointer<SshChannelCore> m_core;
};

} // namespace QSsh
