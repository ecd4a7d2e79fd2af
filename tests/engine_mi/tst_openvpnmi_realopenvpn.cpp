// The management interface against the real OpenVPN 2.6, inside a private network
// namespace, with its remote on a closed loopback port: hold, password request, the
// quoted credentials accepted whole, the reconnecting states, the exit on SIGTERM, and a
// second management connection turned away.

#include "engine/veltoopenvpnmi.h"
#include "mipeer.h"

#include "support/common/testsupport.h"
#include "support/netns/netns.h"
#include "support/netns/testpki.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using QVelto::VeltoOpenVpnMi;

class TestOpenVpnMiReal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void reconnectsUntilStopped();
    void exitsOnTerminateSignal();

private:
    QString writeConfig(quint16 managementPort, quint16 remotePort, const QByteArray &proto);
    void startOpenVpn(VeltoOpenVpnMi &mi, const QByteArray &proto);
    void logStates(const char *run);

    QList<VeltoOpenVpnMi::OpenVpnState> seen_;
    bool autoRelease_ = false;
    QProcess *openvpn_ = nullptr;

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<VeltoTest::NetNamespace> ns_;
    std::unique_ptr<VeltoTest::TestPki> pki_;
    QString home_;
};

void TestOpenVpnMiReal::initTestCase()
{
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/openvpn");
    VELTO_REQUIRE_PROGRAM("/usr/bin/openssl");
    log_ = std::make_unique<LogCapture>();
    home_ = VeltoTest::testHome() + QStringLiteral("/mi-real");
    QDir(home_).removeRecursively();
    pki_ = std::make_unique<VeltoTest::TestPki>(home_ + QStringLiteral("/pki"));
    QVERIFY2(pki_->create(), qPrintable(pki_->errorString()));
    ns_ = std::make_unique<VeltoTest::NetNamespace>(QStringLiteral("mi"));
    QVERIFY2(ns_->create(), qPrintable(ns_->errorString()));
    // Everything from here on (the interface's socket, OpenVPN) lives in the namespace.
    QVERIFY(ns_->enter());
}

void TestOpenVpnMiReal::cleanupTestCase()
{
    VeltoTest::NetNamespace::leave();
    ns_.reset();
}

QString TestOpenVpnMiReal::writeConfig(quint16 managementPort, quint16 remotePort, const QByteArray &proto)
{
    const QString path = home_ + QStringLiteral("/client.conf");
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write("remote 127.0.0.1 " + QByteArray::number(remotePort) + " " + proto + "\n"
            "dev tun\nclient\nnobind\npersist-key\nauth-user-pass\nverb 3\n"
            "connect-retry 1\nconnect-timeout 5\n"
            "management 127.0.0.1 " + QByteArray::number(managementPort) + "\n"
            "management-client\nmanagement-query-passwords\nmanagement-hold\n"
            "ca \"" + pki_->caCert().toUtf8() + "\"\n");
    return path;
}

// Starts OpenVPN against a loopback port nobody listens on and waits for its first hold.
void TestOpenVpnMiReal::startOpenVpn(VeltoOpenVpnMi &mi, const QByteArray &proto)
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = probe.serverPort();
    probe.close();

    seen_.clear();
    connect(&mi, &VeltoOpenVpnMi::stateChanged, this, [this, &mi] {
        seen_.append(mi.state());
        // Every hold is released at once, as the engine does; OpenVPN holds again after
        // each restart of its connection.
        if (mi.state() == VeltoOpenVpnMi::HoldState && autoRelease_)
            mi.releaseOpenVpn();
    });
    mi.setAuthUserName(QStringLiteral("us er"));
    mi.setAuthPassword(QStringLiteral("p\"a\\ss w"));
    mi.setOpenVpnExpected(true);
    openvpn_ = ns_->start({QStringLiteral("/usr/sbin/openvpn"), QStringLiteral("--config"),
                           writeConfig(mi.managementPort(), closedPort, proto)});
    QVERIFY(openvpn_->state() != QProcess::NotRunning);
    QTRY_COMPARE_WITH_TIMEOUT(mi.state(), VeltoOpenVpnMi::HoldState, 15000);
}

