// The kill switch and the IPv6 leak protection put in force by the service (started with
// --apply-firewall) inside a client namespace of the test's own, against listeners in a
// server namespace. OpenVPN is stood in for by a script, so no tunnel is ever up.

#include "echoserver.h"
#include "servicerunner.h"

#include "support/common/testsupport.h"
#include "support/netns/netns.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {
// Probes the firewall from outside the service: the service runs as a child process in the client
// namespace, the test's thread enters that namespace too, and TCP connects to three listeners
// across a veth pair show what still gets out. Each test sends JSON commands, then checks which
// listeners answer and whether the nft table exists. All tests share one service, so the first two
// switch the protections off again before they end. The test that stops the service has to stay
// last; Qt Test runs the slots in the order of their declaration.
const QString serverAddress = QStringLiteral("10.199.0.1");
const QString serverAddress6 = QStringLiteral("fd00:199::1");

// Both flags go into each command, so one call states the whole wanted state, and (false, false)
// switches both protections off.
QByteArray killSwitchCommand(bool kill, bool ipv6)
{
    return QJsonDocument(QJsonObject{{"app_path", "/opt/kivo/kivo"}, {"command", "setup_kill_switch"},
                                     {"run_kill_switch", kill}, {"stop_ipv6_leaks", ipv6}})
        .toJson(QJsonDocument::Compact);
}

// An answer that is empty or not a JSON object gives an empty object here, and its missing "ok"
// reads as false, so silence counts as a refusal.
bool isOk(const QByteArray &answer)
{
    return QJsonDocument::fromJson(answer).object().value("ok").toBool();
}
} // namespace

class TestServiceKillSwitch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killSwitchLeavesOnlyTheEndpoint();
    void ipv6LeakProtectionDropsIpv6();
    void serviceExitRemovesRules();

private:
    // A TCP connection from the client namespace; a dropped SYN shows as no connection
    // within the time-out.
    static bool canConnect(const QString &host, quint16 port);
    QByteArray startCommand() const;
    bool tableInClientNamespace();

    std::unique_ptr<VeltoTest::NetNamespace> serverNs_;
    std::unique_ptr<VeltoTest::NetNamespace> clientNs_;
    std::unique_ptr<ServiceRunner> service_;
    std::unique_ptr<QTcpServer> echo_;
    std::unique_ptr<QTcpServer> echo6_;
    // The listener that the start command names as the remote. It shares its address with echo_,
    // so only the port tells the allowed target from the blocked one.
    std::unique_ptr<QTcpServer> endpoint_;
    QString home_;
    QString ca_;
};

bool TestServiceKillSwitch::canConnect(const QString &host, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    // The kernel completes the handshake for a listening socket, so the servers need neither an
    // accept nor a running event loop for this to succeed.
    return socket.waitForConnected(1500);
}

void TestServiceKillSwitch::initTestCase()
{
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/nft");
    home_ = VeltoTest::testHome() + QStringLiteral("/killswitch");
    QDir(home_).removeRecursively();
    QVERIFY(QDir().mkpath(home_));
    ca_ = home_ + "/ca.crt";
    QFile ca(ca_);
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.write("test\n");
    ca.close();

    serverNs_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("kss"));
    clientNs_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("ksc"));
    QVERIFY2(serverNs_->create(), qPrintable(serverNs_->errorString()));
    QVERIFY2(clientNs_->create(), qPrintable(clientNs_->errorString()));
    QString error;
    QVERIFY2(VeltoTest::joinWithVeth(*serverNs_, serverAddress + "/24", *clientNs_, "10.199.0.2/24",
                                     serverAddress6 + "/64", "fd00:199::2/64", &error),
             qPrintable(error));
    {
        // A socket stays in the namespace it was opened in, so the listeners remain on the server
        // side after this scope ends.
        VeltoTest::NamespaceScope inServer(*serverNs_);
        QVERIFY(inServer.ok());
        echo_ = std::make_unique<QTcpServer>();
        QVERIFY(echo_->listen(QHostAddress(serverAddress), 0));
        echo6_ = std::make_unique<QTcpServer>();
        QVERIFY(echo6_->listen(QHostAddress(serverAddress6), 0));
        endpoint_ = std::make_unique<QTcpServer>();
        QVERIFY(endpoint_->listen(QHostAddress(serverAddress), 0));
    }
    // From here on canConnect() starts in the client namespace and its packets meet the rules
    // under test.
    QVERIFY(clientNs_->enter());

    service_ = std::make_unique<ServiceRunner>();
    QVERIFY2(service_->start({"--state-dir", home_ + "/state", "--openvpn", writeFakeOpenVpn(home_, home_ + "/record"),
                              "--apply-firewall"},
                             {"/usr/sbin/ip", "netns", "exec", clientNs_->name()}),
             qPrintable(service_->output()));
    // Both paths must work before any rule is set, or a later failure to connect would prove
    // nothing.
    QVERIFY(canConnect(serverAddress, echo_->serverPort()));
    QVERIFY(canConnect(serverAddress6, echo6_->serverPort()));
}

