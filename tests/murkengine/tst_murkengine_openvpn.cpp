// Real OpenVPN over the tunnel: an OpenVPN 2.6 server behind the test server's relay back
// end and an OpenVPN client sending to the tunnel's local port, both without a device,
// inside a private network namespace with a test CA made now.
#include "murk/murktunnel.h"
#include "murkprotocolserver.h"

#include "support/common/testsupport.h"
#include "support/netns/netns.h"
#include "support/netns/testpki.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

using namespace QMurk;
using namespace MurkTest;

namespace {
const QHostAddress ServerA(QStringLiteral("127.0.0.41"));
// OpenVPN prints this line at the end of each successful start, so counting it also counts
// restarts: the test wants exactly one per peer.
const char *const Completed = "Initialization Sequence Completed";
} // namespace

// The namespace and certificates are made once for the class. The server, tunnel and OpenVPN
// processes belong to the single test, so a second test can reuse the fixture without sharing live
// state.
class TestMurkOpenVpn : public QObject
{
    Q_OBJECT

    std::unique_ptr<VeltoTest::NetNamespace> ns;
    // Must be created before makeClientCertificate(), which signs with the ca.crt and ca.key found
    // in its directory. startOpenVpn() takes the CA and server paths from it.
    std::unique_ptr<VeltoTest::TestPki> pki;
    // Root of the files made by this run. It is emptied at the start of a run, not at its end, so
    // the certificates can still be looked at afterwards.
    QString home;

    // Returned and copied by value, so the process pointer is a plain reference to what the
    // namespace started, and the struct does not delete it.
    struct Peer
    {
        QProcess *process = nullptr;
        // Everything read so far. readAll() takes the bytes out of the process, so they must be
        // kept here for the later checks.
        QByteArray output;
    };

    QString clientCert;
    QString clientKey;

