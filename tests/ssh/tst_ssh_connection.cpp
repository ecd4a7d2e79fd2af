/*
 * Drives an SSH client connection and its tunnels against a running sshd and an echo server on the
 * loopback address, and judges the outcome by signals, states and error texts. One server pair is
 * started before the first test and shared; a test that kills its server or changes its host key
 * starts one of its own, so the shared pair stays usable. A test takes working parameters, alters
 * the field it is about, attaches signal spies, connects, and then lets the event loop run until a
 * signal arrives.
 */
#include "support/common/testsupport.h"
#include "support/sshd/echoserver.h"
#include "support/sshd/sshdserver.h"

#include <qssh/sshconnection.h>
#include <qssh/sshdirecttcpiptunnel.h>

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace QSsh;

namespace {

// Maps the six read and write bits to Qt flags: 0640 gives ReadOwner, WriteOwner and ReadGroup.
// Execute bits are dropped, so a row in keyFileModes_data() with one of them would fail the mode
// comparison in keyFileModes().
QFile::Permissions permissionsFromMode(int mode)
{
    QFile::Permissions p;
    if (mode & 0400) p |= QFile::ReadOwner;
    if (mode & 0200) p |= QFile::WriteOwner;
    if (mode & 0040) p |= QFile::ReadGroup;
    if (mode & 0020) p |= QFile::WriteGroup;
    if (mode & 0004) p |= QFile::ReadOther;
    if (mode & 0002) p |= QFile::WriteOther;
    return p;
}

// Asks stat() and not Qt, so the result does not depend on Qt's own mapping of permissions. The
// mask keeps the nine permission bits. If stat() fails, as for a missing path, the result is -1,
// which equals no mode and so fails the caller's comparison.
int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

class TestSshConnection : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase() before the first test and cleanupTestCase() after the last. A
    // slot ending in _data() fills the rows for the test of the same name, which then runs once
    // per row.
    void initTestCase();
    void cleanupTestCase();

    void logsInAndRelaysThroughChannel();
    void logsInByHostName();
    void failsWithClearError_data();
    void failsWithClearError();
    void keyFileModes_data();
    void keyFileModes();
    void changedHostKeyIsRefused();
    void channelToClosedRemotePortFails();
    void serverKilledEndsConnectionAndChannels();
    void disconnectIsReportedLater();

private:
    SshConnectionParameters parameters() const;

    VeltoTest::SshdServer m_sshd;
    VeltoTest::EchoServer m_echo;
    // Shared by the tests and deleted with its contents when the test object goes. Files stay from
    // one row to the next, so each needs a name of its own or has to be removed first.
    QTemporaryDir m_scratch;
};

// If a check fails here, Qt Test runs none of the test functions, so none of them meets a server
// that did not start.
void TestSshConnection::initTestCase()
{
    VELTO_REQUIRE_ROOT();
    VELTO_REQUIRE_PROGRAM("/usr/sbin/sshd");
    QVERIFY2(m_sshd.start(), qPrintable(m_sshd.errorString()));
    QVERIFY(m_echo.start());
}

void TestSshConnection::cleanupTestCase()
{
    m_sshd.stop();
    m_echo.stop();
}

// Builds parameters that can log in to the shared server. Port, user and key path are read from
// m_sshd on each call, so it is meant for use after initTestCase(). The known-hosts file is left
// at its default, which is the one logsInAndRelaysThroughChannel() inspects.
SshConnectionParameters TestSshConnection::parameters() const
{
    SshConnectionParameters p;
    p.host = QStringLiteral("127.0.0.1");
    p.port = m_sshd.port();
    p.userName = m_sshd.userName();
    p.privateKeyFile = m_sshd.userKeyPath();
    // In seconds: the "silent" row sets 1 here and expects "within 1 seconds" in the error text.
    p.timeout = 10;
    return p;
}

