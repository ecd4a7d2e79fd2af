/*
 * Tests one server by running a temporary local relay and sending an HTTP request through it to
 * the probe host. startConnectivityTest() starts the timer and the relay; once the relay listens,
 * onRelayListening() opens a socket through its SOCKS5 port. The answer, a socket error, a relay
 * failure and the timeout all end in finish() or finishWithError(), where reported_ lets only the
 * first one through. The probe target is shared by all testers and guarded by a mutex.
 */
#include "addresstester.h"

#include "localrelayprocess.h"
#include "profile.h"

#include "veltobuildconfig.h"

#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

namespace QSS {

namespace {

struct ProbeTarget {
    QMutex mutex;
    QString host = QStringLiteral(VELTO_SS_PROBE_HOST);
    quint16 port = VELTO_SS_PROBE_PORT;
};

ProbeTarget &probeTarget()
{
    static ProbeTarget target;
    return target;
}

} // namespace

AddressTester::AddressTester(const QHostAddress &serverAddress, quint16 serverPort, QObject *parent)
    : QObject(parent)
    , serverAddress_(serverAddress)
    , serverPort_(serverPort)
{
}

AddressTester::~AddressTester()
{
    // Set before the clean-up so that nothing triggered by it can report from a tester that is
    // going away.
    reported_ = true;
    cleanUp();
}

void AddressTester::setProbeTarget(const QString &host, quint16 port)
{
    QMutexLocker lock(&probeTarget().mutex);
    probeTarget().host = host;
    probeTarget().port = port;
}

QString AddressTester::probeHost()
{
    QMutexLocker lock(&probeTarget().mutex);
    return probeTarget().host;
}

quint16 AddressTester::probePort()
{
    QMutexLocker lock(&probeTarget().mutex);
    return probeTarget().port;
}

void AddressTester::startConnectivityTest(const QByteArray &method, const QByteArray &password, int timeout)
{
    // One object runs one test: started_ is never reset, so a second call does nothing.
    if (started_)
        return;
    started_ = true;

    // Reports never come from inside this call.
    if (serverAddress_.isNull() || serverPort_ == 0) {
        QTimer::singleShot(0, this, [this] { finishWithError(QStringLiteral("Invalid server address or port")); });
        return;
    }
    if (method.isEmpty() || password.isEmpty()) {
        QTimer::singleShot(0, this, [this] { finishWithError(QStringLiteral("No cipher method or password")); });
        return;
    }

    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    // This timer covers the relay's start, the connection and the wait for the answer together.
    connect(timer_, &QTimer::timeout, this, [this] { finish(false); });
    timer_->start(qMax(1, timeout));

    Profile profile;
    profile.setMethod(method);
    profile.setPassword(password);
    profile.setServerAddress(serverAddress_.toString().toUtf8());
    profile.setServerPort(serverPort_);
    profile.setLocalAddress(QByteArrayLiteral("127.0.0.1"));
    profile.setLocalPort(0);
    // The division turns 2500 into 3 and 300 into 1; qMax keeps a negative timeout from giving a
    // value below 1.
    profile.setTimeout(qMax(1, timeout / 1000 + 1));

    relay_ = new LocalRelayProcess(profile, QByteArrayLiteral("127.0.0.1"), 0, this);
    connect(relay_, &LocalRelayProcess::listening, this, &AddressTester::onRelayListening);
    // start() can fail before it returns. The queued connection delays that failure to the event
    // loop, so the caller never gets a report from inside its own call.
    connect(relay_, &LocalRelayProcess::failed, this, &AddressTester::onRelayFailed, Qt::QueuedConnection);
    relay_->start();
}

void AddressTester::onRelayListening(quint16 port)
{
    if (reported_)
        return;
    const QString host = probeHost();
    socket_ = new QTcpSocket(this);
    socket_->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), port));
    connect(socket_, &QTcpSocket::connected, this, [this, host] {
        socket_->write("HEAD / HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nConnection: close\r\n\r\n");
    });
    // Connecting is not taken as proof; only bytes coming back give a positive result, whatever
    // the HTTP status in them.
    connect(socket_, &QTcpSocket::readyRead, this, [this] { finish(true); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] {
        // The far side may answer and close at once, so unread bytes at the time of the error
        // still count as an answer.
        if (socket_->bytesAvailable() > 0)
            finish(true);
        else
            finish(false);
    });
    socket_->connectToHost(host, probePort());
}

void AddressTester::onRelayFailed(const QString &reason)
{
    if (reported_)
        return;
    // The helper ending after a finished test is no news; one that never listened is.
    if (relay_ && !socket_)
        finishWithError(reason);
    else
        finish(false);
}

void AddressTester::finish(bool ok)
{
    if (reported_)
        return;
    // The flag and the clean-up come before the signal, so slots see a finished test and no second
    // report can follow.
    reported_ = true;
    cleanUp();
    emit connectivityTestFinished(ok);
}

void AddressTester::finishWithError(const QString &error)
{
    if (reported_)
        return;
    reported_ = true;
    cleanUp();
    emit testErrorString(error);
}

void AddressTester::cleanUp()
{
    if (timer_)
        timer_->stop();
    if (socket_) {
        // Disconnecting first keeps abort() from calling back into this object. The objects are
        // released with deleteLater() because this often runs inside one of their own signals.
        socket_->disconnect(this);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
    if (relay_) {
        relay_->disconnect(this);
        relay_->deleteLater();
        relay_ = nullptr;
    }
}

} // namespace QSS
