#pragma once

#include "account/veltoshadowsockssession.h"

#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

namespace QVelto {

class AuthManager;
class WebServiceManager;
class WebServiceReply;

// Gets a ready ShadowSocks session for one server from the web API: creates it, asks until
// it is ready (with its password and port), closes it again, and keeps the ready session in
// the account's session cache so that a later run reuses it. Every outcome of a request is
// announced by sessionUpdated(). The password and the replies that carry it never reach
// the log.
class VeltoShadowSocksProvider : public QObject
{
    Q_OBJECT

public:
    enum SessionState {
        NoSession = 0,
        CreationRequested = 1,
        WaitingUntilReady = 2,
        SessionReady = 3
    };

    // The first readiness query follows the creation after this long, each further one
    // follows a not-ready answer after kRetryDelayMs; kMaxRetries repeats at most.
    static constexpr int kFirstQueryDelayMs = 2000;
    static constexpr int kRetryDelayMs = 1000;
    static constexpr int kMaxRetries = 7;
    static constexpr int kReuseDelayMs = 200;

    VeltoShadowSocksProvider(WebServiceManager *webServiceManager, AuthManager *authManager,
                             QObject *parent = nullptr);

    int sessionState() const { return sessionState_; }
    QSharedPointer<VeltoShadowSocksSession> session() const { return session_; }
    QString nasDomain() const { return nasDomain_; }

    // A session id the web API may hand out: it becomes a part of request paths.
    static bool isValidSessionId(const QString &id);

signals:
    void sessionUpdated();

public slots:
    void requestNewSession(QString nasDomain);
    void flushSession();

private slots:
    void onApiReplyFinishedNew();
    void onApiReplyFinishedGet();
    void getSession();

private:
    void readCachedSession();
    void failSession(const char *handler, const char *message);
    // Takes the reply that sent the current signal; null (and the reply released) when it is stale.
    WebServiceReply *takeCurrentReply();

    QString nasDomain_;
    WebServiceManager *webServiceManager_ = nullptr;
    AuthManager *authManager_ = nullptr;
    WebServiceReply *pendingReply_ = nullptr;
    int sessionState_ = NoSession;
    quint16 attempts_ = 0;
    QSharedPointer<VeltoShadowSocksSession> session_;
    // Sessions this run closed on the server; the cache may still hold one of them.
    QSet<QString> closedSessionIds_;
};

} // namespace QVelto
