/*
 * Accepts one local connection from OpenVPN, reads its line protocol and turns it into a state, an
 * exit reason and a tunnel address that others can read after stateChanged. The accepted socket
 * becomes controlSocket_; its data is cut into lines, and those beginning with '>' go to a handler
 * by type. Answers leave through writeCommand on the same socket. setOpenVpnExpected(true) has to
 * come before the connection, as an unexpected one is turned away. The close of the control socket
 * resets both the state and that flag, so the next run needs the call again.
 */
#include "engine/veltoopenvpnmi.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <optional>

namespace QVelto {

namespace {

const QLatin1String AuthTokenPrefix(">PASSWORD:Auth-Token:");

// The address:port form of /proc/net/tcp for an IPv4 address.
QByteArray procTcpEndpoint(const QHostAddress &address, quint16 port)
{
    const quint32 kernel = qToBigEndian(address.toIPv4Address());
    return QByteArray::number(kernel, 16).rightJustified(8, '0').toUpper() + ':'
        + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
}

// The same for an IPv4-mapped IPv6 socket in /proc/net/tcp6.
QByteArray procTcp6MappedEndpoint(const QHostAddress &address, quint16 port)
{
    // The prefix is the ::ffff: part of a mapped address, printed word by word in the byte order
    // of a little-endian machine, which turns 0000FFFF into FFFF0000.
    return "0000000000000000FFFF0000" + procTcpEndpoint(address, port);
}

// The owner of the socket whose local end is `local` and remote end `remote`.
std::optional<uint> socketOwner(const QString &table, const QByteArray &local, const QByteArray &remote)
{
    // Scans the table for the row with exactly these two ends. Both ends are needed, since each
    // side of a loopback connection has its own row with the ends swapped.
    QFile f(table);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = f.readAll().split('\n');
    // Row 0 is the heading. The size check below also skips the empty piece that split() leaves
    // after the last newline.
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        if (fields.size() < 8)
            continue;
        if (fields.at(1) == local && fields.at(2) == remote) {
            bool ok = false;
            const uint uid = fields.at(7).toUInt(&ok);
            if (ok)
                return uid;
        }
    }
    return std::nullopt;
}

QString maskedLine(const QString &line)
{
    // Works on a copy for the log only; the unmasked line is what gets processed afterwards.
    if (line.startsWith(AuthTokenPrefix))
        return AuthTokenPrefix + QStringLiteral("****");
    return line;
}

} // namespace

VeltoOpenVpnMi::VeltoOpenVpnMi(QObject *parent)
    : QObject(parent)
    , server_(new QTcpServer(this))
{
    connect(server_, &QTcpServer::acceptError, this, &VeltoOpenVpnMi::onTcpServerAcceptError);
    connect(server_, &QTcpServer::newConnection, this, &VeltoOpenVpnMi::onTcpServerNewConnection);
    // Port 0 lets the system pick a free port, which managementPort() then reports. A failed
    // listen is only logged, and the object lives on with port 0.
    if (!server_->listen(QHostAddress(QHostAddress::LocalHost), 0))
        qWarning().noquote() << "mi socket server cannot listen:" << server_->errorString();
}

quint16 VeltoOpenVpnMi::managementPort() const
{
    return server_->isListening() ? server_->serverPort() : 0;
}

void VeltoOpenVpnMi::setOpenVpnExpected(bool expected)
{
    openVpnExpected_ = expected;
}

QString VeltoOpenVpnMi::exitReasonStr(OpenVpnExitReason reason)
{
    // With no default branch, a compiler that checks switches can point out an enumerator added
    // later; a value outside the enum ends in the empty string.
    switch (reason) {
    case UnknownReason:
        return QStringLiteral("UnknownReason");
    case UserCommandReason:
        return QStringLiteral("UserCommandReason");
    case TcpConnectionRefusedReason:
        return QStringLiteral("TcpConnectionRefusedReason");
    case TlsErrorReason:
        return QStringLiteral("TlsErrorReason");
    case DriverFatalErrorReason:
        return QStringLiteral("DriverFatalErrorReason");
    case UnknownFatalErrorReason:
        return QStringLiteral("UnknownFatalErrorReason");
    }
    return QString();
}

