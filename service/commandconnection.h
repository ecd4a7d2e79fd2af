#pragma once

#include "linebuffer.h"

#include <QObject>

class QTcpSocket;

namespace VeltoService {

class VpnService;

// One client on the command port: splits what it sends into lines and writes one answer
// line per command at once. A line longer than the cap drops the client.
class CommandConnection : public QObject
{
    Q_OBJECT
public:
    CommandConnection(QTcpSocket *socket, VpnService *service, QObject *parent = nullptr);

private:
    void onReadyRead();

    QTcpSocket *socket_;
    VpnService *service_;
    LineBuffer buffer_;
};

} // namespace VeltoService
