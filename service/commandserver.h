/*
 * Declares the listener that hands local clients to the service; the service is held by plain
 * pointer and must outlive the connections that use it.
 */
#pragma once

#include <QObject>

class QTcpServer;

namespace VeltoService {

class VpnService;

// The command port on 127.0.0.1.
class CommandServer : public QObject
{
    Q_OBJECT
public:
    CommandServer(VpnService *service, QObject *parent = nullptr);

    bool listen(quint16 port);
    quint16 port() const;
    QString errorString() const;

private:
    void onNewConnection();

    QTcpServer *server_;
    VpnService *service_;
};

} // namespace VeltoService
