// The service program as the client meets it: line framing on the command port, one answer
// per command, refused lists that start nothing, and a second start that replaces the first
// OpenVPN. OpenVPN is stood in for by a script that records what it was given.

#include "servicerunner.h"

#include "support/common/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

// Builds a list the service accepts. It includes block-outside-dns and keysize on purpose:
// startWritesPrivateConfig() expects both to be missing from the written file. The quotes around
// the CA path are part of the value.
QJsonArray directiveList(const QString &ca, const QString &remote = QStringLiteral("1.2.3.4 443 tcp"))
{
    QJsonArray list;
    list.append(QJsonObject{{"remotes", QJsonArray{remote}}});
    const QList<QPair<QString, QString>> pairs{{"dev", "tun"}, {"client", ""}, {"auth-user-pass", ""},
                                               {"block-outside-dns", ""}, {"keysize", "256"},
                                               {"management", "127.0.0.1 7505"}, {"management-hold", ""},
                                               {"ca", "\"" + ca + "\""}};
    for (const auto &p : pairs)
        list.append(QJsonObject{{p.first, p.second}});
    return list;
}

QByteArray startCommand(const QJsonArray &config)
{
    return QJsonDocument(QJsonObject{{"command", "start"}, {"config", config}, {"tapkivo", true}})
        .toJson(QJsonDocument::Compact);
}

const QByteArray killSwitchOn =
    R"({"app_path":"/opt/kivo/kivo","command":"setup_kill_switch","run_kill_switch":true,"stop_ipv6_leaks":true})";

// An empty answer, as after a timeout, parses to an empty object and so counts as not ok.
bool isOk(const QByteArray &answer)
{
    return QJsonDocument::fromJson(answer).object().value("ok").toBool();
}

bool isError(const QByteArray &answer)
{
    const QJsonObject o = QJsonDocument::fromJson(answer).object();
    // Comparing with an explicit false matters: a missing "ok" is undefined and does not match,
    // whereas toBool() would turn it into false. A timeout therefore never passes for a refusal.
    return o.value("ok") == QJsonValue(false) && !o.value("error").toString().isEmpty();
}

} // namespace

// QtTest runs init() and cleanup() around each test function and each data row, so every case gets
// a fresh service process and an emptied folder, and no test depends on another's state.
class TestServiceDaemon : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void answersEachLineOnce();
    void refusesBadCommands_data();
    void refusesBadCommands();
    void dropsOverlongLine();
    void refusedStartRunsNothing();
    void startWritesPrivateConfig();
    void secondStartReplacesFirst();
    void terminationStopsOpenVpn();

private:
    QString home_;
    QString stateDir_;
    QString recordDir_;
    QString ca_;
    QString pidFile_;
    // Owned by the fixture: created in init(), deleted and reset in cleanup().
    ServiceRunner *service_ = nullptr;
};

void TestServiceDaemon::init()
{
    // The folder is named after the test function. Data rows of one function share that name, and
    // an earlier run may have left files, hence the removal before it is created again.
    home_ = VeltoTest::testHome() + QStringLiteral("/") + QTest::currentTestFunction();
    QDir(home_).removeRecursively();
    QVERIFY(QDir().mkpath(home_));
    stateDir_ = home_ + QStringLiteral("/state");
    recordDir_ = home_ + QStringLiteral("/record");
    ca_ = home_ + QStringLiteral("/ca.crt");
    pidFile_ = home_ + QStringLiteral("/veltovpnserv.pid");
    QFile ca(ca_);
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.write("test\n");
    ca.close();
    const QString fake = writeFakeOpenVpn(home_, recordDir_);
    service_ = new ServiceRunner;
    // The state folder is only named here, not created, so its permissions in
    // startWritesPrivateConfig() are the service's own doing.
    QVERIFY2(service_->start({"--state-dir", stateDir_, "--openvpn", fake, "--nft", "/nonexistent/nft",
                              "--pid-file", pidFile_}),
             qPrintable(service_->output()));
}

