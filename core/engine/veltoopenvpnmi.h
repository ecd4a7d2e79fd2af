#pragma once

#include "qvelto_global.h"
#include "veltobuildconfig.h"

#include <QAbstractSocket>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace QVelto {

// The client side of OpenVPN's management interface, with the roles reversed: this object
// listens on 127.0.0.1 and the OpenVPN that the VPN system service starts connects to it.
// It answers the hold and the password request, follows OpenVPN's states and remembers
// why OpenVPN ended.
//
// The management port hands the account's credentials to whoever connects, so a
// connection is taken only while an attempt expects OpenVPN (setOpenVpnExpected) and only
// from a socket owned by the user OpenVPN runs as (root); others are turned away.
class QVELTO_EXPORT VeltoOpenVpnMi : public QObject
{
    Q_OBJECT
public:
    enum OpenVpnState {
        NotConnectedState = 0,
        HoldState = 1,
        TcpConnectState = 2,
        WaitState = 3,
        AuthState = 4,
        GetConfigState = 5,
        AssignIpState = 6,
        AddRoutesState = 7,
        ConnectedState = 8,
        ReconnectingState = 9,
        ExitingState = 10
    };
    Q_ENUM(OpenVpnState)

    enum OpenVpnExitReason {
        UnknownReason = 0,
        UserCommandReason = 1,
        TcpConnectionRefusedReason = 2,
        TlsErrorReason = 3,
        DriverFatalErrorReason = 4,
        UnknownFatalErrorReason = 5
    };
    Q_ENUM(OpenVpnExitReason)

    // A line from OpenVPN longer than this drops the connection.
    static constexpr int MaxLineLength = 64 * 1024;

    explicit VeltoOpenVpnMi(QObject *parent = nullptr);

    quint16 managementPort() const;
    OpenVpnState state() const { return state_; }
    OpenVpnExitReason exitReason() const { return exitReason_; }
    QString tunnelIp() const { return tunnelIp_; }

    QString authUserName() const { return authUserName_; }
    QString authPassword() const { return authPassword_; }
    void setAuthUserName(const QString &name) { authUserName_ = name; }
    void setAuthPassword(const QString &password) { authPassword_ = password; }

    // Set when a start of OpenVPN has been queued and cleared when that attempt is over;
    // the close of OpenVPN's management connection clears it as well.
    void setOpenVpnExpected(bool expected);
    bool isOpenVpnExpected() const { return openVpnExpected_; }

    void releaseOpenVpn();

    static QString exitReasonStr(OpenVpnExitReason reason);
    // A credential as one quoted parameter of the management protocol.
    static QByteArray quoteParameter(const QString &value);

#if VELTO_WEB_TEST_HOOKS
    // The user whose sockets may connect; root unless a test says otherwise.
    void setTrustedPeerUidForTest(uint uid) { trustedUid_ = uid; }
#endif

public slots:
    void sendTerminateSignalToOpenVpn();
    void disconnectManagementSocket();

signals:
    void stateChanged();

private slots:
    void onTcpServerAcceptError(QAbstractSocket::SocketError error);
    void onTcpServerNewConnection();
    void onMiSocketStateChanged(QAbstractSocket::SocketState state);
    void onMiSocketReadyRead();

private:
    void processRealTimeOpenVpnMessage(const QString &message);
    void processStateOpenVpnMessage(const QString &text);
    void processFatalOpenVpnMessage(const QString &text);
    void changeOpenVpnState(OpenVpnState state);
    void sendCredentials();
    void writeCommand(const QByteArray &command);
    bool isTrustedPeer(QTcpSocket *socket, QString *why) const;

    QTcpServer *server_;
    QTcpSocket *controlSocket_ = nullptr;
    QString authUserName_;
    QString authPassword_;
    OpenVpnState state_ = NotConnectedState;
    OpenVpnExitReason exitReason_ = UnknownReason;
    QString tunnelIp_;
    bool openVpnExpected_ = false;
    uint trustedUid_ = 0;
};

} // namespace QVelto
