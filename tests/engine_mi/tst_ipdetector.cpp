// The IP detectors against a scripted HTTP server on loopback: the request they send, the
// replies they read, the transfer time-out, and the proxy detector's use of its proxy.

#include "engine/vpnipdetector.h"
#include "proxy/proxyipdetector.h"

#include "support/common/testsupport.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using QVelto::IpEchoRequest;
using QVelto::ProxyIpDetector;
using QVelto::VpnIpDetector;

namespace {

// Answers every request with one fixed body (or, with `silent`, never answers).
class ScriptedHttpServer : public QObject
{
public:
    // Takes connections as soon as it is constructed, so a test can read the port straight away.
    // The lambdas copy the body and the flag because they run long after the constructor has
    // returned.
    ScriptedHttpServer(const QByteArray &body, bool silent = false)
    {
        connect(&server, &QTcpServer::newConnection, this, [this, body, silent] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                // Qt parents a pending socket to the server; as a child of this object it lives
                // until the whole ScriptedHttpServer is destroyed.
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s, body, silent] {
                    request += s->readAll();
                    // A request may arrive in several pieces, so the answer waits for the blank
                    // line that ends the header.
                    if (silent || !request.contains("\r\n\r\n"))
                        return;
                    s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size())
                             + "\r\nConnection: close\r\n\r\n" + body);
                    // Closes only after the queued reply has been written, matching the
                    // "Connection: close" header.
                    s->disconnectFromHost();
                });
            }
        });
        // Port 0 lets the system pick a free port, which the tests read back with serverPort().
        server.listen(QHostAddress::LocalHost, 0);
    }
    QTcpServer server;
    // Everything received on all connections, never cleared; readsReply() sends two requests to
    // the same server and both end up here.
    QByteArray request;
};

} // namespace

class TestIpDetector : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void builtInEndpoint();
    void readsReply_data();
    void readsReply();
    void sendsPlainGet();
    void silentServerTimesOut();
    void refusedConnectionGivesEmptyAddress();
    void proxyDetectorUsesProxy();
};

// The overrides are static and outlive a test. Without this the port of a closed server, or the
// 300 ms time-out, would still be set in the next test.
void TestIpDetector::cleanup()
{
    IpEchoRequest::setPortForTest(-1);
    IpEchoRequest::setTransferTimeoutForTest(-1);
}

void TestIpDetector::builtInEndpoint()
{
    QCOMPARE(IpEchoRequest::port(), 80);
    QCOMPARE(IpEchoRequest::transferTimeout(), 30000);
    const QUrl url = IpEchoRequest::url();
    QCOMPARE(url.scheme(), QStringLiteral("http"));
    // QHostAddress parses only literal addresses, so a host name such as "localhost" would fail
    // here too.
    QVERIFY(QHostAddress(url.host()).isLoopback());
    QCOMPARE(url.path(), QStringLiteral("/api/ip_echo/"));
    QVERIFY(!url.hasQuery());
    QCOMPARE(IpEchoRequest::request().transferTimeout(), 30000);
}

// The "ok" column is checked only for the proxy detector, whose signal carries a success flag; for
// the VPN detector an empty address is the sign of failure.
void TestIpDetector::readsReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("ok");
    QTest::newRow("address") << QByteArray(R"({"sender_ip":"203.0.113.7"})") << "203.0.113.7" << true;
    QTest::newRow("null") << QByteArray(R"({"sender_ip":null})") << "" << false;
    QTest::newRow("missing") << QByteArray(R"({"ip":"203.0.113.7"})") << "" << false;
    // The address does occur in the text, but a body that is not a JSON object yields nothing.
    QTest::newRow("not JSON") << QByteArray("<html>203.0.113.7</html>") << "" << false;
    QTest::newRow("empty") << QByteArray() << "" << false;
}