    // A client certificate from the same CA (the fixture makes the server's only).
    bool makeClientCertificate()
    {
        const QString dir = home + QStringLiteral("/pki");
        QFile ext(dir + QStringLiteral("/client.ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        // The request made below carries no extensions, so signing has to add them from this file.
        // CA:FALSE makes it a leaf certificate and clientAuth marks it for the client side.
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=clientAuth\n");
        ext.close();
        clientCert = dir + QStringLiteral("/client.crt");
        clientKey = dir + QStringLiteral("/client.key");
        // Succeeds only if the program ended within 30 s, did not crash and returned 0. Arguments
        // can use bare file names because the working directory is the PKI directory.
        auto openssl = [&](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(dir);
            p.start(QStringLiteral("/usr/bin/openssl"), args);
            return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        // The order matters: the first command writes the key and request that the second one
        // signs, and && stops at the first failure. With -nodes the key is unencrypted, so OpenVPN
        // starts without asking for a passphrase.
        return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=velto-test-client"})
            && openssl({"x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                        "-out", "client.crt", "-days", "2", "-extfile", "client.ext"})
            && QFile::setPermissions(clientKey, QFile::ReadOwner | QFile::WriteOwner);
    }

    Peer startOpenVpn(bool isServer, const QStringList &args)
    {
        Peer p;
        // With the null device no user traffic exists, so the ping each second is what keeps data
        // flowing. Four seconds without hearing from the peer make OpenVPN restart, which turns a
        // broken tunnel path into visible output.
        const QStringList common{QStringLiteral("/usr/sbin/openvpn"), QStringLiteral("--dev"), QStringLiteral("null"),
                                 QStringLiteral("--proto"), QStringLiteral("udp"), QStringLiteral("--ca"), pki->caCert(),
                                 QStringLiteral("--cert"), isServer ? pki->serverCert() : clientCert,
                                 QStringLiteral("--key"), isServer ? pki->serverKey() : clientKey,
                                 QStringLiteral("--ping"), QStringLiteral("1"), QStringLiteral("--ping-restart"),
                                 QStringLiteral("4"), QStringLiteral("--verb"), QStringLiteral("3")};
        p.process = ns->start(common + args);
        return p;
    }

    // Waits through the server's waitUntil() and not through QProcess's blocking waits. The text
    // is searched in the accumulated output, so a line split over two reads is still found.
    static bool waitForOutput(MurkProtocolServer &server, Peer &peer, const QByteArray &text, int timeoutMs)
    {
        return server.waitUntil([&] {
            peer.output += peer.process->readAll();
            return peer.output.contains(text);
        }, timeoutMs);
    }

private slots:
    void initTestCase()
    {
        // Creating and entering a network namespace needs root.
        VELTO_REQUIRE_ROOT();
        VELTO_REQUIRE_PROGRAM("/usr/sbin/openvpn");
        VELTO_REQUIRE_PROGRAM("/usr/bin/openssl");
        home = VeltoTest::testHome() + QStringLiteral("/murk-openvpn");
        QDir(home).removeRecursively();
        pki = std::make_unique<VeltoTest::TestPki>(home + QStringLiteral("/pki"));
        QVERIFY2(pki->create(), qPrintable(pki->errorString()));
        QVERIFY(makeClientCertificate());
        // A Linux thread inherits the network namespace of the thread that creates it, so the
        // namespace must be entered before the tunnel starts its engine thread.
        ns = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("murk"));
        QVERIFY2(ns->create(), qPrintable(ns->errorString()));
        // The test server, the tunnel's engine thread and OpenVPN all live in the namespace.
        QVERIFY(ns->enter());
    }
    void cleanupTestCase()
    {
        resetMurkTunnelTestSettings();
        // This thread goes back to its former namespace before the object for the private one is
        // destroyed.
        VeltoTest::NetNamespace::leave();
        ns.reset();
    }

    // The handshake completes through the tunnel, survives forced hops, and stays up
    // with 5% server-to-client loss repaired.
    void openVpnRunsOverTunnel()
    {
        // Port 0 lets the system pick a free port. The relay needs the number before OpenVPN runs,
        // so the probe reads it and then closes, leaving the port for OpenVPN to bind.
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const quint16 openvpnPort = probe.localPort();
        probe.close();

        MurkProtocolServerConfig config;
        config.backEnd = MurkBackEnd::Relay;
        config.relayAddress = QHostAddress(QHostAddress::LocalHost);
        config.relayPort = openvpnPort;
        config.generationSize = 10;
        config.repairRows = {0, 1, 2};
        // About one packet in twenty towards the client is dropped. The droppedToClient() check
        // below makes sure that loss really took place.
        config.lossRate = 0.05;
        MurkProtocolServer server(config);
        QString error;
        // Four consecutive ports, or 0 on failure. The first becomes the tunnel's fixed port and
        // base + 1 to base + 3 its hop range.
        const quint16 base = server.listenBlock(ServerA, 4, true, true, &error);
        QVERIFY2(base, qPrintable(error));

        MurkTunnelTestSettings s;
        s.handshakeTimeoutMs = 300;
        s.connectionLostTimeoutMs = 1500;
        s.reportIntervalMs = 200;
        s.hopIntervalMs = 1500;
        s.udpPort = base;
        s.udpHopFirstPort = base + 1;
        s.udpHopLastPort = base + 3;
        setMurkTunnelTestSettings(s);

        MurkTunnelInfo info;
        info.servers = QStringList{ServerA.toString()};
        info.requestPacketSize = 1400;
        info.hopEnabled = true;
        info.transportMode = 0;
        MurkTunnel tunnel(info);
        QSignalSpy established(&tunnel, &MurkTunnel::established);
        QSignalSpy finished(&tunnel, &MurkTunnel::finished);
        QVERIFY(established.wait(5000));

        // Listens on the port the relay sends to. With --dh none there are no finite-field
        // parameters, and the key exchange uses elliptic curves.
        Peer vpnServer = startOpenVpn(true, {QStringLiteral("--tls-server"), QStringLiteral("--dh"), QStringLiteral("none"),
                                       QStringLiteral("--local"), QStringLiteral("127.0.0.1"), QStringLiteral("--lport"),
                                       QString::number(openvpnPort)});
        // The remote is the tunnel's local port, not the server's own, so the two peers can meet
        // only through the tunnel. --nobind gives the client a port of the system's choice.
        Peer vpnClient = startOpenVpn(false, {QStringLiteral("--tls-client"), QStringLiteral("--remote"), QStringLiteral("127.0.0.1"),
                                       QString::number(tunnel.localTunnelPort()), QStringLiteral("--nobind"),
                                       QStringLiteral("--remote-cert-tls"), QStringLiteral("server")});
        const bool clientUp = waitForOutput(server, vpnClient, Completed, 30000);
        const bool serverUp = waitForOutput(server, vpnServer, Completed, 10000);
        // Printed before the checks, because a failing QVERIFY returns from the test and the
        // peers' output would be lost.
        if (!clientUp || !serverUp) {
            qInfo().noquote() << "client:" << vpnClient.output;
            qInfo().noquote() << "server:" << vpnServer.output;
        }
        QVERIFY(clientUp);
        QVERIFY(serverUp);

        // Several regular hops and a steady 5% loss later, neither side has restarted.
        const int hopsBefore = server.count(MurkServerEvent::HopRequest);
        // Six hops at 1500 ms take about 9 s, within the 15 s limit and more than twice the 4 s
        // after which a silent path would restart OpenVPN.
        QVERIFY(server.waitUntil([&] { return server.count(MurkServerEvent::HopRequest) >= hopsBefore + 6; }, 15000));
        const int dataBefore = server.count(MurkServerEvent::DataIn);
        QVERIFY(server.waitUntil([&] { return server.count(MurkServerEvent::DataIn) >= dataBefore + 8; }, 10000));
        // Picks up what was printed since the last read; without it a restart during the hops
        // would go unseen.
        vpnClient.output += vpnClient.process->readAll();
        vpnServer.output += vpnServer.process->readAll();
        QVERIFY(server.droppedToClient() > 0);
        for (const Peer *p : {&vpnClient, &vpnServer}) {
            QVERIFY2(!p->output.contains("Inactivity timeout"), p->output.constData());
            QCOMPARE(p->output.count(Completed), 1);
        }
        // The tunnel itself must not have ended or come up a second time, which OpenVPN might have
        // ridden out without a message.
        QCOMPARE(finished.count(), 0);
        QCOMPARE(established.count(), 1);
        // The peers end while the tunnel still runs, so that stopping the tunnel cannot cause the
        // timeouts this test looks for.
        for (Peer *p : {&vpnClient, &vpnServer}) {
            p->process->terminate();
            QVERIFY(p->process->waitForFinished(10000));
        }
        QSignalSpy done(&tunnel, &MurkTunnel::finished);
        tunnel.stop();
        QVERIFY(done.wait(5000));
    }
};

QTEST_GUILESS_MAIN(TestMurkOpenVpn)
#include "tst_murkengine_openvpn.moc"
