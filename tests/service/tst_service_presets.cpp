// Every directive list the client's configuration model can produce is taken by the
// service, and written for OpenVPN directive for directive.

#include "directivevalidator.h"

#include "settings/veltoopenvpnconfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using QVelto::VeltoOpenVpnConfig;
using VeltoService::DirectiveValidator;
using VeltoService::ValidatedConfig;

// Turns client configurations into directive lists, has DirectiveValidator check each one, and
// compares the file text it produces with the list, line by line. The rows cover the presets with
// auto-reconnect on and off, the combinations of driver, protocol and a third flag, and the SSH
// and murk transports. Each list names the CA file that initTestCase() creates.
class TestServicePresets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void acceptsEveryClientList_data();
    void acceptsEveryClientList();

private:
    QTemporaryDir dir_;
    QString ca_;
};

void TestServicePresets::initTestCase()
{
    QVERIFY(dir_.isValid());
    ca_ = dir_.filePath(QStringLiteral("ca.crt"));
    QFile f(ca_);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("ca\n");
}

void TestServicePresets::acceptsEveryClientList_data()
{
    QTest::addColumn<QVariantList>("list");

    // Takes the configuration by value, so the setters leave the caller's object alone and one
    // object can serve several rows.
    const auto fill = [this](VeltoOpenVpnConfig c, bool autoReconnect) {
        c.setManagementPort(40123);
        c.setCaFilePath(ca_);
        c.setAutoReconnectEnabled(autoReconnect);
        c.setRemoteHost(QStringLiteral("198.51.100.4"));
        if (c.transport() != VeltoOpenVpnConfig::NoTransport) {
            c.setNetGateWayHosts({QStringLiteral("198.51.100.4"), QStringLiteral("198.51.100.5")});
            c.setTransportLocalPort(7555);
        }
        c.setOnlyTunnelIp(QStringLiteral("10.0.0.1"));
        return c.toVariantList();
    };
    // Counts through the enum, so a preset is covered only if its value lies between these two.
    for (int preset = VeltoOpenVpnConfig::Https443TcpConfig; preset <= VeltoOpenVpnConfig::Http8080TcpConfig; ++preset) {
        const VeltoOpenVpnConfig c(static_cast<VeltoOpenVpnConfig::CommonConfigurationType>(preset));
        QTest::addRow("preset %d", preset) << fill(c, true);
        QTest::addRow("preset %d no auto-reconnect", preset) << fill(c, false);
    }
    // Two values for each of the three choices give eight rows.
    for (int driver = 0; driver < 2; ++driver) {
        for (int proto = 0; proto < 2; ++proto) {
            for (int strong = 0; strong < 2; ++strong) {
                QTest::addRow("custom %d %d %d", driver, proto, strong)
                    << fill(VeltoOpenVpnConfig(static_cast<VeltoOpenVpnConfig::DriverType>(driver),
                                               static_cast<VeltoOpenVpnConfig::Protocol>(proto), strong == 1),
                            true);
            }
        }
    }
    QTest::newRow("ssh transport") << fill(VeltoOpenVpnConfig(VeltoOpenVpnConfig::SshTransport), true);
    VeltoOpenVpnConfig murk(VeltoOpenVpnConfig::MurkTransport);
    QTest::newRow("murk over udp") << fill(murk, true);
    murk.setMurkViaTcp(true);
    QTest::newRow("murk over tcp") << fill(murk, true);
}

void TestServicePresets::acceptsEveryClientList()
{
    QFETCH(QVariantList, list);
    DirectiveValidator v;
    ValidatedConfig out;
    QVERIFY2(v.validate(list, &out), qPrintable(v.errorString()));

    const QList<QByteArray> lines = out.fileText.split('\n');
    // The text ends with a line feed, so the split leaves one empty element at the end.
    QCOMPARE(lines.last(), QByteArray());
    QCOMPARE(lines.first(), "remote " + list.first().toMap().value("remotes").toList().first().toString().toUtf8());
    int written = 1;
    for (int i = 1; i < list.size(); ++i) {
        const QVariantMap m = list.at(i).toMap();
        const QString name = m.firstKey();
        if (out.dropped.contains(name))
            continue;
        const QString arg = m.first().toString();
        // A directive without an argument is written as its bare name, with no trailing space.
        QCOMPARE(lines.at(written++), (arg.isEmpty() ? name : name + ' ' + arg).toUtf8());
    }
    // The comparison must have used up all lines but the empty last one, so an extra line in the
    // file fails here.
    QCOMPARE(written, lines.size() - 1);
    QVERIFY(!out.fileText.contains("keysize"));
    QVERIFY(!out.fileText.contains("block-outside-dns"));
}

QTEST_GUILESS_MAIN(TestServicePresets)
#include "tst_service_presets.moc"
