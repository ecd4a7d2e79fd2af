/*
 * Accepts clients on the loopback address and gives each socket a CommandConnection of its own,
 * all sharing one service.
 */
#include "commandserver.h"

#include "commandconnection.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace VeltoService {

CommandServer::CommandServer(VpnService *service, QObject *parent)
    : QObject(parent)
    , server_(new QTcpServer(this))
    , service_(service)
{
    connect(server_, &QTcpServer::newConnection, this, &CommandServer::onNewConnection);
}

bool CommandServer::listen(quint16 port)
{
    // Port 0 lets the system choose a free port, which port() then reports.
    return server_->listen(QHostAddress::LocalHost, port);
}

quint16 CommandServer::port() const
{
    return server_->serverPort();
}

QString CommandServer::errorString() const
{
    return server_->errorString();
}

void CommandServer::onNewConnection()
{
    // One signal may stand for several waiting clients, so take them until none is left.
    while (QTcpSocket *socket = server_->nextPendingConnection())
        new CommandConnection(socket, service_, this);
}

} // namespace VeltoService
