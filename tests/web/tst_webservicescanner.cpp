// The anchor scan: the first anchor, the network check over the resolvers, the further
// anchors in list order, and an abort in the middle with a new scan at once.

#include "webtestfixture.h"
#include "web/webanchorlist.h"
#include "web/webserviceconfig.h"
#include "web/webservicescanner.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace QVelto;
using VeltoTest::FakeWebResponse;
using VeltoTest::VmsAnchor;
using Status = WebServiceScanner::ScanStatus;

class TestWebServiceScanner : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WebTestFixture> fixture_;
    std::unique_ptr<VeltoTest::FakeWebService> service_;
    quint16 httpPort_ = 0;
    quint16 otherHttpPort_ = 0;

    // Resolvers: an entry of true is a stand-in that accepts, false a port that refuses.
    void useResolvers(const QList<bool> &accepting, QList<ResolverStandIn *> &standIns, QObject *owner)
    {
        WebServiceConfig::Overrides overrides;
        overrides.firstAnchorTimeout = 3000;
        overrides.dnsCheckTimeout = 2000;
        overrides.otherAnchorTimeout = 3000;
        for (bool accepts : accepting) {
            if (accepts) {
                auto *standIn = new ResolverStandIn(owner);
                standIns << standIn;
                overrides.dnsResolvers << qMakePair(QHostAddress(QHostAddress::LocalHost), standIn->port());
            } else {
                standIns << nullptr;
                overrides.dnsResolvers << qMakePair(QHostAddress(QHostAddress::LocalHost), WebTestFixture::refusingPort());
            }
        }
        WebServiceConfig::setOverrides(overrides);
    }

    // Anchors on the local service: "ok" answers the echo on the first port, "ok2" on the
    // second, "empty" answers without an address, "dead" is a refusing port.
    QString anchorFile(const QStringList &kinds)
    {
        QList<VmsAnchor> anchors;
        for (const QString &kind : kinds) {
            quint16 port = httpPort_;
            if (kind == QLatin1String("dead"))
                port = WebTestFixture::refusingPort();
            else if (kind == QLatin1String("empty") || kind == QLatin1String("ok2"))
                port = otherHttpPort_;
            anchors << VmsAnchor{QStringLiteral("127.0.0.1"), port, false, {}, {}, {}};
        }
        return fixture_->writeVms(QStringLiteral("scan.xml"), anchors);
    }

