/*
 * Runs an SSH client session on libssh without blocking, as a state machine moved forward by the
 * Qt event loop. Socket notifiers, a poll timer and queued calls lead to drive(), which resolves
 * the host, shakes hands, logs in and then moves data between libssh and the buffers in each
 * SshChannelCore. A core is shared with its tunnel, and its flags and buffers carry requests and
 * data between the two. Signal handlers may delete the connection, so code that emits checks a
 * guard pointer before it touches members again.
 */
#include "qssh/sshconnection.h"

#include "qssh/sshconnection_p.h"
#include "qssh/sshdirecttcpiptunnel.h"
#include "qssh/sshprivatekeyfile.h"
#include "qssh/sshknownhostsfile.h"

#include <QDebug>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>

#include <mutex>

namespace QSsh {

namespace {

constexpr int BusyPollMs = 10;       // while a step of libssh may wait without a socket event
constexpr int HeartbeatMs = 250;     // while the connection is up
constexpr int ChunkSize = 64 * 1024;
constexpr int MaxPollsPerDrive = 64;
const char LoopbackHost[] = "127.0.0.1";

void initLibssh()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        qRegisterMetaType<QSsh::SshError>("QSsh::SshError");
    });
}

} // namespace

// ---------------------------------------------------------------------------------------

SshConnectionPrivate::SshConnectionPrivate(SshConnection *q, const SshConnectionParameters &parameters)
    : q(q)
    , parameters(parameters)
{
    initLibssh();
    m_pollTimer.setInterval(BusyPollMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &SshConnectionPrivate::drive);
    m_timeoutTimer.setSingleShot(true);
    connect(&m_timeoutTimer, &QTimer::timeout, this, [this] {
        if (phase == Starting || phase == TcpAndHandshake || phase == Authenticating)
            fail(SshTimeoutError, QStringLiteral("No SSH login to %1 within %2 seconds")
                                      .arg(endpoint()).arg(this->parameters.timeout));
    });
}

SshConnectionPrivate::~SshConnectionPrivate()
{
    teardownSession();
}

QString SshConnectionPrivate::endpoint() const
{
    return QStringLiteral("%1:%2").arg(parameters.host).arg(parameters.port);
}

QString SshConnectionPrivate::sessionError() const
{
    if (!m_session)
        return QStringLiteral("no session");
    return QString::fromUtf8(ssh_get_error(m_session));
}

// Begins an attempt from Idle or Closed and is ignored while one is running. The work itself waits
// for the queued drive(), so no signal is emitted from inside this call.
void SshConnectionPrivate::start()
{
    if (phase != Idle && phase != Closed)
        return;
    errorState = SshNoError;
    errorString.clear();
    phase = Starting;
    // Covers lookup, handshake and login together. A timeout of 0 becomes one second: qMax(1, 0) *
    // 1000 gives 1000 ms.
    m_timeoutTimer.start(qMax(1, parameters.timeout) * 1000);
    scheduleDrive();
}

void SshConnectionPrivate::disconnect()
{
    if (phase == Idle || phase == Closed)
        return;
    teardownSession();
    phase = Closed;
    // Queued, so the caller does not get the signal inside its own call; with q as context it is
    // dropped if the connection is destroyed first.
    QTimer::singleShot(0, q, [q = q] { emit q->disconnected(); });
}

// Channels added before the login wait in the list until the phase is Up. In phase Closed the core
// is returned already Done and is not listed, so a later reconnect does not revive it.
QSharedPointer<SshChannelCore> SshConnectionPrivate::addChannel(quint16 remotePort)
{
    auto core = QSharedPointer<SshChannelCore>::create();
    core->remotePort = remotePort;
    if (phase == Closed) {
        core->state = SshChannelCore::Done;
        core->failed = true;
    } else {
        m_channels.append(core);
    }
    return core;
}

// Merges requests: ten calls before the event loop runs lead to one queued drive().
void SshConnectionPrivate::scheduleDrive()
{
    if (m_driveScheduled)
        return;
    m_driveScheduled = true;
    QMetaObject::invokeMethod(this, &SshConnectionPrivate::drive, Qt::QueuedConnection);
}

