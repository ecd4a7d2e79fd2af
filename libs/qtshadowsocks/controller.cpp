/*
 * Runs the local proxy of a profile by combining a helper process with, in HTTP mode, a front that
 * forwards to it. start() blocks until the relay listens, then opens the front if needed, and only
 * after that counts as running. stop() and onRelayFailed() both take the two objects down and
 * announce the change; they differ in when the objects are deleted.
 */
#include "controller.h"

#include "httpproxyfront.h"
#include "localrelayprocess.h"

#include "veltobuildconfig.h"

#include <QDebug>
#include <QHostAddress>

namespace QSS {

Controller::Controller(const Profile &profile, bool isLocal, bool autoBan, QObject *parent)
    : QObject(parent)
    , profile_(profile)
    , isLocal_(isLocal)
    , autoBan_(autoBan)
{
}

Controller::~Controller()
{
    stop();
}

bool Controller::start()
{
    if (running_)
        return true;
    error_.clear();
    if (!isLocal_) {
        error_ = QStringLiteral("only the local side is available");
        return false;
    }
    // Only a literal address passes; a name such as "localhost" gives a null QHostAddress and is
    // refused.
    const QHostAddress localAddress(QString::fromUtf8(profile_.localAddress()));
    if (localAddress.isNull()) {
        error_ = QStringLiteral("the local address is not an IP address");
        return false;
    }

    // In HTTP mode the helper's SOCKS5 server takes a free loopback port and the HTTP front
    // takes the profile's port.
    const bool http = profile_.httpProxy();
    relay_ = new LocalRelayProcess(profile_, http ? QByteArrayLiteral("127.0.0.1") : profile_.localAddress(),
                                   http ? 0 : profile_.localPort(), this);
    relay_->start();
    if (!relay_->waitForListening(VELTO_SS_START_TIMEOUT_MS)) {
        // The text is copied before stop(), which deletes the relay that holds it.
        error_ = relay_->errorString().isEmpty() ? QStringLiteral("the local ShadowSocks proxy did not start in time")
                                                 : relay_->errorString();
        stop();
        return false;
    }
    if (http) {
        front_ = new HttpProxyFront(relay_->port(), this);
        if (!front_->listen(localAddress, profile_.localPort())) {
            error_ = QStringLiteral("the HTTP proxy cannot listen: ") + front_->errorString();
            stop();
            return false;
        }
    }
    // Connected only now, so a failure during start-up is reported by the return value alone and
    // onRelayFailed() cannot release relay_ while start() still uses it.
    connect(relay_, &LocalRelayProcess::failed, this, &Controller::onRelayFailed);
    running_ = true;
    qDebug().noquote() << "QSS::Controller: local" << (http ? "HTTP" : "SOCKS5") << "proxy at"
                       << QString::fromUtf8(profile_.localAddress()) + QLatin1Char(':')
                              + QString::number(http ? front_->serverPort() : relay_->port());
    emit runningStateChanged(true);
    return true;
}

void Controller::stop()
{
    // A failed start() also comes through here to clean up; running_ is still false then, so no
    // state change is announced.
    const bool wasRunning = running_;
    running_ = false;
    delete front_;
    front_ = nullptr;
    delete relay_;
    relay_ = nullptr;
    if (wasRunning)
        emit runningStateChanged(false);
}

void Controller::onRelayFailed(const QString &reason)
{
    // Called from inside the helper's own signal: release it later, not now.
    error_ = reason;
    // Cleared here so that a later stop() does not announce the end a second time. With relay_
    // null again, start() can build a new one.
    running_ = false;
    if (front_)
        front_->deleteLater();
    front_ = nullptr;
    relay_->disconnect(this);
    relay_->deleteLater();
    relay_ = nullptr;
    emit runningStateChanged(false);
}

} // namespace QSS