private slots:
    void initTestCase()
    {
        fixture_ = std::make_unique<WebTestFixture>();
        QVERIFY2(fixture_->isValid(), qPrintable(fixture_->errorString()));
        service_ = std::make_unique<VeltoTest::FakeWebService>();
        httpPort_ = service_->listenHttp();
        otherHttpPort_ = service_->listenHttp();
        QVERIFY(httpPort_ && otherHttpPort_);
        service_->setEchoAddress(QStringLiteral("203.0.113.7"));
    }

    void init()
    {
        service_->clearScripts();
        service_->clearLog();
    }

    void cleanup() { WebServiceConfig::resetOverrides(); }

    void scanOutcomes_data()
    {
        QTest::addColumn<QStringList>("anchors");
        QTest::addColumn<QList<bool>>("resolvers");
        QTest::addColumn<QList<int>>("expectedStatuses");
        QTest::addColumn<int>("expectedCursorOrder"); // 0: at the end of the list
        QTest::addColumn<QList<int>>("expectedResolverConnections");
        QTest::addColumn<QString>("expectedIp");
        QTest::addColumn<int>("expectedEchoes");

        const QList<int> firstOnly{Status::FirstAnchorScanStatus, Status::CompletedScanStatus};
        const QList<int> offline{Status::FirstAnchorScanStatus, Status::DnsCheckScanStatus, Status::CompletedScanStatus};
        const QList<int> further{Status::FirstAnchorScanStatus, Status::DnsCheckScanStatus,
                                 Status::OtherAnchorsScanStatus, Status::CompletedScanStatus};

        QTest::newRow("first answers") << QStringList({"ok", "ok2"}) << QList<bool>({true})
                                       << firstOnly << 1 << QList<int>({0}) << "203.0.113.7" << 1;
        QTest::newRow("first fails, every resolver refuses")
            << QStringList({"dead", "ok"}) << QList<bool>({false, false, false}) << offline << 1
            << QList<int>() << "" << 0;
        QTest::newRow("second resolver accepts, later anchors in order")
            << QStringList({"dead", "dead", "empty", "ok"}) << QList<bool>({false, true, true}) << further << 4
            << QList<int>({0, 1, 0}) << "203.0.113.7" << 2;
        QTest::newRow("internet up, no anchor answers")
            << QStringList({"dead", "empty", "dead"}) << QList<bool>({true}) << further << 0 << QList<int>({1}) << "" << 1;
        QTest::newRow("single anchor fails, internet up")
            << QStringList({"dead"}) << QList<bool>({true}) << offline << 0 << QList<int>({1}) << "" << 0;
    }

    void scanOutcomes()
    {
        QFETCH(QStringList, anchors);
        QFETCH(QList<bool>, resolvers);
        QFETCH(QList<int>, expectedStatuses);
        QFETCH(int, expectedCursorOrder);
        QFETCH(QList<int>, expectedResolverConnections);
        QFETCH(QString, expectedIp);
        QFETCH(int, expectedEchoes);

        QObject owner;
        QList<ResolverStandIn *> standIns;
        useResolvers(resolvers, standIns, &owner);
        // "empty": a 200 answer that lacks the address.
        service_->script(QStringLiteral("/api/ip_echo/"), FakeWebResponse::json("{}"), otherHttpPort_);

        WebAnchorList list(anchorFile(anchors));
        QNetworkAccessManager access;
        WebServiceScanner scanner(&access, &list, nullptr);
        QList<int> seen;
        connect(&scanner, &WebServiceScanner::statusChaged, &owner, [&] { seen << scanner.status(); });
        scanner.startScanning();
        QTRY_VERIFY_WITH_TIMEOUT(scanner.status() == Status::CompletedScanStatus, 15000);

        QCOMPARE(seen, expectedStatuses);
        if (expectedCursorOrder == 0)
            QVERIFY(list.atEnd());
        else
            QCOMPARE(list.currentAnchor()->orderNumber(), expectedCursorOrder);
        QCOMPARE(scanner.internetIp(), expectedIp);
        for (int i = 0; i < standIns.size(); ++i) {
            if (standIns.at(i))
                QTRY_COMPARE(standIns.at(i)->connections(), expectedResolverConnections.value(i));
        }
        // Echo requests that reached the service (refusing anchors get none).
        QCOMPARE(service_->requests(QStringLiteral("/api/ip_echo/")).size(), expectedEchoes);
    }

    // The resolver list of the build settings.
    void resolverSetting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("two") << "127.0.0.53:53;127.0.0.54:5353" << QStringList({"127.0.0.53:53", "127.0.0.54:5353"});
        QTest::newRow("ipv6 and blanks") << " [::1]:53 ; " << QStringList({"::1:53"});
        QTest::newRow("unusable entries dropped")
            << "127.0.0.1;dns.localhost:53;127.0.0.1:0;127.0.0.1:70000;127.0.0.1:x;127.0.0.2:53"
            << QStringList({"127.0.0.2:53"});
        QTest::newRow("empty") << "" << QStringList();
    }

    void resolverSetting()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QStringList parsed;
        for (const WebServiceConfig::Resolver &resolver : WebServiceConfig::parseResolvers(text))
            parsed << resolver.first.toString() + QLatin1Char(':') + QString::number(resolver.second);
        QCOMPARE(parsed, expected);
    }

    // A second scan starts its network check at the first resolver again, and a scan asked
    // for while one runs changes nothing.
    void rescanStartsWithFirstResolver()
    {
        QObject owner;
        QList<ResolverStandIn *> standIns;
        useResolvers({false, false, true}, standIns, &owner);
        WebAnchorList list(anchorFile({"dead", "dead"}));
        QNetworkAccessManager access;
        WebServiceScanner scanner(&access, &list, nullptr);
        QSignalSpy changes(&scanner, &WebServiceScanner::statusChaged);
        scanner.startScanning();
        QCOMPARE(changes.count(), 1);
        scanner.startScanning(); // busy: nothing
        QCOMPARE(changes.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(int(scanner.status()), int(Status::CompletedScanStatus), 15000);
        QCOMPARE(standIns.at(2)->connections(), 1);

        scanner.startScanning();
        QTRY_COMPARE_WITH_TIMEOUT(int(scanner.status()), int(Status::CompletedScanStatus), 15000);
        QTRY_COMPARE(standIns.at(2)->connections(), 2);
        QVERIFY(list.atEnd());
    }

    // Aborted while a resolver check is under way and started again at once: the late events
    // of the aborted check must neither end nor redirect the new scan.
    void abortDuringNetworkCheckThenRestart()
    {
        QObject owner;
        QList<ResolverStandIn *> standIns;
        useResolvers({true}, standIns, &owner);
        // The first echo fails (a server error), every later one answers.
        service_->scriptOnce(QStringLiteral("/api/ip_echo/"), FakeWebResponse::json("{}", 503));
        WebAnchorList list(anchorFile({"ok", "ok2"}));
        QNetworkAccessManager access;
        WebServiceScanner scanner(&access, &list, nullptr);
        QList<int> seen;
        bool restarted = false;
        connect(&scanner, &WebServiceScanner::statusChaged, &owner, [&] {
            seen << scanner.status();
            if (scanner.status() == Status::DnsCheckScanStatus && !restarted) {
                restarted = true;
                QTimer::singleShot(0, &scanner, [&] {
                    scanner.abortScanning();
                    QCOMPARE(int(scanner.status()), int(Status::CompletedScanStatus));
                    scanner.startScanning();
                });
            }
        });
        scanner.startScanning();
        QTRY_VERIFY_WITH_TIMEOUT(restarted && seen.size() >= 5, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(int(scanner.status()), int(Status::CompletedScanStatus), 15000);
        QCOMPARE(seen, QList<int>({Status::FirstAnchorScanStatus, Status::DnsCheckScanStatus,
                                   Status::CompletedScanStatus, Status::FirstAnchorScanStatus,
                                   Status::CompletedScanStatus}));
        QCOMPARE(list.currentAnchor()->orderNumber(), 1);
        // The new scan ended because its echo answered, not on a late event of the old check.
        QCOMPARE(scanner.internetIp(), QStringLiteral("203.0.113.7"));
        // No echo ever went to the second anchor.
        QSignalSpy received(service_.get(), &VeltoTest::FakeWebService::requestReceived);
        QVERIFY(!received.wait(300));
        for (const VeltoTest::FakeWebRequest &request : service_->requests())
            QCOMPARE(request.localPort, httpPort_);
        QCOMPARE(scanner.status(), Status::CompletedScanStatus);
    }

    // Aborted while the first echo is on the wire, and started again by a receiver of the
    // abort's own statusChaged(): the old echo must be gone before that receiver runs, or
    // its cancellation would be taken for the new scan's first anchor failing.
    void abortDuringFirstAnchorRestartFromSignal()
    {
        QObject owner;
        QList<ResolverStandIn *> standIns;
        useResolvers({false}, standIns, &owner);
        // The first echo hangs, every later one answers.
        service_->scriptOnce(QStringLiteral("/api/ip_echo/"), FakeWebResponse::stalled("{", 0));
        WebAnchorList list(anchorFile({"ok", "ok2"}));
        QNetworkAccessManager access;
        WebServiceScanner scanner(&access, &list, nullptr);
        QList<int> seen;
        bool restarted = false;
        connect(&scanner, &WebServiceScanner::statusChaged, &owner, [&] {
            seen << scanner.status();
            if (scanner.status() == Status::CompletedScanStatus && !restarted) {
                restarted = true;
                scanner.startScanning();
            }
        });
        scanner.startScanning();
        QVERIFY(service_->waitForRequests(QStringLiteral("/api/ip_echo/"), 1));
        scanner.abortScanning();
        QTRY_COMPARE_WITH_TIMEOUT(int(scanner.status()), int(Status::CompletedScanStatus), 15000);
        QCOMPARE(seen, QList<int>({Status::FirstAnchorScanStatus, Status::CompletedScanStatus,
                                   Status::FirstAnchorScanStatus, Status::CompletedScanStatus}));
        QCOMPARE(scanner.internetIp(), QStringLiteral("203.0.113.7"));
        QCOMPARE(list.currentAnchor()->orderNumber(), 1);
        QCOMPARE(service_->requests(QStringLiteral("/api/ip_echo/")).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestWebServiceScanner)

#include "tst_webservicescanner.moc"
