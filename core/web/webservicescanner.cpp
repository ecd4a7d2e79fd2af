/*
 * Runs the anchor scan as a state machine driven by three events: the end of an IP echo, a socket
 * state change and the resolver timeout. startScanning() tries the first anchor, a failure leads
 * to the resolver checks, and a reachable resolver leads to the remaining anchors one by one.
 * status_ decides how an event is handled, while the position in the shared anchor list and
 * dnsCursor_ tell what is being tried. Success and failure both end in CompletedScanStatus, so
 * that status alone does not say an anchor was found.
 */
#include "web/webservicescanner.h"

#include "web/webanchorlist.h"
#include "web/webanchorreply.h"
#include "web/webservicereplyparser.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

namespace QVelto {

WebServiceScanner::WebServiceScanner(QNetworkAccessManager *manager, WebAnchorList *list, QObject *parent)
    : QObject(parent)
    , manager_(manager)
    , list_(list)
{
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
    fillDnsServers();
    dnsCursor_ = 0;
    anchorReply_ = new WebAnchorReply(manager_, this);
    connect(anchorReply_, &WebAnchorReply::finished, this, &WebServiceScanner::onWebAnchorReplyFinished);
    pingSocket_ = new QTcpSocket(this);
    // State changes are handled queued, each tagged with the check it belongs to, so that a
    // late event of an aborted check never acts on a later one.
    connect(pingSocket_, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        // Read when the signal is emitted, not when the queued call runs; by then pingCheck_ may
        // already belong to a later check.
        const quint64 check = pingCheck_;
        QMetaObject::invokeMethod(
            this, [this, state, check] { deliverPingSocketState(state, check); }, Qt::QueuedConnection);
    });
    pingTimer_ = new QTimer(this);
    pingTimer_->setSingleShot(true);
    connect(pingTimer_, &QTimer::timeout, this, &WebServiceScanner::onPingSocketTimeOut);
}

WebServiceScanner::~WebServiceScanner()
{
    // Nothing of a scan in progress may call back into an owner that is going away.
    status_ = CompletedScanStatus;
    anchorReply_->disconnect(this);
    // Disconnected before the abort below, which would otherwise emit stateChanged into this
    // object during its destruction.
    pingSocket_->disconnect(this);
    pingTimer_->stop();
    pingSocket_->abort();
}

bool WebServiceScanner::isBusy() const
{
    return status_ == FirstAnchorScanStatus || status_ == DnsCheckScanStatus || status_ == OtherAnchorsScanStatus;
}

void WebServiceScanner::fillDnsServers()
{
    dnsServers_ = WebServiceConfig::dnsResolvers();
}

// Receivers may react inside the signal, even by starting a new scan, so callers do nothing more
// with the scan state after this call.
void WebServiceScanner::setStatus(ScanStatus status)
{
    status_ = status;
    emit statusChaged();
}

void WebServiceScanner::startIpEcho(int timeout)
{
    anchorReply_->setRequest(list_->currentAnchor(),
                             WebServiceReplyParser::replyTypeToUrlPath(WebServiceReplyParser::IpEchoReply), {});
    anchorReply_->setTimeout(timeout);
    anchorReply_->start();
}

void WebServiceScanner::startScanning()
{
    if (isBusy())
        return;
    list_->readFirstAnchor();
    const QSharedPointer<WebAnchor> anchor = list_->currentAnchor();
    qDebug().noquote() << "Started scanning with first anchor check. Anchor number:"
                       << (anchor ? anchor->orderNumber() : -1);
    // Set before the echo starts because onWebAnchorReplyFinished() ignores replies while isBusy()
    // is false.
    status_ = FirstAnchorScanStatus;
    startIpEcho(WebServiceConfig::firstAnchorTimeout());
    emit statusChaged();
}

void WebServiceScanner::onWebAnchorReplyFinished()
{
    if (!isBusy()) {
        qDebug().noquote() << "onWebAnchorReplyFinished with Completed state.";
        return;
    }
    const QSharedPointer<WebAnchor> anchor = list_->currentAnchor();
    const int order = anchor ? anchor->orderNumber() : -1;
    // An anchor works only if the request succeeded and the body holds "sender_ip". An HTML page
    // delivered without a network error therefore counts as a failure, logged with error 0.
    if (anchorReply_->error() == QNetworkReply::NoError) {
        bool ok = false;
        internetIp_ = WebServiceReplyParser::parseIpEcho(anchorReply_->replyData(), &ok);
        if (ok) {
            qDebug().noquote() << QStringLiteral("Scanning completed, detected working anchor with oredr number: %1, internet ip: %2")
                                      .arg(order)
                                      .arg(internetIp_);
            setStatus(CompletedScanStatus);
            return;
        }
    }
    qDebug().noquote() << QStringLiteral("Anchor with oredr number %1 is not working. Network error: %2")
                              .arg(order)
                              .arg(int(anchorReply_->error()));
    if (status_ == FirstAnchorScanStatus) {
        // An earlier scan may have left the cursor further on, so the checks restart at the first
        // resolver.
        dnsCursor_ = 0;
        // The argument is evaluated first, so the socket starts connecting while status_ is still
        // FirstAnchorScanStatus. Queued delivery makes this work: handled directly, those state
        // changes would be dropped by deliverPingSocketState().
        setStatus(checkDnsServer(false) ? DnsCheckScanStatus : CompletedScanStatus);
        return;
    }
    if (!scanNextAnchor())
        setStatus(CompletedScanStatus);
}