// Advances through as many phases as it can in one pass. A step returns false when it must wait,
// and the next call retries the same phase, or when it has failed and fail() has already ended the
// session.
void SshConnectionPrivate::drive()
{
    m_driveScheduled = false;
    // A signal handler may run its own event loop and so get here again; the pass already under
    // way must not be entered twice.
    if (m_driving)
        return;
    QPointer<SshConnectionPrivate> guard(this);
    m_driving = true;

    switch (phase) {
    case Starting:
        if (!stepStart())
            break;
        phase = TcpAndHandshake;
        Q_FALLTHROUGH();
    case TcpAndHandshake:
        if (!stepHandshake())
            break;
        phase = Authenticating;
        Q_FALLTHROUGH();
    case Authenticating:
        if (!stepAuthenticate())
            break;
        phase = Up;
        m_timeoutTimer.stop();
        m_event = ssh_event_new();
        if (!m_event || ssh_event_add_session(m_event, m_session) != SSH_OK) {
            fail(SshInternalError, QStringLiteral("Could not set up the SSH event loop"));
            break;
        }
        // Phase and event are ready before the signal, so a handler may create tunnels or
        // disconnect. If it disconnected, the session is gone and the phase test below skips the
        // polling.
        emit q->connected();
        if (!guard)
            return;
        if (phase != Up)
            break;
        Q_FALLTHROUGH();
    // The zero timeout keeps each poll from waiting, and the cap of 64 rounds gives the event loop
    // its turn even while the server keeps sending.
    case Up:
        // libssh takes a few kilobytes from the socket per poll: drain what is there now.
        for (int i = 0; i < MaxPollsPerDrive && ssh_event_dopoll(m_event, 0) == SSH_OK; ++i) {
        }
        serviceChannels();
        if (!guard)
            return;
        // Checked after the channels, so data that came before the close can still reach its
        // readers. The phase is tested first because a handler may have left m_session null.
        if (phase == Up && (!ssh_is_connected(m_session)
                            || (ssh_get_status(m_session) & (SSH_CLOSED | SSH_CLOSED_ERROR)))) {
            fail(SshClosedByServerError,
                 QStringLiteral("The SSH server %1 closed the connection").arg(endpoint()));
            if (!guard)
                return;
            QTimer::singleShot(0, q, [q = q] { emit q->disconnected(); });
        }
        break;
    case Idle:
    case Closed:
        break;
    }
    if (!guard)
        return;
    m_driving = false;
    updateNotifiers();
}