QByteArray VeltoOpenVpnMi::quoteParameter(const QString &value)
{
    QByteArray out = "\"";
    // Escapes the two characters that are special inside quotes: a"b\c is sent as "a\"b\\c". Going
    // byte by byte works for UTF-8, because the bytes of a non-ASCII character are all 0x80 or
    // above. Line breaks pass through unchanged, so sendCredentials rejects them first.
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void VeltoOpenVpnMi::writeCommand(const QByteArray &command)
{
    // Without a control socket the command is dropped silently. The newline added here ends the
    // command, so the argument must not contain one.
    if (controlSocket_)
        controlSocket_->write(command + '\n');
}

void VeltoOpenVpnMi::releaseOpenVpn()
{
    // state_ stays HoldState until OpenVPN reports its next state, so the release itself emits no
    // stateChanged.
    if (state_ == HoldState)
        writeCommand("hold release");
}

void VeltoOpenVpnMi::sendTerminateSignalToOpenVpn()
{
    // state_ leaves NotConnectedState with the first HOLD or STATE message, not on accepting the
    // socket; before that, no signal is written.
    if (state_ != NotConnectedState)
        writeCommand("signal SIGTERM");
}

void VeltoOpenVpnMi::disconnectManagementSocket()
{
    qInfo() << "Someone called disconnect mi!!!";
    if (controlSocket_)
        controlSocket_->disconnectFromHost();
}

void VeltoOpenVpnMi::onTcpServerAcceptError(QAbstractSocket::SocketError error)
{
    qWarning() << "mi socket server failed to accept connection: " << error;
}

bool VeltoOpenVpnMi::isTrustedPeer(QTcpSocket *socket, QString *why) const
{
    // The cheap test comes first: outside an attempt, no connection gets as far as reading the
    // tables in /proc.
    if (!openVpnExpected_) {
        *why = QStringLiteral("no OpenVPN start is expected");
        return false;
    }
    const QHostAddress peer = socket->peerAddress();
    bool isV4 = false;
    // The conversion also takes an IPv4-mapped IPv6 address, so both socket kinds are compared in
    // IPv4 form.
    const QHostAddress peer4(peer.toIPv4Address(&isV4));
    if (!isV4 || !peer4.isLoopback()) {
        *why = QStringLiteral("not from the loopback interface");
        return false;
    }
    const QHostAddress local4(socket->localAddress().toIPv4Address());
    // OpenVPN's end of the connection: its local side is our peer, its remote side is us.
    std::optional<uint> owner = socketOwner(QStringLiteral("/proc/net/tcp"),
                                            procTcpEndpoint(peer4, socket->peerPort()),
                                            procTcpEndpoint(local4, socket->localPort()));
    // A socket opened as IPv6 is listed only in the second table, even when it talks to an IPv4
    // address.
    if (!owner)
        owner = socketOwner(QStringLiteral("/proc/net/tcp6"),
                            procTcp6MappedEndpoint(peer4, socket->peerPort()),
                            procTcp6MappedEndpoint(local4, socket->localPort()));
    if (!owner) {
        *why = QStringLiteral("the owner of the connecting socket is unknown");
        return false;
    }
    if (*owner != trustedUid_) {
        *why = QStringLiteral("the connecting socket belongs to uid %1").arg(*owner);
        return false;
    }
    return true;
}

void VeltoOpenVpnMi::onTcpServerNewConnection()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is emptied
    // here.
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        // Connected before the socket is judged, so that a socket turned away below is also
        // deleted once it reaches UnconnectedState.
        connect(socket, &QTcpSocket::stateChanged, this, &VeltoOpenVpnMi::onMiSocketStateChanged);
        if (controlSocket_) {
            qInfo() << "New connection to mi, but control socket is busy.";
            socket->disconnectFromHost();
            continue;
        }
        QString why;
        if (!isTrustedPeer(socket, &why)) {
            qWarning().noquote() << "Connection to mi turned away:" << why;
            socket->disconnectFromHost();
            continue;
        }
        qInfo() << "New valid connection from OpenVPN to mi.";
        // A new process starts with no reason; the previous one stayed readable until now.
        exitReason_ = UnknownReason;
        controlSocket_ = socket;
        connect(socket, &QTcpSocket::readyRead, this, &VeltoOpenVpnMi::onMiSocketReadyRead);
        // Data that arrived before the connect above may raise no further readyRead. The queued
        // call picks it up after this loop has ended.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, &VeltoOpenVpnMi::onMiSocketReadyRead, Qt::QueuedConnection);
    }
}

