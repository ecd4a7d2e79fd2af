#pragma once

#include "qtshadowsocks_global.h"

#include <QByteArray>
#include <QtGlobal>

namespace QSS {

// The parameters of one ShadowSocks connection. The password is a secret: nothing in this
// library logs it or writes it anywhere but into the pipe of the helper program.
class QTSHADOWSOCKS_EXPORT Profile
{
public:
    Profile() = default;
    Profile(const Profile &other) = default;
    Profile &operator=(const Profile &other) = default;
    ~Profile();

    void setMethod(const QByteArray &method) { method_ = method; }
    void setPassword(const QByteArray &password) { password_ = password; }
    void setServerAddress(const QByteArray &address) { serverAddress_ = address; }
    void setLocalAddress(const QByteArray &address) { localAddress_ = address; }
    void setServerPort(quint16 port) { serverPort_ = port; }
    void setLocalPort(quint16 port) { localPort_ = port; }
    void setTimeout(int seconds) { timeout_ = seconds; }
    void setHttpProxy(bool on) { httpProxy_ = on; }

    QByteArray method() const { return method_; }
    QByteArray password() const { return password_; }
    QByteArray serverAddress() const { return serverAddress_; }
    QByteArray localAddress() const { return localAddress_; }
    quint16 serverPort() const { return serverPort_; }
    quint16 localPort() const { return localPort_; }
    int timeout() const { return timeout_; }
    bool httpProxy() const { return httpProxy_; }

private:
    QByteArray method_;
    QByteArray password_;
    QByteArray serverAddress_;
    QByteArray localAddress_ = QByteArrayLiteral("127.0.0.1");
    quint16 serverPort_ = 0;
    quint16 localPort_ = 0;
    int timeout_ = 600;
    bool httpProxy_ = false;
};

} // namespace QSS
