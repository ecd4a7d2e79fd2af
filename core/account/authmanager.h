#pragma once

#include "qvelto_global.h"
#include "account/veltoshadowsockssession.h"

#include <QDate>
#include <QMetaObject>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

class QTimer;

namespace QVelto {

class AbstractVpnEngine;
class WebServiceManager;
class WebServiceReply;

// The user's account for the whole run: sign-in through the web API (login, then the user
// profile with the session cookie the login returned), the credentials for OpenVPN, the
// session cookie, the paid-until date, the encrypted account record between runs, the
// profile refresh and the logout. When the web service cannot be reached and the VPN engine
// is idle, the sign-in goes through the VPN instead: the typed credentials count as valid,
// the engine starts, and the sign-in is repeated through the tunnel once it is connected.
//
// It also keeps the ShadowSocks session cache. Nothing here logs the password, the session
// cookie, a session password or a reply body.
class QVELTO_EXPORT AuthManager : public QObject
{
    Q_OBJECT

public:
    enum AuthStatus {
        PaidAuthStatus = 0,
        ExpiredAuthStatus = 1,
        NoAuthDataStatus = 2
    };
    Q_ENUM(AuthStatus)

    struct AuthData
    {
        QString username;
        QString password;
        QNetworkCookie cookie;
        bool valid = false;
        bool active = false;
        QDate endPaidDate;
    };

    // `veltoVpn` is also the QObject parent; the connection manager passes none and sets
    // the engine afterwards with setVeltoVpn().
    AuthManager(WebServiceManager *webServiceManager, AbstractVpnEngine *veltoVpn);

    void setVeltoVpn(AbstractVpnEngine *veltoVpn);

    bool containsAuthData() const { return authData_.valid; }
    bool authInProgress() const { return !currentRequest_.isNull(); }
    AuthStatus authStatus() const;
    bool accountExpired() const;
    bool authDataUpdatedRecently() const { return updatedRecently_; }
    QString authErrorStr() const { return authErrorStr_; }
    QString username() const;
    QString password() const;
    QDate endPaidDate() const;
    QString endPaidDateInfo() const;
    QNetworkCookie getCookie() const;

    QSharedPointer<VeltoShadowSocksSession> readShadowSocksSession(QString &domain);
    void writeShadowSocksSession(const QString &domain, QSharedPointer<VeltoShadowSocksSession> session);

public slots:
    void authenticate(const QString &username, const QString &password);
    void logout();
    void updateAuthData();
    void receiveVpnAuthData(const QString &serverName);
    void onVpnStateChanged();

signals:
    void authDataUpdated();
    void authDataDropped();
    void paidProfileDetected();
    void expirationDetected();
    void vpnAuthDataReceived();
    void authDataPreDrop();

private slots:
    void onAuthDataReplyFinished();
    void onAuthDataProfileReplyFinished();
    void onAuthDataUpdateProfileReplyFinished();
    void onAuthDataLogoutReplyFinished();
    void onVpnStartTimeout();

private:
    // The reply that finished, when it is the current request; the current request is
    // cleared and the reply scheduled for deletion. Null for any other sender.
    WebServiceReply *takeCurrentReply();
    void sendLogin();
    void sendProfileRequest(void (AuthManager::*handler)());
    void beginVpnSignIn();
    void endVpnSignIn();
    bool vpnEngineIdle() const;
    void emitProfileExpiration();

    static bool isAfterToday(const QDate &date);

    QString getAppUuid();
    void authDataToReg(const AuthData &data) const;
    AuthData authDataFromReg();
    void loadAuthData();
    void saveAuthData();

    AuthData authData_;
    WebServiceManager *webServiceManager_ = nullptr;
    QPointer<WebServiceReply> currentRequest_;
    QString authErrorStr_;
    bool updatedRecently_ = false;
    bool authViaVpnInProgress = false;
    QPointer<AbstractVpnEngine> veltoVpn_;
    // The sign-in through the VPN: the watch on the engine's state and the delayed start.
    QMetaObject::Connection vpnStateConnection_;
    QTimer *vpnStartTimer_ = nullptr;
};

} // namespace QVelto
