#include "managerrig.h"

#include "account/authmanager.h"
#include "engine/veltovpn.h"
#include "engine/vpnconnectionmanager.h"
#include "proxy/veltoproxy.h"
#include "servers/serverlistmodel.h"

#include <QSignalSpy>
#include <QTest>

using namespace QVelto;

// The connection manager with both real engines, a recording stand-in of the service and
// no network beyond loopback.
class TestConnectionManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ManagerRig> rig_;

    bool makeRig(bool proxyType, bool storedAccount = false)
    {
        rig_ = std::make_unique<ManagerRig>();
        ManagerRig::Options options;
        options.proxyType = proxyType;
        options.storedAccount = storedAccount;
        if (!rig_->setUp({ManagerRig::server(1), ManagerRig::server(2, true)}, options)) {
            qWarning() << "rig:" << rig_->errorString();
            return false;
        }
        return true;
    }

    // Starts the VPN engine and waits until it is on its way (state 2).
    static bool startVpn(VpnConnectionManager *manager)
    {
        manager->startVpnConnection();
        return QTest::qWaitFor([manager] { return manager->veltoVpn()->state() == VeltoTypes::ConnectingConnectionState; },
                               10000);
    }

private slots:
    void cleanup() { rig_.reset(); }

    void typeComesFromTheSetting_data()
    {
        QTest::addColumn<bool>("proxyType");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("typeText");
        QTest::newRow("OpenVPN configuration") << false << int(VeltoTypes::VpnConnectionType) << "VPN";
        QTest::newRow("ShadowSocks") << true << int(VeltoTypes::ProxyConnectionType) << "Proxy";
    }
    void typeComesFromTheSetting()
    {
        QFETCH(bool, proxyType);
        QFETCH(int, type);
        QFETCH(QString, typeText);
        QVERIFY(makeRig(proxyType));
        VpnConnectionManager *manager = rig_->manager();
        QCOMPARE(int(manager->connectionType()), type);
        QCOMPARE(manager->connectionTypeStr(), typeText);
        QVERIFY(manager->serverListModel());
        QCOMPARE(manager->webServiceManager(), rig_->web());
        // The proxy engine always counts as authenticated; the VPN engine not before it asked.
        QCOMPARE(manager->authenticatedConnection(), proxyType);
        // Whichever is active settles idle; the manager answers for that one.
        QTRY_COMPARE_WITH_TIMEOUT(int(manager->state()), int(VeltoTypes::DisconnectedConnectionState), 10000);
        QCOMPARE(manager->statusString(), proxyType ? manager->veltoProxy()->statusString()
                                                    : manager->veltoVpn()->statusString());
        // The service link set up the kill switch at once.
        QTRY_VERIFY(rig_->commandNames().contains(QStringLiteral("setup_kill_switch")));
    }

    void lockDisplayFollowsTheStoredAccount_data()
    {
        QTest::addColumn<bool>("storedAccount");
        QTest::newRow("anonymous") << false;
        QTest::newRow("signed in") << true;
    }
    void lockDisplayFollowsTheStoredAccount()
    {
        QFETCH(bool, storedAccount);
        QVERIFY(makeRig(false, storedAccount));
        QCOMPARE(rig_->manager()->authManager()->containsAuthData(), storedAccount);
        QCOMPARE(rig_->manager()->serverListModel()->showLock(), !storedAccount);
    }

    void switchWhileIdleIsImmediate()
    {
        QVERIFY(makeRig(false));
        VpnConnectionManager *manager = rig_->manager();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager->state()), 0, 10000);
        QSignalSpy changed(manager, &VpnConnectionManager::connectionTypeChanged);

        manager->setConnectionType(VeltoTypes::VpnConnectionType);
        QCOMPARE(changed.count(), 0);

        manager->setConnectionType(VeltoTypes::ProxyConnectionType);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(manager->connectionType(), VeltoTypes::ProxyConnectionType);
        QCOMPARE(manager->connectionTypeStr(), QStringLiteral("Proxy"));

        manager->setConnectionType(VeltoTypes::VpnConnectionType);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(manager->connectionType(), VeltoTypes::VpnConnectionType);
        QVERIFY(!manager->switchPending());
    }

    void switchWaitsUntilTheActiveEngineIsIdle_data()
    {
        QTest::addColumn<bool>("fromProxy");
        QTest::newRow("VPN engine to proxy engine") << false;
        QTest::newRow("proxy engine to VPN engine") << true;
    }
    void switchWaitsUntilTheActiveEngineIsIdle()
    {
        QFETCH(bool, fromProxy);
        QVERIFY(makeRig(fromProxy));
        VpnConnectionManager *manager = rig_->manager();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager->state()), 0, 10000);
        const VeltoTypes::VeltoConnectionType from = manager->connectionType();
        const VeltoTypes::VeltoConnectionType to = fromProxy ? VeltoTypes::VpnConnectionType : VeltoTypes::ProxyConnectionType;

        // The order of the relayed notifications (with the active engine's state) and the switch.
        QStringList trail;
        bool asked = false;
        connect(manager, &VpnConnectionManager::stateUpdated, this, [&] {
            trail << QStringLiteral("state %1 type %2").arg(int(manager->state())).arg(int(manager->connectionType()));
            // Asked for at the first sign of a connection, before the engine can fail back to idle.
            if (!asked && manager->state() != VeltoTypes::DisconnectedConnectionState) {
                asked = true;
                manager->setConnectionType(to);
                trail << (manager->switchPending() ? QStringLiteral("pending") : QStringLiteral("not pending"));
            }
        });
        connect(manager, &VpnConnectionManager::connectionTypeChanged, this, [&trail] { trail << QStringLiteral("switch"); });

        manager->startVpnConnection();
        QTRY_VERIFY_WITH_TIMEOUT(asked, 10000);
        QCOMPARE(trail.last(), QStringLiteral("pending"));
        QCOMPARE(manager->connectionType(), from);

        // The abort reaches the engine still active.
        manager->abortVpnConnection();
        const QString idle = QStringLiteral("state 0 type %1").arg(int(from));
        if (!fromProxy)
            QTRY_COMPARE_WITH_TIMEOUT(int(manager->veltoVpn()->state()), 0, 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(trail.contains(QStringLiteral("switch")), qPrintable(trail.join(QStringLiteral(", "))), 15000);
        QCOMPARE(manager->connectionType(), to);
        QVERIFY(!manager->switchPending());
        // Once, right after the notification that reported the old engine idle.
        QCOMPARE(trail.count(QStringLiteral("switch")), 1);
        QCOMPARE(trail.last(), QStringLiteral("switch"));
        QCOMPARE(trail.at(trail.size() - 2), idle);
    }

    void inactiveEngineIsNotRelayedAndCannotCompleteASwitch()
    {
        // The proxy engine is active; the VPN engine is driven directly.
        QVERIFY(makeRig(true, true));
        VpnConnectionManager *manager = rig_->manager();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager->veltoVpn()->state()), 0, 10000);
        QSignalSpy relayed(manager, &VpnConnectionManager::stateUpdated);
        QSignalSpy changed(manager, &VpnConnectionManager::connectionTypeChanged);
        QSignalSpy vpnUpdates(manager->veltoVpn(), &VeltoVpn::stateUpdated);

        manager->veltoVpn()->startVpnConnection();
        QTRY_VERIFY_WITH_TIMEOUT(vpnUpdates.count() > 0, 10000);
        manager->veltoVpn()->abortVpnConnection();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager->veltoVpn()->state()), 0, 15000);
        QTRY_VERIFY(vpnUpdates.count() > 1);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(manager->connectionType(), VeltoTypes::ProxyConnectionType);
    }

    void operationsReachOnlyTheActiveEngine()
    {
        QVERIFY(makeRig(true));
        VpnConnectionManager *manager = rig_->manager();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager->state()), 0, 10000);
        QTRY_VERIFY(rig_->commandNames().contains(QStringLiteral("setup_kill_switch")));
        const int commandsBefore = rig_->service().commands().size();
        QSignalSpy vpnUpdates(manager->veltoVpn(), &VeltoVpn::stateUpdated);

        // Neither reaches the VPN engine or the service while the proxy engine is active.
        manager->reconfigureKillSwitch();
        manager->restartVpnConnetion();
        QCOMPARE(int(manager->veltoVpn()->state()), 0);

        // Back to the VPN engine: the kill switch is sent to the service again.
        manager->setConnectionType(VeltoTypes::VpnConnectionType);
        manager->reconfigureKillSwitch();
        QTRY_VERIFY(rig_->service().commands().size() > commandsBefore);
        QCOMPARE(rig_->commandNames().last(), QStringLiteral("setup_kill_switch"));
        QCOMPARE(vpnUpdates.count(), 0);
        QCOMPARE(rig_->service().starts().size(), 0);

        // A start reaches the VPN engine, which asks the service for OpenVPN.
        QVERIFY(startVpn(manager));
        QTRY_COMPARE_WITH_TIMEOUT(rig_->service().starts().size(), 1, 10000);
        QCOMPARE(int(manager->state()), int(manager->veltoVpn()->state()));
        QCOMPARE(manager->statusString(), manager->veltoVpn()->statusString());
        manager->abortVpnConnection();
        QTRY_COMPARE_WITH_TIMEOUT(int(manager->state()), 0, 15000);
    }
};

QTEST_GUILESS_MAIN(TestConnectionManager)
#include "tst_connectionmanager.moc"