void TestServiceKillSwitch::cleanupTestCase()
{
    // The service runs inside the client namespace and the thread is still in it, so both get out
    // before the namespaces are taken down.
    service_.reset();
    VeltoTest::NetNamespace::leave();
    echo_.reset();
    echo6_.reset();
    endpoint_.reset();
    clientNs_.reset();
    serverNs_.reset();
}

QByteArray TestServiceKillSwitch::startCommand() const
{
    QJsonArray list;
    list.append(QJsonObject{{"remotes", QJsonArray{serverAddress + " " + QString::number(endpoint_->serverPort()) + " tcp"}}});
    for (const auto &p : QList<QPair<QString, QString>>{{"dev", "tun"}, {"client", ""}, {"auth-user-pass", ""},
                                                        {"management", "127.0.0.1 7505"}, {"ca", "\"" + ca_ + "\""}})
        list.append(QJsonObject{{p.first, p.second}});
    return QJsonDocument(QJsonObject{{"command", "start"}, {"config", list}, {"tapkivo", false}})
        .toJson(QJsonDocument::Compact);
}

bool TestServiceKillSwitch::tableInClientNamespace()
{
    QByteArray out;
    clientNs_->run({"/usr/sbin/nft", "list", "tables"}, &out);
    return out.contains("veltovpnserv");
}

void TestServiceKillSwitch::killSwitchLeavesOnlyTheEndpoint()
{
    QVERIFY(isOk(service_->command(killSwitchCommand(true, false))));
    QVERIFY(tableInClientNamespace());
    // Before any start there is no endpoint to let through.
    QVERIFY(!canConnect(serverAddress, endpoint_->serverPort()));

    QVERIFY(isOk(service_->command(startCommand())));
    // Same host, other port: the opening is for the endpoint's port, not for the whole server
    // address.
    QVERIFY(!canConnect(serverAddress, echo_->serverPort()));
    QVERIFY(canConnect(serverAddress, endpoint_->serverPort()));
    // Loopback stays open: the service still answers.
    QVERIFY(isOk(service_->command(killSwitchCommand(false, false))));
    QVERIFY(canConnect(serverAddress, echo_->serverPort()));
    QVERIFY(!tableInClientNamespace());
}

void TestServiceKillSwitch::ipv6LeakProtectionDropsIpv6()
{
    QVERIFY(isOk(service_->command(killSwitchCommand(false, true))));
    QVERIFY(!canConnect(serverAddress6, echo6_->serverPort()));
    // IPv4 still passes, so the leak protection works without the kill switch.
    QVERIFY(canConnect(serverAddress, echo_->serverPort()));
    QVERIFY(isOk(service_->command(killSwitchCommand(false, false))));
    QVERIFY(canConnect(serverAddress6, echo6_->serverPort()));
}

void TestServiceKillSwitch::serviceExitRemovesRules()
{
    // Both protections are on when the service stops, so its exit has to clear them without a
    // command that switches them off.
    QVERIFY(isOk(service_->command(killSwitchCommand(true, true))));
    QVERIFY(tableInClientNamespace());
    service_->stop();
    QCOMPARE(service_->process().exitCode(), 0);
    QVERIFY(!tableInClientNamespace());
    QVERIFY(canConnect(serverAddress, echo_->serverPort()));
}

QTEST_GUILESS_MAIN(TestServiceKillSwitch)
#include "tst_service_killswitch.moc"