void TestServiceDaemon::cleanup()
{
    // The service goes first, through the destructor's stop(), so that it can launch nothing more
    // after the pids are read below. A fake left behind would otherwise sleep on for up to ten
    // minutes.
    delete service_;
    service_ = nullptr;
    for (qint64 pid : recordedPids(recordDir_))
        ::kill(pid_t(pid), SIGKILL);
}

void TestServiceDaemon::answersEachLineOnce()
{
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", service_->port());
    QVERIFY(socket.waitForConnected(5000));

    // Two commands in one write, then one split across writes, then an empty line that
    // is no command: exactly three answers, in order, and nothing else.
    socket.write(killSwitchOn + "\n" + "{\"command\":\"nonsense\"}\n");
    socket.flush();
    QVERIFY(isOk(readAnswerLine(socket)));
    QVERIFY(isError(readAnswerLine(socket)));

    // The first 20 bytes end inside the path, at {"app_path":"/opt/ki, so the service has to keep
    // an unfinished line until the rest comes. Waiting for the write pushes this part out by
    // itself.
    socket.write(killSwitchOn.left(20));
    QVERIFY(socket.waitForBytesWritten(5000));
    // This completes the command with a CR LF ending, which must be accepted like a bare LF; the
    // second LF forms the empty line.
    socket.write(killSwitchOn.mid(20) + "\r\n\n");
    QVERIFY(isOk(readAnswerLine(socket)));

    // A marker command proves that nothing was answered in between.
    socket.write("{}\n");
    const QByteArray last = readAnswerLine(socket);
    QVERIFY2(isError(last), last.constData());
    QCOMPARE(socket.bytesAvailable(), qint64(0));
}

void TestServiceDaemon::refusesBadCommands_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("not JSON") << QByteArray("start please");
    QTest::newRow("JSON array") << QByteArray("[1,2]");
    QTest::newRow("no command") << QByteArray("{\"config\":[]}");
    QTest::newRow("unknown command") << QByteArray("{\"command\":\"stop\"}");
    QTest::newRow("kill switch without values") << QByteArray("{\"command\":\"setup_kill_switch\"}");
    // The text "true" must not be converted to a boolean.
    QTest::newRow("kill switch value as text")
        << QByteArray(R"({"command":"setup_kill_switch","run_kill_switch":"true","stop_ipv6_leaks":false})");
    QTest::newRow("start without config") << QByteArray("{\"command\":\"start\"}");
    QTest::newRow("start with config object") << QByteArray("{\"command\":\"start\",\"config\":{}}");
}

void TestServiceDaemon::refusesBadCommands()
{
    QFETCH(QByteArray, line);
    QVERIFY(isError(service_->command(line)));
}

void TestServiceDaemon::dropsOverlongLine()
{
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", service_->port());
    QVERIFY(socket.waitForConnected(5000));
    // 65636 bytes without a line end: the service must close the connection without an answer
    // rather than go on buffering.
    socket.write(QByteArray(64 * 1024 + 100, 'x'));
    QVERIFY(socket.waitForDisconnected(10000));
    QCOMPARE(socket.readAll(), QByteArray());
    // The service itself carries on.
    QVERIFY(isOk(service_->command(killSwitchOn)));
}

void TestServiceDaemon::refusedStartRunsNothing()
{
    QJsonArray withUp = directiveList(ca_);
    // The list is otherwise the one accepted below, so the added "up" is the only reason for
    // refusal.
    withUp.append(QJsonObject{{"up", "/bin/sh -c id"}});
    const QByteArray answer = service_->command(startCommand(withUp));
    QVERIFY2(isError(answer), answer.constData());
    QVERIFY(!QFile::exists(stateDir_ + "/openvpn.conf"));
    // A valid start afterwards proves the fake would have recorded a launch.
    QVERIFY(isOk(service_->command(startCommand(directiveList(ca_)))));
    QTRY_COMPARE(recordedPids(recordDir_).size(), 1);
}