void VeltoOpenVpnMi::onMiSocketStateChanged(QAbstractSocket::SocketState socketState)
{
    if (socketState != QAbstractSocket::UnconnectedState)
        return;
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    if (socket == controlSocket_) {
        qInfo() << "OpenVPN process was disconnected from mi.";
        // The members are reset before stateChanged goes out, so that a slot reading them sees the
        // finished state and its commands are no longer written to the dead socket. exitReason_ is
        // kept, as it explains the run that just ended.
        controlSocket_ = nullptr;
        openVpnExpected_ = false;
        tunnelIp_.clear();
        state_ = NotConnectedState;
        socket->deleteLater();
        emit stateChanged();
    } else {
        qInfo() << "Strange connection to mi was dropped.";
        socket->deleteLater();
    }
}

void VeltoOpenVpnMi::onMiSocketReadyRead()
{
    // controlSocket_ is tested on every round because handling a line emits signals, and a slot
    // may close the connection.
    while (controlSocket_ && controlSocket_->canReadLine()) {
        const QByteArray raw = controlSocket_->readLine();
        if (raw.size() > MaxLineLength) {
            qWarning() << "Line from OpenVPN over the size limit; dropping the management connection";
            // abort() changes the socket state at once, so onMiSocketStateChanged has already
            // cleared controlSocket_ when this returns.
            controlSocket_->abort();
            return;
        }
        QString line = QString::fromLatin1(raw);
        line.remove(QLatin1Char('\n'));
        line.remove(QLatin1Char('\r'));
        qInfo().noquote() << "Message from OpenVPN to mi: " + maskedLine(line);
        // Lines without '>' are replies to commands; they are logged and otherwise ignored.
        if (line.startsWith(QLatin1Char('>')))
            processRealTimeOpenVpnMessage(line.mid(1));
    }
    // The loop sees complete lines only. This check limits data that never brings a newline, which
    // would otherwise pile up in the buffer.
    if (controlSocket_ && controlSocket_->bytesAvailable() > MaxLineLength) {
        qWarning() << "Line from OpenVPN over the size limit; dropping the management connection";
        controlSocket_->abort();
    }
}

void VeltoOpenVpnMi::processRealTimeOpenVpnMessage(const QString &message)
{
    // Only the first colon separates: "HOLD:Waiting for hold release:0" gives type HOLD and text
    // "Waiting for hold release:0".
    const int colon = message.indexOf(QLatin1Char(':'));
    const QString type = colon < 0 ? message : message.left(colon);
    const QString text = colon < 0 ? QString() : message.mid(colon + 1);
    if (type == QLatin1String("HOLD")) {
        // Asked for before stateChanged, since a slot may release the hold at once and the state
        // reports must be switched on by then.
        writeCommand("state on");
        tunnelIp_.clear();
        state_ = HoldState;
        emit stateChanged();
    } else if (type == QLatin1String("PASSWORD")) {
        // A session token offered by the server is not a request for the credentials.
        if (text.startsWith(QLatin1String("Auth-Token:")))
            return;
        sendCredentials();
    } else if (type == QLatin1String("STATE")) {
        processStateOpenVpnMessage(text);
    } else if (type == QLatin1String("FATAL")) {
        processFatalOpenVpnMessage(text);
    }
}