void TestSshConnection::logsInAndRelaysThroughChannel()
{
    SshConnection connection(parameters());
    // Spies go on before connectToHost(), so that a signal sent from inside the call would be
    // counted and caught by the check for 0.
    QSignalSpy connected(&connection, &SshConnection::connected);
    QSignalSpy failed(&connection, &SshConnection::error);
    connection.connectToHost();
    QCOMPARE(connected.count(), 0); // never from inside the call
    // Runs the event loop for up to 10000 ms. wait() needs a new emission; one that came before it
    // would not end the wait.
    QVERIFY(connected.wait(10000));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(connection.state(), SshConnection::Connected);

    // First contact stored the host key, readable by the owner only.
    const QString knownHosts = SshConnectionParameters::defaultKnownHostsFile();
    QVERIFY(knownHosts.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)));
    QVERIFY(QFile::exists(knownHosts));
    QCOMPARE(modeOf(knownHosts), 0600);
    // A directory needs the owner's execute bit to be entered, hence 0700 and not 0600.
    QCOMPARE(modeOf(QFileInfo(knownHosts).absolutePath()), 0700);

    auto channel = connection.createTunnel(m_echo.port());
    QSignalSpy initialized(channel.data(), &SshDirectTcpIpTunnel::initialized);
    channel->initialize();
    QCOMPARE(initialized.count(), 0);
    QVERIFY(initialized.wait(10000));
    QVERIFY(channel->isOpen());

    // 18 characters times 1000 make 18000 bytes, enough that the echo may well arrive in several
    // pieces.
    const QByteArray payload = QByteArray("hello through ssh\n").repeated(1000);
    channel->write(payload);
    QByteArray echoed;
    // The condition is evaluated again in each round, so every round appends what has arrived
    // since the last. Using >= lets surplus bytes end the wait too, and the exact comparison below
    // then catches them.
    QTRY_VERIFY_WITH_TIMEOUT((echoed += channel->readAll()).size() >= payload.size(), 10000);
    QCOMPARE(echoed, payload);
    QTRY_COMPARE(channel->bytesToWrite(), qint64(0));
}

void TestSshConnection::logsInByHostName()
{
    // The name is looked up in the background (here from the hosts file, no DNS traffic).
    SshConnectionParameters p = parameters();
    p.host = QStringLiteral("localhost");
    // A separate file makes this a first contact, whatever the other tests have stored in the
    // default one.
    p.knownHostsFile = m_scratch.filePath(QStringLiteral("byname/known_hosts"));
    SshConnection connection(p);
    QSignalSpy connected(&connection, &SshConnection::connected);
    QSignalSpy failed(&connection, &SshConnection::error);
    connection.connectToHost();
    QVERIFY2(connected.wait(10000), qPrintable(connection.errorString()));
    QCOMPARE(failed.count(), 0);
}

// Each row gives the thing to spoil, the expected error and a piece of its text. The kinds must
// match the branches in failsWithClearError(): an unknown one would leave the parameters valid,
// and the wait for an error would time out. Error codes travel as int, so the column needs no meta
// type of its own.
void TestSshConnection::failsWithClearError_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("text");
    QTest::newRow("closed port") << "closedport" << int(SshSocketError) << "Could not connect";
    QTest::newRow("no host") << "nohost" << int(SshSocketError) << "No SSH server address";
    QTest::newRow("key the server refuses") << "refusedkey" << int(SshAuthenticationError) << "refused the key";
    QTest::newRow("missing key file") << "nokey" << int(SshKeyFileError) << "does not exist";
    QTest::newRow("key file not a key") << "garbagekey" << int(SshKeyFileError) << "no usable";
    QTest::newRow("server that never answers") << "silent" << int(SshTimeoutError) << "within 1 seconds";
}

