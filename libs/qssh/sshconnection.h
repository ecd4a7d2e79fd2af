#pragma once

#include "qssh/qssh_global.h"
#include "qssh/sshconnectionparameters.h"
#include "qssh/ssherrors.h"

#include <QObject>
#include <QSharedPointer>

namespace QSsh {

class SshDirectTcpIpTunnel;
class SshConnectionPrivate;

// One SSH client connection. All work is non-blocking and runs on the thread the object
// lives on, driven by that thread's event loop; every signal is delivered from the event
// loop, never from inside the call that started the work.
class QSSH_EXPORT SshConnection : public QObject
{
    Q_OBJECT
public:
    enum State { Unconnected, Connecting, Connected };

    explicit SshConnection(const SshConnectionParameters &parameters, QObject *parent = nullptr);
    ~SshConnection() override;

    // Starts the TCP connection, the handshake, the host key check and the login;
    // ends with connected() or error().
    void connectToHost();
    // Ends the connection; disconnected() follows unless it was not connecting or connected.
    void disconnectFromHost();

    // A direct-tcpip channel to the server's own loopback (127.0.0.1) at remotePort; call
    // initialize() on it. It opens once the connection is up.
    QSharedPointer<SshDirectTcpIpTunnel> createTunnel(quint16 remotePort);

    State state() const;
    SshError errorState() const;
    QString errorString() const;
    SshConnectionParameters connectionParameters() const;

signals:
    void connected();
    void disconnected();
    void error(QSsh::SshError error);

private:
    friend class SshDirectTcpIpTunnel;
    SshConnectionPrivate *d;
};

} // namespace QSsh
