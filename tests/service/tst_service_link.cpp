// The client's link to the service against a small recording stand-in on loopback: the
// exact command lines, one command outstanding at a time, the retry while the service is
// down, and the re-send of an unanswered command after the connection was lost.

#include "engine/vpnsrvcontroller.h"
#include "settings/veltoopenvpnconfig.h"
#include "settings/veltosettings.h"

#include "linkfixture.h"
#include "../engine_mi/mipeer.h"
#include "support/common/testsupport.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using QVelto::VeltoOpenVpnConfig;
using QVelto::VeltoSettings;
using QVelto::VpnSrvController;

namespace {

// A stand-in for the service that records every byte it gets.
class RecordingService : public QObject
{
public:
    bool listen(quint16 port = 0)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                client = s;
                ++connections;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { received += s->readAll(); });
            }
        });
        return server.listen(QHostAddress::LocalHost, port);
    }
    // The lines received so far, without their line ends.
    QList<QByteArray> lines() const
    {
        QList<QByteArray> l = received.split('\n');
        l.removeLast();
        return l;
    }
    void answer(const QByteArray &bytes)
    {
        client->write(bytes);
        client->flush();
    }

    QTcpServer server;
    QPointer<QTcpSocket> client;
    QByteArray received;
    int connections = 0;
};

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray killSwitchLine(bool kill, bool ipv6)
{
    return "{\"app_path\":\"" + QCoreApplication::applicationFilePath().toUtf8()
        + "\",\"command\":\"setup_kill_switch\",\"run_kill_switch\":" + (kill ? "true" : "false")
        + ",\"stop_ipv6_leaks\":" + (ipv6 ? "true" : "false") + "}";
}

VeltoOpenVpnConfig httpsPreset()
{
    VeltoOpenVpnConfig config(VeltoOpenVpnConfig::Https443TcpConfig);
    config.setManagementPort(7505);
    config.setRemoteHost(QStringLiteral("1.2.3.4"));
    config.setCaFilePath(QStringLiteral("/tmp/ca/x.crt"));
    config.setAutoReconnectEnabled(true);
    return config;
}

} // namespace

class TestServiceLink : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void retriesUntilServiceIsUp();
    void oneCommandOutstanding();
    void answerInTwoReads();
    void resendsUnansweredAfterLoss();

private:
    std::unique_ptr<LogCapture> log_;
};

void TestServiceLink::init()
{
    log_.reset();
    log_ = std::make_unique<LogCapture>();
    LogCapture::clear();
    VeltoSettings::bVPNKillSwitch_ = false;
    VeltoSettings::bIPv6LeakProtection_ = true;
    VeltoSettings::bUseKivoDriver_ = true;
}

void TestServiceLink::retriesUntilServiceIsUp()
{
    const quint16 port = freePort();
    VpnSrvController link(QString::number(port));
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains("VPN System Service connection was lost. Reconnect in 5 seconds..."), 5000);
    // Settings changed after queuing do not change the queued command.
    VeltoSettings::bVPNKillSwitch_ = true;

    RecordingService service;
    QVERIFY(service.listen(port));
    QTRY_COMPARE_WITH_TIMEOUT(service.received, killSwitchLine(false, true) + '\n', 12000);
    QCOMPARE(service.connections, 1);
}

void TestServiceLink::oneCommandOutstanding()
{
    RecordingService service;
    QVERIFY(service.listen());
    VpnSrvController link(QString::number(service.server.serverPort()));
    QTRY_COMPARE(service.lines().size(), 1);

    link.startVpn(httpsPreset());
    VeltoSettings::bVPNKillSwitch_ = true;
    link.setupKillSwitch(true);
    VeltoSettings::bIPv6LeakProtection_ = false;
    link.setupKillSwitch(true);
    // Nothing more goes out before the first answer.
    QVERIFY(!QSignalSpy(service.client.data(), &QTcpSocket::readyRead).wait(300));
    QCOMPARE(service.lines().size(), 1);

    const QList<QByteArray> expected{killSwitchLine(false, true), httpsStartLine, killSwitchLine(true, true),
                                     killSwitchLine(true, false)};
    for (int i = 1; i < expected.size(); ++i) {
        service.answer("{\"ok\":true}\n");
        QTRY_COMPARE(service.lines().size(), i + 1);
        QCOMPARE(service.lines().at(i), expected.at(i));
    }
    QCOMPARE(service.lines(), expected);
    QVERIFY(!service.received.contains('\r'));
    QVERIFY(LogCapture::contains("Response from VPN system service: {\"ok\":true}"));
}

void TestServiceLink::answerInTwoReads()
{
    RecordingService service;
    QVERIFY(service.listen());
    VpnSrvController link(QString::number(service.server.serverPort()));
    QTRY_COMPARE(service.lines().size(), 1);
    link.setupKillSwitch(true);
    link.setupKillSwitch(true);

    // The first half of an answer releases the second command; the second half counts as
    // that command's answer and releases the third.
    service.answer("{\"ok\":");
    QTRY_COMPARE(service.lines().size(), 2);
    service.answer("true}\n");
    QTRY_COMPARE(service.lines().size(), 3);
}

void TestServiceLink::resendsUnansweredAfterLoss()
{
    RecordingService service;
    QVERIFY(service.listen());
    VpnSrvController link(QString::number(service.server.serverPort()));
    QTRY_COMPARE(service.lines().size(), 1);
    service.answer("ok\n");
    link.startVpn(httpsPreset());
    QTRY_COMPARE(service.lines().size(), 2);

    // The service drops the link before answering "start".
    service.client->abort();
    QTRY_COMPARE_WITH_TIMEOUT(service.connections, 2, 12000);
    QTRY_COMPARE(service.lines().size(), 3);
    QCOMPARE(service.lines().at(2), httpsStartLine);
}

QTEST_GUILESS_MAIN(TestServiceLink)
#include "tst_service_link.moc"