void TestSshConnection::failsWithClearError()
{
    QFETCH(QString, kind);
    QFETCH(int, expected);
    QFETCH(QString, text);

    SshConnectionParameters p = parameters();
    // Declared outside the branches so that it goes on listening while the connection is tried; in
    // the other rows it stays idle.
    QTcpServer silent;
    if (kind == QLatin1String("closedport")) {
        p.port = VeltoTest::freeLoopbackPort();
    } else if (kind == QLatin1String("nohost")) {
        p.host.clear();
    } else if (kind == QLatin1String("refusedkey")) {
        p.privateKeyFile = m_sshd.makeUnauthorisedKey(QStringLiteral("stranger"));
        QVERIFY(!p.privateKeyFile.isEmpty());
    } else if (kind == QLatin1String("nokey")) {
        p.privateKeyFile = m_scratch.filePath(QStringLiteral("absent"));
    } else if (kind == QLatin1String("garbagekey")) {
        QFile f(m_scratch.filePath(QStringLiteral("garbage")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a key\n");
        f.close();
        // Owner-only access gets the file past the mode check that keyFileModes() covers, so its
        // content is what must be refused.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        p.privateKeyFile = f.fileName();
    } else if (kind == QLatin1String("silent")) {
        // Accepts the TCP connection and never says a word.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        // Listening on port 0 lets the system pick a free port, so the real number has to be read
        // back.
        p.port = silent.serverPort();
        // Short enough for the timeout to strike well within the 15000 ms wait below.
        p.timeout = 1;
    }

    SshConnection connection(p);
    QSignalSpy connected(&connection, &SshConnection::connected);
    QSignalSpy failed(&connection, &SshConnection::error);
    connection.connectToHost();
    // Holds even for errors that need no network, such as an empty host: they too must be reported
    // from the event loop and not from inside the call.
    QCOMPARE(failed.count(), 0);
    QVERIFY(failed.wait(15000));
    QCOMPARE(failed.count(), 1);
    // A spy keeps each emission as a list of QVariant, so this is the first argument of the first
    // emission. It must agree with errorState().
    QCOMPARE(int(failed.first().first().value<SshError>()), expected);
    QCOMPARE(int(connection.errorState()), expected);
    QVERIFY2(connection.errorString().contains(text), qPrintable(connection.errorString()));
    QCOMPARE(connected.count(), 0);
    QCOMPARE(connection.state(), SshConnection::Unconnected);
}

// Accepted are modes that give nothing to group or others; 0400 shows that the owner need not have
// write access. The refused rows add 0040, 0004, both of these, or 0020.
void TestSshConnection::keyFileModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("0600") << 0600 << true;
    QTest::newRow("0400") << 0400 << true;
    QTest::newRow("0640 group may read") << 0640 << false;
    QTest::newRow("0604 others may read") << 0604 << false;
    QTest::newRow("0644") << 0644 << false;
    QTest::newRow("0620 group may write") << 0620 << false;
}

void TestSshConnection::keyFileModes()
{
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    // Base 8 in arg() puts the octal digits into the name, so 0600 gives "key-600" and each row
    // has its own file.
    const QString key = m_scratch.filePath(QStringLiteral("key-%1").arg(mode, 0, 8));
    // QFile::copy() does not overwrite, so a file already there would make it fail.
    QFile::remove(key);
    QVERIFY(QFile::copy(m_sshd.userKeyPath(), key));
    QVERIFY(QFile::setPermissions(key, permissionsFromMode(mode)));
    // Makes sure the mode really reached the file system; otherwise the row would test some other
    // mode than it names.
    QCOMPARE(modeOf(key), mode);

    SshConnectionParameters p = parameters();
    p.privateKeyFile = key;
    SshConnection connection(p);
    QSignalSpy connected(&connection, &SshConnection::connected);
    QSignalSpy failed(&connection, &SshConnection::error);
    connection.connectToHost();
    // Waits for either signal, so that a wrong outcome fails in the branches below at once and not
    // after the full timeout.
    QTRY_VERIFY_WITH_TIMEOUT(connected.count() + failed.count() > 0, 10000);
    if (accepted) {
        QCOMPARE(connected.count(), 1);
    } else {
        QCOMPARE(failed.count(), 1);
        QCOMPARE(connection.errorState(), SshKeyFileError);
        QVERIFY2(connection.errorString().contains(QStringLiteral("group or others")),
                 qPrintable(connection.errorString()));
    }
}

void TestSshConnection::changedHostKeyIsRefused()
{
    // A server of its own: its key changes between two runs on the same port.
    VeltoTest::SshdServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    SshConnectionParameters p;
    p.host = QStringLiteral("127.0.0.1");
    p.port = server.port();
    p.userName = server.userName();
    p.privateKeyFile = server.userKeyPath();
    // A file of its own, so that the stored bytes can be compared before and after without entries
    // from other tests.
    p.knownHostsFile = m_scratch.filePath(QStringLiteral("changing/known_hosts"));

    {
        // Each block destroys its connection at the closing brace, so neither object is alive when
        // the server is stopped.
        SshConnection first(p);
        QSignalSpy connected(&first, &SshConnection::connected);
        first.connectToHost();
        QVERIFY(connected.wait(10000));
    }
    {
        // Same key again: still trusted.
        SshConnection again(p);
        QSignalSpy connected(&again, &SshConnection::connected);
        again.connectToHost();
        QVERIFY(connected.wait(10000));
    }
    // Snapshot of the stored key, taken by a lambda that is called on the spot. A file that cannot
    // be opened gives an empty array, which the next check turns into a failure.
    const QByteArray trusted = [&] {
        QFile f(p.knownHostsFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QVERIFY(!trusted.isEmpty());

    server.stop();
    QVERIFY(server.regenerateHostKey());
    // The old port is asked for again because p still points to it: to the client this is the same
    // server with another key.
    QVERIFY2(server.start(p.port), qPrintable(server.errorString()));

    SshConnection second(p);
    QSignalSpy connected(&second, &SshConnection::connected);
    QSignalSpy failed(&second, &SshConnection::error);
    // The refusal and its reason reach the log.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^SSH: .*has changed since it was first trusted")));
    // The warning has to be announced before this call. Qt Test also fails the test if an
    // announced message never comes, so the log entry is itself being checked.
    second.connectToHost();
    QVERIFY(failed.wait(10000));
    QCOMPARE(connected.count(), 0);
    QCOMPARE(second.errorState(), SshHostKeyError);
    QVERIFY2(second.errorString().contains(QStringLiteral("has changed")), qPrintable(second.errorString()));
    // The stored key is not replaced by the new one.
    QFile f(p.knownHostsFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), trusted);
}

void TestSshConnection::channelToClosedRemotePortFails()
{
    SshConnection connection(parameters());
    QSignalSpy connected(&connection, &SshConnection::connected);
    // No wait follows: both channels below are created and initialized while the login is still
    // under way.
    connection.connectToHost();
    auto closed = connection.createTunnel(VeltoTest::freeLoopbackPort());
    auto open = connection.createTunnel(m_echo.port());
    QSignalSpy closedError(closed.data(), &SshDirectTcpIpTunnel::error);
    QSignalSpy openReady(open.data(), &SshDirectTcpIpTunnel::initialized);
    // Asked before the login finished: they open once it has.
    closed->initialize();
    open->initialize();
    QVERIFY(closedError.wait(10000));
    QVERIFY(!closed->isOpen());
    // The signal may already have come while the wait above was running for the other channel, so
    // the count is polled; a fresh wait() could miss it.
    QTRY_COMPARE_WITH_TIMEOUT(openReady.count(), 1, 10000);
    // One failed channel leaves the connection and the other channels working.
    QCOMPARE(connection.state(), SshConnection::Connected);
    open->write("still here");
    // "still here" is 10 bytes; the type is spelled out because QCOMPARE wants both sides to have
    // the same one.
    QTRY_COMPARE_WITH_TIMEOUT(open->bytesAvailable(), qint64(10), 10000);
    QCOMPARE(open->readAll(), QByteArray("still here"));
}

void TestSshConnection::serverKilledEndsConnectionAndChannels()
{
    VeltoTest::SshdServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    SshConnectionParameters p;
    p.host = QStringLiteral("127.0.0.1");
    p.port = server.port();
    p.userName = server.userName();
    p.privateKeyFile = server.userKeyPath();
    p.knownHostsFile = m_scratch.filePath(QStringLiteral("killed/known_hosts"));

    SshConnection connection(p);
    QSignalSpy connected(&connection, &SshConnection::connected);
    QSignalSpy failed(&connection, &SshConnection::error);
    connection.connectToHost();
    QVERIFY(connected.wait(10000));
    // The echo server is the shared one and outlives the kill, so the channel ends because its
    // connection does and not because its target went away.
    auto channel = connection.createTunnel(m_echo.port());
    QSignalSpy ready(channel.data(), &SshDirectTcpIpTunnel::initialized);
    QSignalSpy channelError(channel.data(), &SshDirectTcpIpTunnel::error);
    channel->initialize();
    QVERIFY(ready.wait(10000));

    server.kill();
    QVERIFY(failed.wait(10000));
    QCOMPARE(connection.errorState(), SshClosedByServerError);
    // Polled, as the channel's error may come before or after that of the connection.
    QTRY_COMPARE_WITH_TIMEOUT(channelError.count(), 1, 5000);
    QCOMPARE(connection.state(), SshConnection::Unconnected);
}

void TestSshConnection::disconnectIsReportedLater()
{
    SshConnection connection(parameters());
    QSignalSpy connected(&connection, &SshConnection::connected);
    QSignalSpy disconnected(&connection, &SshConnection::disconnected);
    connection.connectToHost();
    QVERIFY(connected.wait(10000));
    connection.disconnectFromHost();
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(disconnected.wait(5000));
    QCOMPARE(connection.state(), SshConnection::Unconnected);
    // Nothing more to end.
    connection.disconnectFromHost();
    // Runs the event loop for 50 ms, so that a second disconnected() would have time to arrive and
    // be counted.
    QTest::qWait(50);
    QCOMPARE(disconnected.count(), 1);
}

QTEST_GUILESS_MAIN(TestSshConnection)
#include "tst_ssh_connection.moc"