void TestOpenVpnMiReal::logStates(const char *run)
{
    QStringList names;
    for (auto s : qAsConst(seen_))
        names << QString::number(int(s));
    qInfo().noquote() << run << "states seen:" << names.join(QLatin1Char(' '));
}

void TestOpenVpnMiReal::reconnectsUntilStopped()
{
    VeltoOpenVpnMi mi;
    autoRelease_ = false;
    startOpenVpn(mi, "tcp");
    if (QTest::currentTestFailed())
        return;

    // A second client while OpenVPN is connected is turned away.
    QTcpSocket intruder;
    intruder.connectToHost(QStringLiteral("127.0.0.1"), mi.managementPort());
    QVERIFY(intruder.waitForConnected(5000));
    QTRY_COMPARE(intruder.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(LogCapture::contains("New connection to mi, but control socket is busy."));

    autoRelease_ = true;
    mi.releaseOpenVpn();
    // OpenVPN took both credentials, each as one quoted parameter.
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains("SUCCESS: 'Auth' username entered"), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains("SUCCESS: 'Auth' password entered"), 15000);
    for (const QString &m : LogCapture::messages())
        QVERIFY2(!m.contains(QStringLiteral("p\"a\\ss w")), qPrintable(m));

    // The refused port makes OpenVPN restart its connection again and again.
    QTRY_VERIFY_WITH_TIMEOUT(seen_.count(VeltoOpenVpnMi::ReconnectingState) >= 3, 30000);
    QVERIFY(seen_.contains(VeltoOpenVpnMi::TcpConnectState));
    QCOMPARE(mi.exitReason(), VeltoOpenVpnMi::TcpConnectionRefusedReason);

    // Stopped while it retries the connection, OpenVPN 2.6 mostly reports EXITING with the
    // detail "init_instance", and the refused connection stays the reason; caught in its
    // main loop it reports "SIGTERM", a requested stop. Caught in the hold between two
    // attempts it ends without any EXITING: the closed socket alone ends the run.
    mi.sendTerminateSignalToOpenVpn();
    QTRY_COMPARE_WITH_TIMEOUT(mi.state(), VeltoOpenVpnMi::NotConnectedState, 15000);
    QVERIFY(seen_.size() >= 2);
    const bool stoppedInHold = seen_.at(seen_.size() - 2) == VeltoOpenVpnMi::HoldState;
    QVERIFY2(seen_.contains(VeltoOpenVpnMi::ExitingState) || stoppedInHold,
             qPrintable(QStringLiteral("last state before the close: %1").arg(int(seen_.at(seen_.size() - 2)))));
    if (LogCapture::contains(",EXITING,SIGTERM,"))
        QCOMPARE(mi.exitReason(), VeltoOpenVpnMi::UserCommandReason);
    else
        QCOMPARE(mi.exitReason(), VeltoOpenVpnMi::TcpConnectionRefusedReason);
    QTRY_COMPARE_WITH_TIMEOUT(openvpn_->state(), QProcess::NotRunning, 15000);
    logStates("tcp to a closed port");
}

void TestOpenVpnMiReal::exitsOnTerminateSignal()
{
    VeltoOpenVpnMi mi;
    autoRelease_ = true;
    startOpenVpn(mi, "udp");
    if (QTest::currentTestFailed())
        return;
    mi.releaseOpenVpn();
    // Over UDP nobody answers; OpenVPN waits for the server.
    QTRY_COMPARE_WITH_TIMEOUT(mi.state(), VeltoOpenVpnMi::WaitState, 15000);
    mi.sendTerminateSignalToOpenVpn();
    QTRY_COMPARE_WITH_TIMEOUT(mi.state(), VeltoOpenVpnMi::NotConnectedState, 15000);
    QVERIFY(seen_.contains(VeltoOpenVpnMi::ExitingState));
    QCOMPARE(mi.exitReason(), VeltoOpenVpnMi::UserCommandReason);
    QTRY_COMPARE_WITH_TIMEOUT(openvpn_->state(), QProcess::NotRunning, 15000);
    QCOMPARE(openvpn_->exitStatus(), QProcess::NormalExit);
    logStates("udp, stopped");
}

QTEST_GUILESS_MAIN(TestOpenVpnMiReal)
#include "tst_openvpnmi_realopenvpn.moc"