void TestServiceDaemon::startWritesPrivateConfig()
{
    const QByteArray answer = service_->command(startCommand(directiveList(ca_)));
    QVERIFY2(isOk(answer), answer.constData());
    QTRY_COMPARE(recordedPids(recordDir_).size(), 1);
    const qint64 pid = recordedPids(recordDir_).first();

    // The expected text shows the mapping: "remotes" becomes one remote line, an empty value
    // leaves the bare name without a trailing blank, and order is kept.
    const QByteArray expected = "remote 1.2.3.4 443 tcp\ndev tun\nclient\nauth-user-pass\n"
                                "management 127.0.0.1 7505\nmanagement-hold\nca \""
        + ca_.toUtf8() + "\"\n";
    QFile written(stateDir_ + "/openvpn.conf");
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), expected);
    QTRY_VERIFY(QFile::exists(recordDir_ + "/config." + QString::number(pid)));
    // This copy was made by the fake from the path it was given, so it proves what OpenVPN would
    // have read at launch, not just what lies in the state folder now.
    QFile seen(recordDir_ + "/config." + QString::number(pid));
    QVERIFY(seen.open(QIODevice::ReadOnly));
    QCOMPARE(seen.readAll(), expected);

    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(stateDir_).constData(), &st), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the mode
    // must be exactly 0700.
    QCOMPARE(int(st.st_mode & 07777), 0700);
    QCOMPARE(::stat(QFile::encodeName(stateDir_ + "/openvpn.conf").constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0600);
}

void TestServiceDaemon::secondStartReplacesFirst()
{
    QVERIFY(isOk(service_->command(startCommand(directiveList(ca_)))));
    QTRY_COMPARE(recordedPids(recordDir_).size(), 1);
    const qint64 first = recordedPids(recordDir_).at(0);
    QVERIFY(processAlive(first));

    QVERIFY(isOk(service_->command(startCommand(directiveList(ca_, "5.6.7.8 1194 udp")))));
    QTRY_COMPARE(recordedPids(recordDir_).size(), 2);
    const qint64 second = recordedPids(recordDir_).at(1);
    QVERIFY(first != second);
    // The old process may need a moment to end, so this polls, while the new one must already be
    // alive.
    QTRY_VERIFY(!processAlive(first));
    QVERIFY(processAlive(second));
    QFile written(stateDir_ + "/openvpn.conf");
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll().startsWith("remote 5.6.7.8 1194 udp\n"));
}

void TestServiceDaemon::terminationStopsOpenVpn()
{
    QTRY_VERIFY(QFile::exists(pidFile_));
    QFile pidFile(pidFile_);
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    // Compared while the service runs, because QProcess reports pid 0 once it has ended. No prefix
    // is used, so the process started is the service itself.
    QCOMPARE(pidFile.readAll().trimmed().toLongLong(), service_->process().processId());
    pidFile.close();

    QVERIFY(isOk(service_->command(startCommand(directiveList(ca_)))));
    QTRY_COMPARE(recordedPids(recordDir_).size(), 1);
    const qint64 openVpn = recordedPids(recordDir_).first();

    // stop() is avoided here because it falls back to kill() and would hide a service that ignores
    // SIGTERM. Dying from the signal itself would give CrashExit, so the checks below demand a
    // handled, orderly exit with code 0.
    service_->process().terminate();
    QVERIFY(service_->process().waitForFinished(15000));
    QCOMPARE(service_->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service_->process().exitCode(), 0);
    QTRY_VERIFY(!processAlive(openVpn));
    QVERIFY(!QFile::exists(pidFile_));
}

QTEST_GUILESS_MAIN(TestServiceDaemon)
#include "tst_service_daemon.moc"