QString WebServiceScanner::currentResolverText() const
{
    if (dnsCursor_ < 0 || dnsCursor_ >= dnsServers_.size())
        return {};
    const WebServiceConfig::Resolver &resolver = dnsServers_.at(dnsCursor_);
    return resolver.first.toString();
}

// Starts a check of the resolver at dnsCursor_, advancing first when `next` is true. With three
// resolvers, a call at cursor 2 with `next` moves it to 3 and returns false without touching the
// socket.
bool WebServiceScanner::checkDnsServer(bool next)
{
    if (next)
        ++dnsCursor_;
    if (dnsCursor_ >= dnsServers_.size()) {
        qDebug().noquote() << "Scanning completed, no response from DNS servers. Check internet connection.";
        return false;
    }
    qDebug().noquote() << "Started scanning DNS server:" << currentResolverText();
    reached_ = false;
    pingError_ = -1;
    // Raised before connectToHost() so that state changes of the new connection carry the new
    // number.
    ++pingCheck_;
    pingTimer_->start(WebServiceConfig::dnsCheckTimeout());
    const WebServiceConfig::Resolver &resolver = dnsServers_.at(dnsCursor_);
    pingSocket_->connectToHost(resolver.first, resolver.second, QIODevice::ReadWrite);
    return true;
}

void WebServiceScanner::deliverPingSocketState(QAbstractSocket::SocketState state, quint64 check)
{
    if (status_ == CompletedScanStatus) {
        qDebug().noquote() << "onPingSocketStateChanged with Completed state.";
        return;
    }
    if (status_ != DnsCheckScanStatus || check != pingCheck_)
        return;
    onPingSocketStateChanged(state);
}

void WebServiceScanner::onPingSocketStateChanged(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::ConnectedState:
        pingTimer_->stop();
        reached_ = true;
        // Closing leads to UnconnectedState, which is also where a failed connection ends.
        // onPingFinished() is thus called from one place, and reached_ tells the two outcomes
        // apart.
        pingSocket_->disconnectFromHost();
        break;
    case QAbstractSocket::UnconnectedState:
        // Keeps the timeout recorded by onPingSocketTimeOut() from being replaced by the socket's
        // own error after the abort.
        if (pingError_ != QAbstractSocket::SocketTimeoutError)
            pingError_ = pingSocket_->error();
        onPingFinished();
        break;
    default:
        break;
    }
}

void WebServiceScanner::onPingSocketTimeOut()
{
    pingTimer_->stop();
    pingError_ = QAbstractSocket::SocketTimeoutError;
    // The abort moves the socket to UnconnectedState, and that queued event, not this slot, goes
    // on to the next resolver.
    pingSocket_->abort();
}

void WebServiceScanner::onPingFinished()
{
    pingTimer_->stop();
    if (reached_) {
        qDebug().noquote() << "Connection with DNS server " + currentResolverText()
                                  + " was established. Internet access exists.";
        setStatus(scanNextAnchor() ? OtherAnchorsScanStatus : CompletedScanStatus);
        return;
    }
    qDebug().noquote() << "Failed to establish connection with DNS server " + currentResolverText()
                              + " . Error: " + QString::number(pingError_);
    if (!checkDnsServer(true))
        setStatus(CompletedScanStatus);
}

bool WebServiceScanner::scanNextAnchor()
{
    // Advancing first skips the anchor that has just failed, including the first one after the
    // resolver checks.
    list_->readNextAnchor();
    if (list_->atEnd()) {
        qDebug().noquote() << "Scanning completed, no working anchors were detected.";
        return false;
    }
    const QSharedPointer<WebAnchor> anchor = list_->currentAnchor();
    qDebug().noquote() << "Started scanning anchor with order number:" << (anchor ? anchor->orderNumber() : -1);
    startIpEcho(WebServiceConfig::otherAnchorTimeout());
    return true;
}

void WebServiceScanner::abortScanning()
{
    if (!isBusy())
        return;
    // Abort first, then tell: a scan started by a receiver of the signal must not be hit by
    // this one's abort.
    status_ = CompletedScanStatus;
    // Makes state changes already queued stale, so they are ignored even if a new scan is under
    // way when they arrive.
    ++pingCheck_;
    pingTimer_->stop();
    pingSocket_->abort();
    anchorReply_->abort();
    emit statusChaged();
}

} // namespace QVelto