// Prepares what needs no connection to the server. With a host name it runs again after the
// lookup, so the key is loaded only once the address is known and is not loaded twice.
bool SshConnectionPrivate::stepStart()
{
    if (parameters.host.isEmpty()) {
        fail(SshSocketError, QStringLiteral("No SSH server address given"));
        return false;
    }
    if (m_resolvedHost.isEmpty() && !resolveHost())
        return false;
    if (parameters.authenticationType != SshConnectionParameters::AuthenticationTypePublicKey) {
        fail(SshInternalError, QStringLiteral("Only public-key login is supported"));
        return false;
    }
    const QString keyProblem = SshPrivateKeyFile::checkAccess(parameters.privateKeyFile);
    if (!keyProblem.isEmpty()) {
        fail(SshKeyFileError, keyProblem);
        return false;
    }
    const QByteArray keyPath = QFile::encodeName(parameters.privateKeyFile);
    // No passphrase or callback is passed, so the key is expected to be unencrypted. On failure
    // m_key is reset so that teardownSession() does not free it.
    if (ssh_pki_import_privkey_file(keyPath.constData(), nullptr, nullptr, nullptr, &m_key) != SSH_OK) {
        m_key = nullptr;
        fail(SshKeyFileError, QStringLiteral("The private key file %1 holds no usable unencrypted private key")
                                  .arg(parameters.privateKeyFile));
        return false;
    }

    const QString knownHosts = parameters.knownHostsFile.isEmpty()
                                   ? SshConnectionParameters::defaultKnownHostsFile()
                                   : parameters.knownHostsFile;
    const QString prepareProblem = SshKnownHostsFile::prepare(knownHosts);
    if (!prepareProblem.isEmpty()) {
        fail(SshHostKeyError, prepareProblem);
        return false;
    }

    m_session = ssh_new();
    if (!m_session) {
        fail(SshInternalError, QStringLiteral("Could not create an SSH session"));
        return false;
    }
    const QByteArray host = m_resolvedHost.toUtf8();
    const QByteArray user = parameters.userName.toUtf8();
    const QByteArray knownHostsPath = QFile::encodeName(knownHosts);
    const unsigned int port = parameters.port;
    const long timeout = qMax(1, parameters.timeout);
    // Keeps libssh from reading ssh config files, which could otherwise change the values set
    // here.
    const bool processConfig = false;
    const int verbosity = SSH_LOG_NOLOG;
    // The chain stops at the first option libssh refuses. With the global known hosts at
    // /dev/null, only the file chosen above decides whether a key is known.
    bool ok = ssh_options_set(m_session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) == SSH_OK
              && ssh_options_set(m_session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK
              && ssh_options_set(m_session, SSH_OPTIONS_HOST, host.constData()) == SSH_OK
              && ssh_options_set(m_session, SSH_OPTIONS_PORT, &port) == SSH_OK
              && ssh_options_set(m_session, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK
              && ssh_options_set(m_session, SSH_OPTIONS_KNOWNHOSTS, knownHostsPath.constData()) == SSH_OK
              && ssh_options_set(m_session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
    if (ok && !user.isEmpty())
        ok = ssh_options_set(m_session, SSH_OPTIONS_USER, user.constData()) == SSH_OK;
    if (!ok) {
        fail(SshInternalError, QStringLiteral("Invalid SSH connection settings: %1").arg(sessionError()));
        return false;
    }
    // Must come before ssh_connect(): from now on calls return SSH_AGAIN instead of waiting, which
    // the steps rely on.
    ssh_set_blocking(m_session, 0);
    return true;
}

// Accepts a literal address at once. For a name it returns false, and the lookup callback stores
// the result and schedules another drive(); m_lookupId keeps a repeated call from starting a
// second lookup.
bool SshConnectionPrivate::resolveHost()
{
    if (!QHostAddress(parameters.host).isNull()) {
        m_resolvedHost = parameters.host;
        return true;
    }
    // A name: look it up without blocking, then go on from the event loop.
    if (m_lookupId < 0) {
        m_lookupId = QHostInfo::lookupHost(parameters.host, this, [this](const QHostInfo &info) {
            m_lookupId = -1;
            if (phase != Starting)
                return;
            QHostAddress chosen;
            // Takes the first IPv4 address, or the first address at all if there is no IPv4. From
            // IPv6 A, IPv4 B and IPv4 C it picks A, replaces it with B and then keeps B.
            for (const QHostAddress &a : info.addresses()) {
                if (chosen.isNull() || (a.protocol() == QAbstractSocket::IPv4Protocol
                                        && chosen.protocol() != QAbstractSocket::IPv4Protocol))
                    chosen = a;
            }
            if (chosen.isNull()) {
                fail(SshSocketError, QStringLiteral("Could not resolve the SSH server name %1: %2")
                                         .arg(parameters.host, info.errorString()));
                return;
            }
            m_resolvedHost = chosen.toString();
            scheduleDrive();
        });
    }
    return false;
}

// Repeats ssh_connect() on each pass until it stops returning SSH_AGAIN, then checks the host key.
// The check must come before the login, so that the user's key is not used with a refused server.
bool SshConnectionPrivate::stepHandshake()
{
    const int rc = ssh_connect(m_session);
    if (rc == SSH_AGAIN)
        return false;
    if (rc != SSH_OK) {
        fail(SshSocketError, QStringLiteral("Could not connect to the SSH server %1: %2")
                                 .arg(endpoint(), sessionError()));
        return false;
    }

    const QString knownHosts = parameters.knownHostsFile.isEmpty()
                                   ? SshConnectionParameters::defaultKnownHostsFile()
                                   : parameters.knownHostsFile;
    switch (ssh_session_is_known_server(m_session)) {
    case SSH_KNOWN_HOSTS_OK:
        return true;
    case SSH_KNOWN_HOSTS_CHANGED:
        fail(SshHostKeyError, QStringLiteral("The host key of the SSH server %1 has changed since it was "
                                             "first trusted (stored in %2); refusing to connect")
                                  .arg(endpoint(), knownHosts));
        return false;
    case SSH_KNOWN_HOSTS_OTHER:
        fail(SshHostKeyError, QStringLiteral("The SSH server %1 offers a host key of another type than "
                                             "the one first trusted (stored in %2); refusing to connect")
                                  .arg(endpoint(), knownHosts));
        return false;
    // Without an entry for this server its key is stored now, and later connections are compared
    // with it. If it cannot be stored the connection is refused, as the next one would have
    // nothing to compare.
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        if (ssh_session_update_known_hosts(m_session) != SSH_OK) {
            fail(SshHostKeyError, QStringLiteral("Could not store the host key of %1 in %2: %3")
                                      .arg(endpoint(), knownHosts, sessionError()));
            return false;
        }
        SshKnownHostsFile::restrict(knownHosts);
        qDebug().noquote() << QStringLiteral("SSH: first connection to %1, its host key is now trusted")
                                  .arg(endpoint());
        return true;
    case SSH_KNOWN_HOSTS_ERROR:
        break;
    }
    fail(SshHostKeyError, QStringLiteral("Could not check the host key of %1 against %2: %3")
                              .arg(endpoint(), knownHosts, sessionError()));
    return false;
}

// Repeats the request until the server's answer is in; the null user name stands for the session
// option. A partial success counts as a refusal, because no second login method is tried.
bool SshConnectionPrivate::stepAuthenticate()
{
    switch (ssh_userauth_publickey(m_session, nullptr, m_key)) {
    case SSH_AUTH_AGAIN:
        return false;
    case SSH_AUTH_SUCCESS:
        return true;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
        fail(SshAuthenticationError, QStringLiteral("The SSH server %1 refused the key %2 for user \"%3\"")
                                         .arg(endpoint(), parameters.privateKeyFile, parameters.userName));
        return false;
    default:
        fail(SshProtocolError, QStringLiteral("SSH login to %1 failed: %2").arg(endpoint(), sessionError()));
        return false;
    }
}

// Works on a copy of the list, since handlers may add tunnels or end the session, which changes
// m_channels. The copied shared pointers also keep each core alive during its turn.
void SshConnectionPrivate::serviceChannels()
{
    QPointer<SshConnectionPrivate> guard(this);
    const auto channels = m_channels;
    for (const auto &core : channels) {
        if (phase != Up)
            break;
        if (!serviceChannel(core) || !guard)
            return;
    }
    if (!guard)
        return;
    for (int i = m_channels.size() - 1; i >= 0; --i) {
        if (m_channels.at(i)->state == SshChannelCore::Done)
            m_channels.removeAt(i);
    }
}

// Moves one channel from New towards Done as far as it gets without waiting. After a signal the
// session may be gone even though this object survives; alive() tests both, and a true result then
// lets serviceChannels() stop on the phase.
bool SshConnectionPrivate::serviceChannel(const QSharedPointer<SshChannelCore> &core)
{
    QPointer<SshConnectionPrivate> guard(this);
    auto alive = [&] { return guard && phase == Up; };

    if (core->state == SshChannelCore::New) {
        if (core->closeRequested) {
            core->state = SshChannelCore::Done;
            return true;
        }
        if (!core->initializeRequested)
            return true;
        core->channel = ssh_channel_new(m_session);
        if (!core->channel) {
            core->state = SshChannelCore::Done;
            core->failed = true;
            if (core->front)
                emit core->front->error(QStringLiteral("Could not create an SSH channel"));
            return bool(guard);
        }
        core->state = SshChannelCore::Opening;
    }

    if (core->state == SshChannelCore::Opening) {
        // While this returns SSH_AGAIN the state stays Opening, and updateNotifiers() keeps the 10
        // ms poll going so that the same call is repeated.
        const int rc = ssh_channel_open_forward(core->channel, LoopbackHost, core->remotePort, LoopbackHost, 0);
        if (rc == SSH_AGAIN)
            return true;
        if (rc != SSH_OK) {
            const QString reason = QStringLiteral("Could not open a channel to port %1 on the SSH server: %2")
                                       .arg(core->remotePort)
                                       .arg(sessionError());
            releaseChannel(*core);
            core->failed = true;
            if (core->front)
                emit core->front->error(reason);
            return bool(guard);
        }
        // Closed or abandoned while opening: Closing still sends what is in writeBuffer, and
        // initialized() is not emitted.
        if (core->closeRequested || !core->front) {
            core->state = SshChannelCore::Closing;
        } else {
            core->state = SshChannelCore::Open;
            // Opened before initialized(), so a handler can use the device at once. Unbuffered
            // keeps QIODevice from adding a buffer of its own.
            core->front->QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
            emit core->front->initialized();
            if (!alive())
                return bool(guard);
        }
    }

    if (core->state == SshChannelCore::Open && (core->closeRequested || !core->front))
        core->state = SshChannelCore::Closing;

    if (core->state != SshChannelCore::Open && core->state != SshChannelCore::Closing)
        return true;

    // Outgoing data, as far as the channel's window takes it.
    qint64 written = 0;
    while (!core->writeBuffer.isEmpty()) {
        // For 150000 queued bytes the pieces are 65536, 65536 and 18928. When less than a whole
        // piece is taken, the rest stays queued for a later pass.
        const int chunk = qMin(core->writeBuffer.size(), ChunkSize);
        const int n = ssh_channel_write(core->channel, core->writeBuffer.constData(), uint32_t(chunk));
        if (n == SSH_ERROR) {
            const QString reason = QStringLiteral("Writing to the SSH channel failed: %1").arg(sessionError());
            releaseChannel(*core);
            core->failed = true;
            if (core->front)
                emit core->front->error(reason);
            return bool(guard);
        }
        if (n <= 0)
            break;
        core->writeBuffer.remove(0, n);
        written += n;
        if (n < chunk)
            break;
    }

    if (core->state == SshChannelCore::Closing) {
        // Waits until the queued data is sent, unless the channel is already closed and can take
        // no more.
        if (core->writeBuffer.isEmpty() || ssh_channel_is_closed(core->channel)) {
            if (!ssh_channel_is_closed(core->channel))
                ssh_channel_send_eof(core->channel);
            releaseChannel(*core);
        }
        return true;
    }

    if (written > 0 && core->front) {
        emit core->front->bytesWritten(written);
        if (!alive())
            return bool(guard);
        if (core->state != SshChannelCore::Open)
            return true;
    }

    // Incoming data, bounded so that a slow reader holds the server back.
    bool got = false;
    char buffer[ChunkSize];
    while (core->readBuffer.size() < MaxChannelReadBuffer) {
        // Stays within the limit: with 230000 of 262144 bytes held, space is 32144, not 65536.
        const int space = qMin(int(sizeof buffer), MaxChannelReadBuffer - core->readBuffer.size());
        const int n = ssh_channel_read_nonblocking(core->channel, buffer, uint32_t(space), 0);
        if (n > 0) {
            core->readBuffer.append(buffer, n);
            got = true;
            continue;
        }
        // SSH_EOF is negative, so it must be tested before the general error case. A plain 0 means
        // no data for now unless the channel has ended.
        if (n == SSH_EOF || (n == 0 && (ssh_channel_is_eof(core->channel) || ssh_channel_is_closed(core->channel)))) {
            core->remoteEof = true;
        } else if (n < 0) {
            const QString reason = QStringLiteral("Reading from the SSH channel failed: %1").arg(sessionError());
            releaseChannel(*core);
            core->failed = true;
            if (core->front)
                emit core->front->error(reason);
            return bool(guard);
        }
        break;
    }
    if (got && core->front) {
        emit core->front->readyRead();
        if (!alive())
            return bool(guard);
        if (core->state != SshChannelCore::Open)
            return true;
    }
    // The end is announced once, and only when the buffer is empty, so the reader does not miss
    // the last data. If bytes remain, a later pass gets here again.
    if (core->remoteEof && core->readBuffer.isEmpty() && !core->closedSignalled) {
        core->closedSignalled = true;
        if (core->front) {
            emit core->front->tunnelClosed();
            if (!alive())
                return bool(guard);
        }
    }
    return true;
}

// Frees the libssh channel while the core lives on for the tunnel that shares it.
// serviceChannels() later drops it from the list.
void SshConnectionPrivate::releaseChannel(SshChannelCore &core)
{
    if (core.channel && m_session)
        ssh_channel_free(core.channel);
    core.channel = nullptr;
    core.state = SshChannelCore::Done;
}

// The signal comes last because a handler may delete the connection or call connectToHost() at
// once, which start() accepts only in Idle or Closed. Callers may touch members afterwards only
// behind a guard.
void SshConnectionPrivate::fail(SshError error, const QString &text)
{
    errorState = error;
    errorString = text;
    // A host key that cannot be checked or no longer matches the trusted one: the log
    // says why the server is refused.
    if (error == SshHostKeyError)
        qWarning().noquote() << QStringLiteral("SSH: ") + text;
    teardownSession();
    phase = Closed;
    emit q->error(error);
}

// Can run at any stage, since each handle is tested first. It emits nothing directly and leaves
// the phase to its callers. The notifiers go before the session, because ssh_disconnect() closes
// the socket they watch.
void SshConnectionPrivate::teardownSession()
{
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    m_resolvedHost.clear();
    m_timeoutTimer.stop();
    m_pollTimer.stop();
    for (QSocketNotifier *n : {m_readNotifier, m_writeNotifier}) {
        if (n) {
            n->setEnabled(false);
            // Deleted later, as this may be running inside the notifier's own activated() signal.
            n->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;

    // Channels end with the session; their devices learn it from the event loop.
    for (const auto &core : qAsConst(m_channels)) {
        const bool wasActive = core->state != SshChannelCore::Done;
        core->channel = nullptr; // freed by ssh_free()
        core->state = SshChannelCore::Done;
        core->failed = core->failed || wasActive;
        if (wasActive && core->front) {
            QPointer<SshDirectTcpIpTunnel> front = core->front;
            QTimer::singleShot(0, front, [front] {
                if (front)
                    emit front->error(QStringLiteral("The SSH connection ended"));
            });
        }
    }
    m_channels.clear();

    if (m_event) {
        // The event refers to the session, so it must let go before the session is freed.
        if (m_session)
            ssh_event_remove_session(m_event, m_session);
        ssh_event_free(m_event);
        m_event = nullptr;
    }
    if (m_session) {
        ssh_disconnect(m_session);
        ssh_free(m_session);
        m_session = nullptr;
    }
    if (m_key) {
        ssh_key_free(m_key);
        m_key = nullptr;
    }
}

// Decides what wakes drive() next. Without a session nothing polls: during a name lookup the
// callback schedules the next pass.
void SshConnectionPrivate::updateNotifiers()
{
    if (!m_session || phase == Closed || phase == Idle) {
        m_pollTimer.stop();
        return;
    }
    const socket_t fd = ssh_get_fd(m_session);
    if (fd != SSH_INVALID_SOCKET && (!m_readNotifier || m_readNotifier->socket() != qintptr(fd))) {
        for (QSocketNotifier *n : {m_readNotifier, m_writeNotifier}) {
            if (n) {
                n->setEnabled(false);
                n->deleteLater();
            }
        }
        m_readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        m_writeNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
        connect(m_readNotifier, &QSocketNotifier::activated, this, &SshConnectionPrivate::drive);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, &SshConnectionPrivate::drive);
    }
    // A socket is writable nearly all the time; left enabled, this notifier would fire without
    // pause and keep the thread busy.
    if (m_writeNotifier)
        m_writeNotifier->setEnabled((ssh_get_poll_flags(m_session) & SSH_WRITE_PENDING) != 0);

    bool busy = phase != Up;
    for (const auto &core : qAsConst(m_channels)) {
        if (core->state == SshChannelCore::Opening
            || (core->state == SshChannelCore::New && core->initializeRequested))
            busy = true;
    }
    const int interval = busy ? BusyPollMs : HeartbeatMs;
    // A running timer with the right interval is left alone; restarting it on each pass would keep
    // putting off its next tick.
    if (!m_pollTimer.isActive() || m_pollTimer.interval() != interval)
        m_pollTimer.start(interval);
}

// ---------------------------------------------------------------------------------------

SshConnection::SshConnection(const SshConnectionParameters &parameters, QObject *parent)
    : QObject(parent)
    , d(new SshConnectionPrivate(this, parameters))
{
}

// The private object has no QObject parent, so it must be deleted here, which also ends the
// session.
SshConnection::~SshConnection()
{
    delete d;
}

void SshConnection::connectToHost()
{
    d->start();
}

void SshConnection::disconnectFromHost()
{
    d->disconnect();
}

// Tunnel and connection share the core, so either can go first without leaving the other a
// dangling pointer to it.
QSharedPointer<SshDirectTcpIpTunnel> SshConnection::createTunnel(quint16 remotePort)
{
    return QSharedPointer<SshDirectTcpIpTunnel>(new SshDirectTcpIpTunnel(this, d->addChannel(remotePort)));
}

// Folds the internal phases into three states; Idle and Closed both count as Unconnected.
SshConnection::State SshConnection::state() const
{
    switch (d->phase) {
    case SshConnectionPrivate::Up:
        return Connected;
    case SshConnectionPrivate::Starting:
    case SshConnectionPrivate::TcpAndHandshake:
    case SshConnectionPrivate::Authenticating:
        return Connecting;
    default:
        return Unconnected;
    }
}

SshError SshConnection::errorState() const
{
    return d->errorState;
}

QString SshConnection::errorString() const
{
    return d->errorString;
}

SshConnectionParameters SshConnection::connectionParameters() const
{
    return d->parameters;
}

} // namespace QSsh
