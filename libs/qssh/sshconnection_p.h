#pragma once

// Internal to the library: the libssh session and channel state behind SshConnection and
// SshDirectTcpIpTunnel.

#include "qssh/sshconnection.h"
#include "qssh/sshdirecttcpiptunnel.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <libssh/libssh.h>

namespace QSsh {

struct SshChannelCore
{
    enum State { New, Opening, Open, Closing, Done };

    quint16 remotePort = 0;
    State state = New;
    ssh_channel channel = nullptr;
    bool initializeRequested = false;
    bool closeRequested = false;
    bool failed = false;
    bool remoteEof = false;
    bool closedSignalled = false;
    QByteArray readBuffer;   // data from the server not yet read by the device's user
    QByteArray writeBuffer;  // data from the device's user not yet taken by the channel
    QPointer<SshDirectTcpIpTunnel> front;
};

class SshConnectionPrivate : public QObject
{
    Q_OBJECT
public:
    enum Phase { Idle, Starting, TcpAndHandshake, Authenticating, Up, Closed };

    // At most this much unread data per channel is pulled from libssh; the rest waits in
    // the channel's window, which the server fills no further.
    static constexpr int MaxChannelReadBuffer = 256 * 1024;

    SshConnectionPrivate(SshConnection *q, const SshConnectionParameters &parameters);
    ~SshConnectionPrivate() override;

    void start();
    void disconnect();
    QSharedPointer<SshChannelCore> addChannel(quint16 remotePort);
    // Something changed on the user's side (write, initialize, close, read): service soon.
    void scheduleDrive();

    SshConnection *q;
    SshConnectionParameters parameters;
    Phase phase = Idle;
    SshError errorState = SshNoError;
    QString errorString;

private:
    void drive();
    bool stepStart();
    // True once the server's address is known; a name is looked up in the background.
    bool resolveHost();
    bool stepHandshake();
    bool stepAuthenticate();
    void serviceChannels();
    // Returns false when a signal handler deleted the connection.
    bool serviceChannel(const QSharedPointer<SshChannelCore> &core);
    void releaseChannel(SshChannelCore &core);
    void fail(SshError error, const QString &text);
    void teardownSession();
    void updateNotifiers();
    QString sessionError() const;
    QString endpoint() const;

    QString m_resolvedHost;
    int m_lookupId = -1;
    ssh_session m_session = nullptr;
    ssh_event m_event = nullptr;
    ssh_key m_key = nullptr;
    QList<QSharedPointer<SshChannelCore>> m_channels;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer m_pollTimer;
    QTimer m_timeoutTimer;
    bool m_driveScheduled = false;
    bool m_driving = false;
};

} // namespace QSsh
