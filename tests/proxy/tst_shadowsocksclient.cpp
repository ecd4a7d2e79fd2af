// The local ShadowSocks client against a real ss-server: the SOCKS5 and HTTP local proxies
// carry requests to a loopback web server through it, the connectivity test tells a right
// password from a wrong one, and the helper program keeps the password off its command line
// and goes away with its controller.

#include "ssserverprocess.h"

#include "support/common/testsupport.h"
#include "support/webservice/fakewebservice.h"

#include "addresstester.h"
#include "controller.h"
#include "httpproxyfront.h"
#include "localrelayprocess.h"
#include "profile.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

// The "ä" takes two bytes in UTF-8, so client and server derive the same key only if both encode
// the text alike. On the client side the tests convert it with toUtf8().
const QString Password = QStringLiteral("s3cr3t-Pässword-for-ss");
// What leaves the ShadowSocks server for the targets: the web server sees this peer.
const QString Outbound = QStringLiteral("127.0.0.7");

// Listening on port 0 lets the kernel pick an unused number. The probe closes when the function
// returns, so the caller can bind the port itself or, as addressTesterFailures() does, connect to
// a port where nobody listens.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Both ends are on loopback. The local port is a new one on each call, so a test reads it back
// with localPort() instead of assuming a number. The http flag selects an HTTP local proxy in
// place of a SOCKS5 one.
QSS::Profile profileFor(const QString &method, quint16 serverPort, const QString &password, bool http)
{
    QSS::Profile profile;
    profile.setMethod(method.toUtf8());
    profile.setPassword(password.toUtf8());
    profile.setServerAddress("127.0.0.1");
    profile.setServerPort(serverPort);
    profile.setLocalAddress("127.0.0.1");
    profile.setLocalPort(freePort());
    profile.setTimeout(20);
    profile.setHttpProxy(http);
    return profile;
}

// The body of a GET through the proxy; empty on any failure.
QByteArray getThrough(const QNetworkProxy &proxy, const QUrl &url)
{
    // The manager is declared before the reply because it is the reply's parent: locals are
    // destroyed in reverse order, so the reply goes first and detaches itself. The other way round
    // the manager would delete it and the unique_ptr would delete it again.
    QNetworkAccessManager manager;
    manager.setProxy(proxy);
    QNetworkRequest request(url);
    // Shorter than the 15 s wait below, so a stalled transfer ends as a network error of the reply
    // and the wait only serves as a backstop.
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    // A reply that finished before the spy was attached does not emit finished() again, so waiting
    // for it would run into the full time-out.
    if (!reply->isFinished() && !finished.wait(15000))
        return {};
    return reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
}

