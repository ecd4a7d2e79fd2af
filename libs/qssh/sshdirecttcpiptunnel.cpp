/*
 * Presents an SSH channel as a QIODevice. The methods do no network work themselves: they move
 * bytes through the buffers of the shared core, set request flags in it and then call the
 * connection's scheduleDrive(). The connection is held by a QPointer, so each use checks that it
 * still exists.
 */
#include "qssh/sshdirecttcpiptunnel.h"

#include "qssh/sshconnection_p.h"

#include <QTimer>

#include <cstring>

namespace QSsh {

SshDirectTcpIpTunnel::SshDirectTcpIpTunnel(SshConnection *connection, const QSharedPointer<SshChannelCore> &core)
    : m_connection(connection)
    , m_core(core)
{
    m_core->front = this;
}

SshDirectTcpIpTunnel::~SshDirectTcpIpTunnel()
{
    // The core is shared and may outlive this device, so its plain pointer back must be cleared
    // here.
    m_core->front = nullptr;
    m_core->closeRequested = true;
    if (m_connection)
        m_connection->d->scheduleDrive();
}

void SshDirectTcpIpTunnel::initialize()
{
    if (m_core->initializeRequested)
        return;
    m_core->initializeRequested = true;
    if (m_core->state == SshChannelCore::Done || !m_connection) {
        QPointer<SshDirectTcpIpTunnel> self(this);
        // Reported from the event loop, not from inside initialize(), so a caller that connects to
        // error() just after the call still hears of it.
        QTimer::singleShot(0, this, [self] {
            if (self)
                emit self->error(QStringLiteral("The SSH connection is not available"));
        });
        return;
    }
    m_connection->d->scheduleDrive();
}

bool SshDirectTcpIpTunnel::isSequential() const
{
    return true;
}

qint64 SshDirectTcpIpTunnel::bytesAvailable() const
{
    return m_core->readBuffer.size() + QIODevice::bytesAvailable();
}

qint64 SshDirectTcpIpTunnel::bytesToWrite() const
{
    return m_core->writeBuffer.size();
}

void SshDirectTcpIpTunnel::close()
{
    if (!isOpen() && m_core->closeRequested)
        return;
    QIODevice::close();
    m_core->closeRequested = true;
    // Unread data is dropped, while writeBuffer is left alone so that queued data can still go
    // out.
    m_core->readBuffer.clear();
    if (m_connection)
        m_connection->d->scheduleDrive();
}

quint16 SshDirectTcpIpTunnel::remotePort() const
{
    return m_core->remotePort;
}

qint64 SshDirectTcpIpTunnel::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin<qint64>(maxSize, m_core->readBuffer.size());
    if (n > 0) {
        std::memcpy(data, m_core->readBuffer.constData(), size_t(n));
        m_core->readBuffer.remove(0, int(n));
        // Room in the buffer again: take more from the channel.
        if (m_connection)
            m_connection->d->scheduleDrive();
        return n;
    }
    // The end is reported only once the buffer is drained; 0 means that nothing is there yet but
    // more may come.
    if (m_core->state == SshChannelCore::Done || m_core->remoteEof)
        return -1;
    return 0;
}

qint64 SshDirectTcpIpTunnel::writeData(const char *data, qint64 size)
{
    if (m_core->closeRequested || m_core->state == SshChannelCore::Done || !m_connection)
        return -1;
    m_core->writeBuffer.append(data, int(size));
    m_connection->d->scheduleDrive();
    return size;
}

} // namespace QSsh
