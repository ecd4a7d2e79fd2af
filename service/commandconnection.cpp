/*
 * Serves one client socket: feeds what arrives to a line buffer, passes the resulting lines to the
 * shared VpnService and writes back its answers. The connection owns the socket and deletes itself
 * on disconnect.
 */
#include "commandconnection.h"

#include "vpnservice.h"

#include <QDebug>
#include <QTcpSocket>

namespace VeltoService {

CommandConnection::CommandConnection(QTcpSocket *socket, VpnService *service, QObject *parent)
    : QObject(parent)
    , socket_(socket)
    , service_(service)
{
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, &CommandConnection::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
}

void CommandConnection::onReadyRead()
{
    const QList<QByteArray> lines = buffer_.append(socket_->readAll());
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        QByteArray answer = service_->handleLine(line);
        answer += '\n';
        socket_->write(answer);
        socket_->flush();
    }
    // Checked after the loop, so the lines append() returned are answered first.
    if (buffer_.overflowed()) {
        qWarning().noquote() << "Client sent a line over the size limit; dropping it";
        socket_->abort();
        // abort() may already have scheduled this through disconnected; a repeated deleteLater()
        // has no further effect.
        deleteLater();
    }
}

} // namespace VeltoService