// The files under /proc separate their entries with NUL bytes; a QByteArray keeps these, and
// contains() searches beyond them. A process that is gone gives an empty array, the same result as
// an empty file.
QByteArray readProcFile(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The web service and the two servers start once in initTestCase() and are shared by the tests,
// while each test makes its own controller, HTTP front or tester. Tests may run in any order
// because they leave nothing behind in the shared servers' settings.
class TestShadowSocksClient : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VeltoTest::FakeWebService> web_;
    // Zero until the web service listens; initTestCase() takes zero as a failure to listen.
    quint16 webPort_ = 0;
    std::unique_ptr<SsServerProcess> streamServer_; // "chacha20", the cipher the engine uses
    std::unique_ptr<SsServerProcess> aeadServer_;   // "chacha20-ietf-poly1305"

    // Any name other than "chacha20" gets the AEAD server, so a row with a third cipher needs a
    // server of its own and a new case here.
    SsServerProcess *server(const QString &method)
    {
        return method == QLatin1String("chacha20") ? streamServer_.get() : aeadServer_.get();
    }

    QUrl echoUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/api/ip_echo/").arg(webPort_)); }

private slots:
    void initTestCase()
    {
        VELTO_REQUIRE_PROGRAM("/usr/bin/ss-server");
        web_ = std::make_unique<VeltoTest::FakeWebService>();
        webPort_ = web_->listenHttp();
        QVERIFY(webPort_ != 0);
        streamServer_ = std::make_unique<SsServerProcess>();
        QVERIFY2(streamServer_->start(QStringLiteral("chacha20"), Password, Outbound),
                 qPrintable(streamServer_->errorString()));
        aeadServer_ = std::make_unique<SsServerProcess>();
        QVERIFY2(aeadServer_->start(QStringLiteral("chacha20-ietf-poly1305"), Password, Outbound),
                 qPrintable(aeadServer_->errorString()));
        // Set on the class, not on one tester, so once is enough. It has to come after
        // listenHttp(), which yields the port; the connectivity tests then need no host outside
        // this machine.
        QSS::AddressTester::setProbeTarget(QStringLiteral("127.0.0.1"), webPort_);
    }

    void localProxyCarriesRequests_data()
    {
        // Column names and types must match the QFETCH lines of the test. The string literals in
        // the rows are stored as QString by QtTest, which is why the column has that type.
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("http");
        QTest::newRow("socks5 chacha20") << "chacha20" << false;
        QTest::newRow("http chacha20") << "chacha20" << true;
        QTest::newRow("socks5 chacha20-ietf-poly1305") << "chacha20-ietf-poly1305" << false;
        QTest::newRow("http chacha20-ietf-poly1305") << "chacha20-ietf-poly1305" << true;
    }

    // The web server sees the request coming from the ShadowSocks server's outbound address.
    void localProxyCarriesRequests()
    {
        QFETCH(QString, method);
        QFETCH(bool, http);
        const QSS::Profile profile = profileFor(method, server(method)->port(), Password, http);
        QSS::Controller controller(profile, true, true);
        QVERIFY2(controller.start(), qPrintable(controller.errorString()));

        // The flag that chose the kind of local proxy in the profile also chooses the protocol
        // spoken to it here; the two must agree or the handshake fails.
        const QNetworkProxy proxy(http ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy,
                                  QStringLiteral("127.0.0.1"), profile.localPort());
        const QByteArray body = getThrough(proxy, echoUrl());
        QVERIFY2(body.contains(Outbound.toUtf8()), body.constData());

        // A second request on a new connection works as well.
        QVERIFY(getThrough(proxy, echoUrl()).contains(Outbound.toUtf8()));
    }

    // "CONNECT host:port" on the HTTP proxy opens a tunnel through the ShadowSocks server.
    void httpProxyConnectTunnel()
    {
        const QSS::Profile profile = profileFor(QStringLiteral("chacha20"), streamServer_->port(), Password, true);
        QSS::Controller controller(profile, true, true);
        QVERIFY2(controller.start(), qPrintable(controller.errorString()));

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, profile.localPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n")
                         .arg(webPort_).toLatin1());
        QByteArray answer;
        // The macro evaluates its expression again on each try, so every try appends what has
        // arrived since the last one. The blank line marks the end of the answer's head, which may
        // come in pieces.
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("\r\n\r\n"), 10000);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());

        // Behind the 200 the bytes pass through the tunnel to the web server, so the request names
        // a bare path. Sent to the proxy itself, such a path is refused, as the "relative url" row
        // below shows.
        socket.write("GET /api/ip_echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray response;
        QTRY_VERIFY_WITH_TIMEOUT((response += socket.readAll()).contains(Outbound.toUtf8()), 10000);
    }

    void httpProxyRefusesBadRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << QByteArray("400");
        QTest::newRow("relative url") << QByteArray("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("400");
        QTest::newRow("connect without port") << QByteArray("CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n") << QByteArray("400");
        // 70000 is above 65535; cut to 16 bits it would turn into the valid port 4464, so the
        // range has to be checked before any narrowing.
        QTest::newRow("connect port out of range")
            << QByteArray("CONNECT 127.0.0.1:70000 HTTP/1.1\r\n\r\n") << QByteArray("400");
        QTest::newRow("other scheme") << QByteArray("GET ftp://127.0.0.1/ HTTP/1.1\r\n\r\n") << QByteArray("400");
        // The text before the filler is 35 bytes, so the head exceeds the limit by that much. It
        // has no closing blank line: the front must answer on size alone and not wait for the end
        // of the head.
        QTest::newRow("head too long") << QByteArray("GET http://127.0.0.1/ HTTP/1.1\r\nX: ")
                                              + QByteArray(QSS::HttpProxyConnection::kMaxHeadSize, 'a')
                                       << QByteArray("431");
    }

    // The front answers broken requests itself, before anything goes to the SOCKS5 side.
    void httpProxyRefusesBadRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QTcpServer socks; // never contacted
        QVERIFY(socks.listen(QHostAddress::LocalHost, 0));
        QSS::HttpProxyFront front(socks.serverPort());
        QVERIFY(front.listen(QHostAddress::LocalHost, 0));

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(request);
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("\r\n\r\n"), 5000);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.constData());
        // The front has to close the connection after its refusal; the client side does nothing
        // here to end it.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
        // The listener is real, so a connection from the front would end up in its pending list.
        // The check comes last, after the waits above have run the event loop that would have
        // accepted it.
        QVERIFY(!socks.hasPendingConnections());
    }

    void addressTester_data()
    {
        QTest::addColumn<QString>("clientMethod");
        QTest::addColumn<QString>("serverMethod");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("expected");
        QTest::newRow("chacha20 right password") << "chacha20" << "chacha20" << Password << true;
        QTest::newRow("chacha20 wrong password") << "chacha20" << "chacha20" << "wrong-password" << false;
        QTest::newRow("aead right password")
            << "chacha20-ietf-poly1305" << "chacha20-ietf-poly1305" << Password << true;
        QTest::newRow("aead wrong password")
            << "chacha20-ietf-poly1305" << "chacha20-ietf-poly1305" << "wrong-password" << false;
        // The password is right and the port belongs to the stream server, so the cipher is the
        // only difference that can make this row fail.
        QTest::newRow("cipher the server does not use")
            << "chacha20-ietf-poly1305" << "chacha20" << Password << false;
    }

    void addressTester()
    {
        QFETCH(QString, clientMethod);
        QFETCH(QString, serverMethod);
        QFETCH(QString, password);
        QFETCH(bool, expected);
        QSS::AddressTester tester(QHostAddress(QHostAddress::LocalHost), server(serverMethod)->port());
        QSignalSpy finished(&tester, &QSS::AddressTester::connectivityTestFinished);
        QSignalSpy errors(&tester, &QSS::AddressTester::testErrorString);
        // The limit is 3 s. The wait for the first report allows 10 s, and the later wait of 3.5 s
        // begins after that report, so it runs past the limit however early the report came.
        tester.startConnectivityTest(clientMethod.toUtf8(), password.toUtf8(), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QCOMPARE(finished.first().first().toBool(), expected);
        QVERIFY(errors.isEmpty());
        // One report only, even after the time-out has passed.
        QVERIFY(!finished.wait(3500));
        QVERIFY(errors.isEmpty());
    }

    void addressTesterFailures_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("closedPort");
        QTest::addColumn<bool>("errorExpected");
        QTest::newRow("no address") << QString() << false << true;
        QTest::newRow("nobody listening") << "127.0.0.1" << true << false;
    }

    void addressTesterFailures()
    {
        QFETCH(QString, address);
        QFETCH(bool, closedPort);
        QFETCH(bool, errorExpected);
        // An empty string gives a null QHostAddress. That row uses a working port, so the address
        // alone is at fault; the other row keeps a good address and takes a port without a
        // listener.
        QSS::AddressTester tester(QHostAddress(address), closedPort ? freePort() : streamServer_->port());
        QSignalSpy finished(&tester, &QSS::AddressTester::connectivityTestFinished);
        QSignalSpy errors(&tester, &QSS::AddressTester::testErrorString);
        tester.startConnectivityTest("chacha20", Password.toUtf8(), 3000);
        QVERIFY(finished.isEmpty() && errors.isEmpty()); // never from inside the call
        // Either signal may end the wait, but the sum must be exactly one. The branch below then
        // checks which it was: a null address is an error text, a refused connection an ordinary
        // negative result.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count() + errors.count(), 1, 10000);
        if (errorExpected) {
            QCOMPARE(errors.count(), 1);
            QVERIFY(!errors.first().first().toString().isEmpty());
        } else {
            QCOMPARE(finished.count(), 1);
            QCOMPARE(finished.first().first().toBool(), false);
        }
    }

    // The password reaches the helper through its input only, and stopping the controller
    // ends the helper and frees the port.
    void helperKeepsPasswordOffCommandLineAndStops()
    {
        const QSS::Profile profile = profileFor(QStringLiteral("chacha20"), streamServer_->port(), Password, false);
        auto controller = std::make_unique<QSS::Controller>(profile, true, true);
        QVERIFY(controller->start());
        // Found through the QObject tree by type, so the test depends on the relay being a
        // descendant of the controller and the QProcess a descendant of the relay.
        auto *relay = controller->findChild<QSS::LocalRelayProcess *>();
        QVERIFY(relay);
        auto *process = relay->findChild<QProcess *>();
        QVERIFY(process);
        const qint64 pid = process->processId();
        QVERIFY(pid > 0);
        const QByteArray cmdline = readProcFile(pid, "cmdline");
        // Needed before the next check: an unreadable file comes back empty, and an empty array
        // contains no password either.
        QVERIFY(!cmdline.isEmpty());
        QVERIFY(!cmdline.contains(Password.toUtf8()));
        QVERIFY(!readProcFile(pid, "environ").contains(Password.toUtf8()));

        controller.reset();
        // A process that has ended but is not yet reaped still has its directory under /proc, with
        // an empty cmdline. Both forms count as gone.
        QVERIFY(!QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(pid)) || readProcFile(pid, "cmdline").isEmpty());
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::LocalHost, profile.localPort()));
    }

    // A port that is taken makes start() fail instead of reporting a proxy that is not there.
    void startFailsOnTakenPort_data()
    {
        QTest::addColumn<bool>("http");
        QTest::newRow("socks5") << false;
        QTest::newRow("http") << true;
    }

    void startFailsOnTakenPort()
    {
        QFETCH(bool, http);
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        QSS::Profile profile = profileFor(QStringLiteral("chacha20"), streamServer_->port(), Password, http);
        // Replaces the free port chosen by profileFor() with the occupied one. The listener stays
        // in scope until the end of the test, so the port cannot become free while start() tries
        // it.
        profile.setLocalPort(taken.serverPort());
        QSS::Controller controller(profile, true, true);
        QVERIFY(!controller.start());
        QVERIFY(!controller.isRunning());
        QVERIFY(!controller.errorString().isEmpty());
        QVERIFY(!controller.errorString().contains(Password));
    }
};

QTEST_GUILESS_MAIN(TestShadowSocksClient)
#include "tst_shadowsocksclient.moc"
