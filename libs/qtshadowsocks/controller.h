#pragma once

#include "profile.h"
#include "qtshadowsocks_global.h"

#include <QObject>
#include <QString>

namespace QSS {

class HttpProxyFront;
class LocalRelayProcess;

// The local proxy of one profile: from a successful start() until the controller is
// stopped or destroyed, a proxy listens on the profile's local address and port (SOCKS5,
// or HTTP when the profile asks for it) and carries its connections through the
// ShadowSocks server with the profile's method and password.
class QTSHADOWSOCKS_EXPORT Controller : public QObject
{
    Q_OBJECT

public:
    // isLocal: this is the client side (the only side this library offers).
    // autoBan: a server-side feature; kept for the callers' sake, it changes nothing here.
    Controller(const Profile &profile, bool isLocal, bool autoBan, QObject *parent = nullptr);
    ~Controller() override;

    // Starts the local proxy and returns once it listens; false (see errorString()) when it
    // could not. A second call while running does nothing and returns true.
    bool start();
    void stop();

    bool isRunning() const { return running_; }
    QString errorString() const { return error_; }
    const Profile &profile() const { return profile_; }
    bool autoBan() const { return autoBan_; }

signals:
    void runningStateChanged(bool running);

private:
    void onRelayFailed(const QString &reason);

    Profile profile_;
    bool isLocal_;
    bool autoBan_;
    LocalRelayProcess *relay_ = nullptr;
    HttpProxyFront *front_ = nullptr;
    bool running_ = false;
    QString error_;
};

} // namespace QSS