void VeltoOpenVpnMi::sendCredentials()
{
    const auto hasLineBreak = [](const QString &s) {
        return s.contains(QLatin1Char('\n')) || s.contains(QLatin1Char('\r')) || s.contains(QChar(0));
    };
    // A line break would end the command early and make the rest of the value a command of its
    // own. If either value has one, neither is sent.
    if (hasLineBreak(authUserName_) || hasLineBreak(authPassword_)) {
        qWarning() << "Credentials hold a line break; not sent to OpenVPN";
        return;
    }
    writeCommand("username \"Auth\" " + quoteParameter(authUserName_));
    writeCommand("password \"Auth\" " + quoteParameter(authPassword_));
    qInfo() << "Credentials sent to OpenVPN.";
}

void VeltoOpenVpnMi::processStateOpenVpnMessage(const QString &text)
{
    const QStringList fields = text.split(QLatin1Char(','));
    const auto field = [&fields](int n) { return n <= fields.size() ? fields.at(n - 1) : QString(); };
    const QString name = field(2);
    const QString detail = field(3);
    const OpenVpnState previous = state_;

    if (name == QLatin1String("TCP_CONNECT")) {
        changeOpenVpnState(TcpConnectState);
    } else if (name == QLatin1String("WAIT")) {
        // A repeated WAIT emits nothing, whereas the other states emit stateChanged on every
        // report.
        if (previous != WaitState)
            changeOpenVpnState(WaitState);
    } else if (name == QLatin1String("AUTH")) {
        changeOpenVpnState(AuthState);
    } else if (name == QLatin1String("GET_CONFIG")) {
        changeOpenVpnState(GetConfigState);
    } else if (name == QLatin1String("ASSIGN_IP")) {
        changeOpenVpnState(AssignIpState);
    } else if (name == QLatin1String("ADD_ROUTES")) {
        changeOpenVpnState(AddRoutesState);
    } else if (name == QLatin1String("CONNECTED")) {
        if (detail == QLatin1String("SUCCESS")) {
            exitReason_ = UnknownReason;
            // Stored before the state change, so that slots of stateChanged find the address in
            // place.
            tunnelIp_ = field(4);
            qInfo().noquote() << "OpenVPN tunnel address:" << tunnelIp_;
        }
        changeOpenVpnState(ConnectedState);
    } else if (name == QLatin1String("RECONNECTING")) {
        // The reason follows from where the attempt stood: lost in TCP_CONNECT it counts as
        // refused, in WAIT as a TLS error. After CONNECTED the earlier reason is left alone.
        if (previous == TcpConnectState)
            exitReason_ = TcpConnectionRefusedReason;
        else if (previous == WaitState)
            exitReason_ = TlsErrorReason;
        else if (previous != ConnectedState && detail == QLatin1String("tls-error"))
            exitReason_ = TlsErrorReason;
        changeOpenVpnState(ReconnectingState);
    } else if (name == QLatin1String("EXITING")) {
        // The detail outranks the previous state: SIGTERM during TCP_CONNECT gives
        // UserCommandReason. When no branch matches, a reason set earlier, for example by FATAL,
        // survives.
        if (detail == QLatin1String("tls-error"))
            exitReason_ = TlsErrorReason;
        else if (detail == QLatin1String("SIGTERM") || detail == QLatin1String("exit-with-notification"))
            exitReason_ = UserCommandReason;
        else if (previous == TcpConnectState)
            exitReason_ = TcpConnectionRefusedReason;
        changeOpenVpnState(ExitingState);
    }
}

void VeltoOpenVpnMi::processFatalOpenVpnMessage(const QString &text)
{
    // Records the reason only; the state changes later, when OpenVPN reports it or the socket
    // closes.
    exitReason_ = text.contains(QLatin1String("TAP-Windows")) ? DriverFatalErrorReason : UnknownFatalErrorReason;
}

void VeltoOpenVpnMi::changeOpenVpnState(OpenVpnState newState)
{
    // The address is valid in ConnectedState alone, so every other state drops it.
    if (newState != ConnectedState)
        tunnelIp_.clear();
    state_ = newState;
    emit stateChanged();
}

} // namespace QVelto