void TestIpDetector::readsReply()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, address);
    QFETCH(bool, ok);
    ScriptedHttpServer http(body);
    IpEchoRequest::setPortForTest(http.server.serverPort());

    VpnIpDetector vpn;
    QSignalSpy vpnDone(&vpn, &VpnIpDetector::vpnIpDetected);
    vpn.detect();
    QVERIFY(vpnDone.wait());
    QCOMPARE(vpn.detectedIp(), address);

    // NoProxy sends this detector straight to the same server, so both detectors must read the
    // same body alike.
    ProxyIpDetector proxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QSignalSpy proxyDone(&proxy, &ProxyIpDetector::proxyIpDetected);
    proxy.detect();
    QVERIFY(proxyDone.wait());
    QCOMPARE(proxy.detectedIp(), address);
    QCOMPARE(proxyDone.first().first().toBool(), ok);
}

void TestIpDetector::sendsPlainGet()
{
    ScriptedHttpServer http(R"({"sender_ip":"203.0.113.7"})");
    IpEchoRequest::setPortForTest(http.server.serverPort());
    VpnIpDetector vpn;
    QSignalSpy done(&vpn, &VpnIpDetector::vpnIpDetected);
    vpn.detect();
    QVERIFY(done.wait());
    QVERIFY2(http.request.startsWith("GET /api/ip_echo/ HTTP/1.1\r\n"), http.request.constData());
    // The port is not the HTTP default, so the Host header has to name it.
    QVERIFY(http.request.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(http.server.serverPort()) + "\r\n"));
    QVERIFY(!http.request.toLower().contains("cookie"));
}

void TestIpDetector::silentServerTimesOut()
{
    ScriptedHttpServer http(QByteArray(), true);
    IpEchoRequest::setPortForTest(http.server.serverPort());
    // The built-in 30000 ms would outlast the 10 s the checks below wait.
    IpEchoRequest::setTransferTimeoutForTest(300);

    VpnIpDetector vpn;
    QSignalSpy vpnDone(&vpn, &VpnIpDetector::vpnIpDetected);
    ProxyIpDetector proxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QSignalSpy proxyDone(&proxy, &ProxyIpDetector::proxyIpDetected);
    vpn.detect();
    proxy.detect();
    // Both detectors run at once, so the counts are polled: a wait() on the second spy would miss
    // a signal that arrived while the first was awaited.
    QTRY_COMPARE_WITH_TIMEOUT(vpnDone.count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(proxyDone.count(), 1, 10000);
    // Shows that a request did arrive, so the empty result comes from the time-out and not from a
    // failed connection.
    QVERIFY(http.request.startsWith("GET "));
    QCOMPARE(vpn.detectedIp(), QString());
    QCOMPARE(proxyDone.first().first().toBool(), false);
}

void TestIpDetector::refusedConnectionGivesEmptyAddress()
{
    // Borrows a free port and closes it again, which leaves a port number where nobody listens.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    IpEchoRequest::setPortForTest(probe.serverPort());
    probe.close();
    VpnIpDetector vpn;
    QSignalSpy done(&vpn, &VpnIpDetector::vpnIpDetected);
    vpn.detect();
    QVERIFY(done.wait());
    QCOMPARE(vpn.detectedIp(), QString());
}

void TestIpDetector::proxyDetectorUsesProxy()
{
    // The echo itself would answer a different address; only the proxy's answer counts.
    ScriptedHttpServer echo(R"({"sender_ip":"198.51.100.1"})");
    // Plays the HTTP proxy: it answers by itself and forwards nothing.
    ScriptedHttpServer proxyServer(R"({"sender_ip":"203.0.113.9"})");
    IpEchoRequest::setPortForTest(echo.server.serverPort());

    ProxyIpDetector detector(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                           proxyServer.server.serverPort()));
    QSignalSpy done(&detector, &ProxyIpDetector::proxyIpDetected);
    detector.detect();
    QVERIFY(done.wait());
    QCOMPARE(detector.detectedIp(), QStringLiteral("203.0.113.9"));
    QVERIFY(done.first().first().toBool());
    // A client sends an HTTP proxy the absolute URL, where sendsPlainGet() sees only the path. The
    // URL names the echo server's port although the bytes go to the proxy.
    const QByteArray expected = "GET http://127.0.0.1:" + QByteArray::number(echo.server.serverPort()) + "/api/ip_echo/ HTTP/1.1";
    QVERIFY2(proxyServer.request.startsWith(expected), proxyServer.request.constData());
    QCOMPARE(echo.request, QByteArray());
}

QTEST_GUILESS_MAIN(TestIpDetector)
#include "tst_ipdetector.moc"
