// The management dialogue against a scripted OpenVPN peer on loopback: the state table,
// the exit reasons, the credentials and their quoting, and who may connect.

#include "engine/veltoopenvpnmi.h"
#include "mipeer.h"

#include "support/common/testsupport.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using QVelto::VeltoOpenVpnMi;

// Lets both enums be column types of the data tables and be fetched with QFETCH.
Q_DECLARE_METATYPE(VeltoOpenVpnMi::OpenVpnState)
Q_DECLARE_METATYPE(VeltoOpenVpnMi::OpenVpnExitReason)

class TestOpenVpnMiProtocol : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void holdAndRelease();
    void stateNotifications_data();
    void stateNotifications();
    void fatalThenClose_data();
    void fatalThenClose();
    void notificationSplitAcrossReads();
    void credentialsQuoted_data();
    void credentialsQuoted();
    void credentialWithLineBreakRefused();
    void authTokenMaskedAndUnanswered();
    void terminateOnlyWhenConnected();
    void secondConnectionTurnedAway();
    void connectionTurnedAwayWhenNotExpected();
    void connectionTurnedAwayFromOtherUser();
    void overlongLineDropsPeer();
    void exitReasonNames();

private:
    // Connects a peer and waits until the interface has taken it.
    void connectPeer();
    void send(const QByteArray &lines);

    // Captures log messages for the duration of a test; several tests use a message as the sign
    // that the interface has handled something.
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<VeltoOpenVpnMi> mi_;
    std::unique_ptr<QTcpSocket> peer_;
};

// Gives each test a new interface with one accepted peer that has not reported anything, so the
// state starts as NotConnectedState.
void TestOpenVpnMiProtocol::init()
{
    log_ = std::make_unique<LogCapture>();
    // A connection message left from an earlier test would satisfy connectPeer() before the new
    // peer is accepted.
    LogCapture::clear();
    mi_ = std::make_unique<VeltoOpenVpnMi>();
    QVERIFY(mi_->managementPort() != 0);
    // Has to come before the connection: a peer that arrives while no start is expected is turned
    // away.
    mi_->setOpenVpnExpected(true);
    connectPeer();
}

// The peer goes first, while the interface still exists, and the log capture last, so messages
// written during the teardown are still captured.
void TestOpenVpnMiProtocol::cleanup()
{
    peer_.reset();
    mi_.reset();
    log_.reset();
}

void TestOpenVpnMiProtocol::connectPeer()
{
    peer_ = std::make_unique<QTcpSocket>();
    peer_->connectToHost(QStringLiteral("127.0.0.1"), mi_->managementPort());
    QVERIFY(peer_->waitForConnected(5000));
    // waitForConnected() returns once the system has completed the TCP connection, which can be
    // before the interface accepts it. The interface runs in this thread and gets its turn only
    // while the event loop spins here.
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::contains("New valid connection from OpenVPN to mi."), 5000);
}

void TestOpenVpnMiProtocol::send(const QByteArray &lines)
{
    peer_->write(lines);
    peer_->flush();
}

// Follows the start of a dialogue: the hold is answered with "state on", and "hold release" goes
// out only on request. Unwanted writes show up through the order of lines: had the first
// releaseOpenVpn() written something, "state on" would not be the first line read.
void TestOpenVpnMiProtocol::holdAndRelease()
{
    QSignalSpy changed(mi_.get(), &VeltoOpenVpnMi::stateChanged);
    // Nothing is written outside the hold.
    mi_->releaseOpenVpn();
    send(">HOLD:Waiting for hold release:0\r\n");
    QVERIFY(changed.wait());
    QCOMPARE(mi_->state(), VeltoOpenVpnMi::HoldState);
    QCOMPARE(readPeerLine(*peer_), QByteArray("state on"));
    mi_->releaseOpenVpn();
    // Releasing does not itself leave HoldState; only a state notification does. So each of the
    // two calls writes its own line.
    mi_->releaseOpenVpn();
    QCOMPARE(readPeerLine(*peer_), QByteArray("hold release"));
    QCOMPARE(readPeerLine(*peer_), QByteArray("hold release"));

    send(">STATE:1700000000,WAIT,,,,,,\n");
    QVERIFY(changed.wait());
    // The hold ended with WAIT, so this writes nothing and the next line the peer reads is the
    // termination signal.
    mi_->releaseOpenVpn();
    mi_->sendTerminateSignalToOpenVpn();
    QCOMPARE(readPeerLine(*peer_), QByteArray("signal SIGTERM"));
}

// Each row feeds whole lines to a fresh interface and gives the state, reason and tunnel address
// after the last one, with the number of stateChanged signals along the way.
void TestOpenVpnMiProtocol::stateNotifications_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<VeltoOpenVpnMi::OpenVpnState>("state");
    QTest::addColumn<VeltoOpenVpnMi::OpenVpnExitReason>("reason");
    QTest::addColumn<QString>("tunnelIp");
    QTest::addColumn<int>("emitted");

    using M = VeltoOpenVpnMi;
    QTest::newRow("connected success")
        << QByteArray(">STATE:1,CONNECTED,SUCCESS,10.8.0.6,203.0.113.1,1194,,\n") << M::ConnectedState
        << M::UnknownReason << "10.8.0.6" << 1;
    // The line carries an address, but it is taken only together with SUCCESS.
    QTest::newRow("connected error")
        << QByteArray(">STATE:1,CONNECTED,ERROR,10.8.0.6,203.0.113.1,1194,,\n") << M::ConnectedState
        << M::UnknownReason << "" << 1;
    // A repeated WAIT is reported once, whereas the repeated AUTH in the next row is reported both
    // times.
    QTest::newRow("wait twice") << QByteArray(">STATE:1,WAIT,,,\n>STATE:2,WAIT,,,\n") << M::WaitState
                                << M::UnknownReason << "" << 1;
    QTest::newRow("auth twice") << QByteArray(">STATE:1,AUTH,,,\n>STATE:2,AUTH,,,\n") << M::AuthState
                                << M::UnknownReason << "" << 2;
    // The state being left decides the reason here: after TCP_CONNECT it is a refused connection,
    // whatever the text says. In the same way WAIT leads to TlsErrorReason in the next row,
    // although its text is "init_instance".
    QTest::newRow("reconnect after tcp connect")
        << QByteArray(">STATE:1,TCP_CONNECT,,,\n>STATE:2,RECONNECTING,connection-reset,,\n") << M::ReconnectingState
        << M::TcpConnectionRefusedReason << "" << 2;
    QTest::newRow("reconnect after wait") << QByteArray(">STATE:1,WAIT,,,\n>STATE:2,RECONNECTING,init_instance,,\n")
                                          << M::ReconnectingState << M::TlsErrorReason << "" << 2;
    // After AUTH the text decides instead: "tls-error" gives TlsErrorReason, while "ping-restart"
    // in the next row leaves the reason unknown.
    QTest::newRow("reconnect tls-error after auth")
        << QByteArray(">STATE:1,AUTH,,,\n>STATE:2,RECONNECTING,tls-error,,\n") << M::ReconnectingState
        << M::TlsErrorReason << "" << 2;
    QTest::newRow("reconnect other after auth")
        << QByteArray(">STATE:1,AUTH,,,\n>STATE:2,RECONNECTING,ping-restart,,\n") << M::ReconnectingState
        << M::UnknownReason << "" << 2;
    // The first RECONNECTING sets TcpConnectionRefusedReason. CONNECTED with ERROR does not reset
    // it, and the "tls-error" of a reconnect out of the connected state does not replace it. All
    // four lines emit.
    QTest::newRow("reconnect while connected keeps reason")
        << QByteArray(">STATE:1,TCP_CONNECT,,,\n>STATE:2,RECONNECTING,x,,\n>STATE:3,CONNECTED,ERROR,,\n"
                      ">STATE:4,RECONNECTING,tls-error,,\n")
        << M::ReconnectingState << M::TcpConnectionRefusedReason << "" << 4;
    // WAIT followed by RECONNECTING sets TlsErrorReason, and CONNECTED with SUCCESS then returns
    // it to UnknownReason.
    QTest::newRow("success resets reason")
        << QByteArray(">STATE:1,WAIT,,,\n>STATE:2,RECONNECTING,x,,\n>STATE:3,CONNECTED,SUCCESS,10.8.0.2,\n")
        << M::ConnectedState << M::UnknownReason << "10.8.0.2" << 3;
    // The address of the first line is gone after the second, since leaving the connected state
    // clears it.
    QTest::newRow("exiting sigterm") << QByteArray(">STATE:1,CONNECTED,SUCCESS,10.8.0.6,\n>STATE:2,EXITING,SIGTERM,,\n")
                                     << M::ExitingState << M::UserCommandReason << "" << 2;
    QTest::newRow("exiting with notification")
        << QByteArray(">STATE:1,AUTH,,,\n>STATE:2,EXITING,exit-with-notification,,\n") << M::ExitingState
        << M::UserCommandReason << "" << 2;
    QTest::newRow("exiting tls-error") << QByteArray(">STATE:1,AUTH,,,\n>STATE:2,EXITING,tls-error,,\n")
                                       << M::ExitingState << M::TlsErrorReason << "" << 2;
    // With no text to go by, the exit reason comes from the state before, as it does for a
    // reconnect.
    QTest::newRow("exiting empty after tcp connect")
        << QByteArray(">STATE:1,TCP_CONNECT,,,\n>STATE:2,EXITING,,,\n") << M::ExitingState
        << M::TcpConnectionRefusedReason << "" << 2;
    // A failed login gets no reason of its own at this level and stays UnknownReason.
    QTest::newRow("exiting auth-failure") << QByteArray(">STATE:1,AUTH,,,\n>STATE:2,EXITING,auth-failure,,\n")
                                          << M::ExitingState << M::UnknownReason << "" << 2;
    QTest::newRow("time stamp only") << QByteArray(">STATE:1\n") << M::NotConnectedState << M::UnknownReason << ""
                                     << 0;
    // A name outside the state table changes nothing and emits nothing.
    QTest::newRow("unknown state name") << QByteArray(">STATE:1,RESOLVE,,,\n") << M::NotConnectedState
                                        << M::UnknownReason << "" << 0;
    QTest::newRow("other notifications ignored")
        << QByteArray(">INFO:OpenVPN Management Interface\n>LOG:1,I,x\n>ECHO:1,x\nSUCCESS: pid=1\n")
        << M::NotConnectedState << M::UnknownReason << "" << 0;
    QTest::newRow("state name case-sensitive") << QByteArray(">STATE:1,connected,SUCCESS,10.8.0.6,\n")
                                               << M::NotConnectedState << M::UnknownReason << "" << 0;
    QTest::newRow("tunnel address cleared by a later state")
        << QByteArray(">STATE:1,CONNECTED,SUCCESS,10.8.0.6,\n>STATE:2,GET_CONFIG,,,\n") << M::GetConfigState
        << M::UnknownReason << "" << 2;
}

void TestOpenVpnMiProtocol::stateNotifications()
{
    QFETCH(QByteArray, lines);
    QFETCH(VeltoOpenVpnMi::OpenVpnState, state);
    QFETCH(VeltoOpenVpnMi::OpenVpnExitReason, reason);
    QFETCH(QString, tunnelIp);
    QFETCH(int, emitted);

    QSignalSpy changed(mi_.get(), &VeltoOpenVpnMi::stateChanged);
    // A marker after the lines: it is logged last, so everything before has been read.
    send(lines + ">INFO:marker\n");
    QTRY_VERIFY(LogCapture::contains(">INFO:marker"));
    // Valid only after the marker has been seen; a row that expects 0 signals would otherwise pass
    // before its lines were read.
    QCOMPARE(changed.count(), emitted);
    QCOMPARE(mi_->state(), state);
    QCOMPARE(mi_->exitReason(), reason);
    QCOMPARE(mi_->tunnelIp(), tunnelIp);
}

void TestOpenVpnMiProtocol::fatalThenClose_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<VeltoOpenVpnMi::OpenVpnExitReason>("reason");
    QTest::newRow("adapter") << QByteArray("There are no TAP-Windows adapters on this system.")
                             << VeltoOpenVpnMi::DriverFatalErrorReason;
    // Mentioning TAP is not enough for the driver reason; this text falls under the general fatal
    // error.
    QTest::newRow("other") << QByteArray("Cannot open TUN/TAP dev /dev/net/tun") << VeltoOpenVpnMi::UnknownFatalErrorReason;
}

// A fatal message only records its reason; the state changes when the peer closes. The reason has
// to survive that close, so that whoever handles the last stateChanged can still read why OpenVPN
// ended.
void TestOpenVpnMiProtocol::fatalThenClose()
{
    QFETCH(QByteArray, text);
    QFETCH(VeltoOpenVpnMi::OpenVpnExitReason, reason);
    QSignalSpy changed(mi_.get(), &VeltoOpenVpnMi::stateChanged);
    send(">STATE:1,CONNECTED,SUCCESS,10.8.0.6,\n>FATAL:" + text + "\n");
    QVERIFY(changed.wait());
    QTRY_COMPARE(mi_->exitReason(), reason);
    // The one signal belongs to CONNECTED; the fatal line emitted none and left the state alone.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(mi_->state(), VeltoOpenVpnMi::ConnectedState);
    peer_->disconnectFromHost();
    QVERIFY(changed.wait());
    QCOMPARE(mi_->state(), VeltoOpenVpnMi::NotConnectedState);
    QCOMPARE(mi_->exitReason(), reason);
    QCOMPARE(mi_->tunnelIp(), QString());
    // The attempt is over: the next connection has to be expected again.
    QVERIFY(!mi_->isOpenVpnExpected());
}

void TestOpenVpnMiProtocol::notificationSplitAcrossReads()
{
    QSignalSpy changed(mi_.get(), &VeltoOpenVpnMi::stateChanged);
    send(">STATE:1,CONNECTED,SUC");
    // The half line is not handled before its end arrives.
    QVERIFY(!changed.wait(200));
    send("CESS,10.8.0.9,\n");
    QVERIFY(changed.wait());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(mi_->state(), VeltoOpenVpnMi::ConnectedState);
    QCOMPARE(mi_->tunnelIp(), QStringLiteral("10.8.0.9"));
}

void TestOpenVpnMiProtocol::credentialsQuoted_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("userLine");
    QTest::addColumn<QByteArray>("passwordLine");

    QTest::newRow("plain") << "alice" << "secret" << QByteArray("username \"Auth\" \"alice\"")
                           << QByteArray("password \"Auth\" \"secret\"");
    // The password is p "q\r, with a real backslash and the letter r. On the wire the quote and
    // the backslash each get a backslash in front, while the blanks stay as they are inside the
    // quotes.
    QTest::newRow("blank quote backslash")
        << "a b" << "p \"q\\r" << QByteArray("username \"Auth\" \"a b\"")
        << QByteArray("password \"Auth\" \"p \\\"q\\\\r\"");
    // Cyrillic letters and the euro sign must reach OpenVPN as UTF-8 bytes.
    QTest::newRow("not latin-1") << QString::fromUtf8("Юля") << QString::fromUtf8("пароль€")
                                 << QByteArray("username \"Auth\" \"") + QString::fromUtf8("Юля").toUtf8() + "\""
                                 << QByteArray("password \"Auth\" \"") + QString::fromUtf8("пароль€").toUtf8() + "\"";
    // Empty credentials are still sent, as a pair of quotes, so the prompt does not stay
    // unanswered.
    QTest::newRow("empty") << "" << "" << QByteArray("username \"Auth\" \"\"") << QByteArray("password \"Auth\" \"\"");
}

void TestOpenVpnMiProtocol::credentialsQuoted()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, userLine);
    QFETCH(QByteArray, passwordLine);

    // The prompt is answered from the stored values, so both have to be set before it arrives.
    mi_->setAuthUserName(user);
    mi_->setAuthPassword(password);
    send(">PASSWORD:Need 'Auth' username/password\n");
    QCOMPARE(readPeerLine(*peer_), userLine);
    QCOMPARE(readPeerLine(*peer_), passwordLine);
    // A failed verification is answered with the same credentials again.
    send(">PASSWORD:Verification Failed: 'Auth'\n");
    QCOMPARE(readPeerLine(*peer_), userLine);
    QCOMPARE(readPeerLine(*peer_), passwordLine);
    // The credential exchange is not a state notification and leaves the state untouched.
    QCOMPARE(mi_->state(), VeltoOpenVpnMi::NotConnectedState);
    // Every string contains the empty string, so the search of the log makes sense only for a real
    // password.
    if (!password.isEmpty()) {
        for (const QString &m : LogCapture::messages())
            QVERIFY2(!m.contains(password), qPrintable(m));
    }
}

void TestOpenVpnMiProtocol::credentialWithLineBreakRefused()
{
    mi_->setAuthUserName(QStringLiteral("alice"));
    // Each line on this connection is a command of its own, so written as it stands this password
    // would end its command early and add "signal SIGTERM" as another.
    mi_->setAuthPassword(QStringLiteral("x\nsignal SIGTERM"));
    send(">PASSWORD:Need 'Auth' username/password\n>INFO:marker\n");
    QTRY_VERIFY(LogCapture::contains(">INFO:marker"));
    // The refusal covers the whole answer: the user name is harmless, yet it is not sent either,
    // as the first line read at the end shows.
    QVERIFY(LogCapture::contains("line break"));
    mi_->releaseOpenVpn(); // not in hold: writes nothing either
    send(">HOLD:Waiting for hold release:0\n");
    // The first line OpenVPN gets is the answer to the hold, not a credential.
    QCOMPARE(readPeerLine(*peer_), QByteArray("state on"));
}

void TestOpenVpnMiProtocol::authTokenMaskedAndUnanswered()
{
    mi_->setAuthUserName(QStringLiteral("alice"));
    mi_->setAuthPassword(QStringLiteral("secret"));
    // The hold follows directly so that there is something to read: "state on" as the first line
    // shows that the token was not answered with the credentials.
    send(">PASSWORD:Auth-Token:SESS_ID_token_value_123\n>HOLD:Waiting for hold release:0\n");
    QCOMPARE(readPeerLine(*peer_), QByteArray("state on"));
    for (const QString &m : LogCapture::messages())
        QVERIFY2(!m.contains("SESS_ID_token_value_123"), qPrintable(m));
    // The notification is still logged, with only its value replaced.
    QVERIFY(LogCapture::contains(">PASSWORD:Auth-Token:****"));
}

// Termination depends on the reported state and not on the socket being open. Of the two calls
// only the one after AUTH writes, so exactly one line reaches the peer and nothing is left over.
void TestOpenVpnMiProtocol::terminateOnlyWhenConnected()
{
    QSignalSpy changed(mi_.get(), &VeltoOpenVpnMi::stateChanged);
    // A connected peer that has not reported anything is still NotConnectedState.
    mi_->sendTerminateSignalToOpenVpn();
    send(">STATE:1,AUTH,,,\n");
    QVERIFY(changed.wait());
    mi_->sendTerminateSignalToOpenVpn();
    QCOMPARE(readPeerLine(*peer_), QByteArray("signal SIGTERM"));
    QCOMPARE(peer_->bytesAvailable(), qint64(0));
}

void TestOpenVpnMiProtocol::secondConnectionTurnedAway()
{
    QTcpSocket second;
    second.connectToHost(QStringLiteral("127.0.0.1"), mi_->managementPort());
    QVERIFY(second.waitForConnected(5000));
    // The system completes the connection before the interface looks at it, so being turned away
    // shows as a connection that opens and is then closed.
    QTRY_COMPARE(second.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(LogCapture::contains("New connection to mi, but control socket is busy."));
    // The first peer keeps working.
    QSignalSpy changed(mi_.get(), &VeltoOpenVpnMi::stateChanged);
    // Turning the second peer away must not disturb the dialogue in progress: the first one still
    // gets its hold answered.
    send(">HOLD:Waiting for hold release:0\n");
    QVERIFY(changed.wait());
    QCOMPARE(readPeerLine(*peer_), QByteArray("state on"));
}

void TestOpenVpnMiProtocol::connectionTurnedAwayWhenNotExpected()
{
    peer_->disconnectFromHost();
    QTRY_COMPARE(mi_->state(), VeltoOpenVpnMi::NotConnectedState);
    // The state was NotConnectedState from the start, as this peer reported nothing, so only the
    // log message shows that the close has been handled.
    QTRY_VERIFY(LogCapture::contains("OpenVPN process was disconnected from mi."));
    // An expected start covers one connection and is used up when that peer leaves.
    QVERIFY(!mi_->isOpenVpnExpected());
    QTcpSocket late;
    late.connectToHost(QStringLiteral("127.0.0.1"), mi_->managementPort());
    QVERIFY(late.waitForConnected(5000));
    QTRY_COMPARE(late.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(LogCapture::contains("turned away: no OpenVPN start is expected"));
}

// Removes the other grounds for refusal first: the old peer is gone, so the control socket is
// free, and a start is expected again. What remains is the owner of the socket. The trusted uid is
// picked to differ from our own: 4242 when running as root, otherwise 0.
void TestOpenVpnMiProtocol::connectionTurnedAwayFromOtherUser()
{
    peer_.reset();
    QTRY_VERIFY(LogCapture::contains("OpenVPN process was disconnected from mi."));
    mi_->setOpenVpnExpected(true);
    // Our own sockets belong to our uid; a different trusted uid makes them foreign.
    mi_->setTrustedPeerUidForTest(VeltoTest::isRoot() ? 4242 : 0);
    QTcpSocket foreign;
    foreign.connectToHost(QStringLiteral("127.0.0.1"), mi_->managementPort());
    QVERIFY(foreign.waitForConnected(5000));
    QTRY_COMPARE(foreign.state(), QAbstractSocket::UnconnectedState);
    // Tells this refusal apart from the busy and the unexpected one, which look the same to the
    // peer.
    QVERIFY(LogCapture::contains("the connecting socket belongs to uid"));
    QCOMPARE(mi_->state(), VeltoOpenVpnMi::NotConnectedState);
}

void TestOpenVpnMiProtocol::overlongLineDropsPeer()
{
    QSignalSpy changed(mi_.get(), &VeltoOpenVpnMi::stateChanged);
    // Leaves NotConnectedState first, so that the return to it below proves the peer was dropped.
    send(">STATE:1,AUTH,,,\n");
    QVERIFY(changed.wait());
    // Has no line end, so the data could only pile up in wait of one; passing the limit ends the
    // connection.
    send(QByteArray(VeltoOpenVpnMi::MaxLineLength + 10, 'x'));
    QTRY_COMPARE(peer_->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(mi_->state(), VeltoOpenVpnMi::NotConnectedState);
}

void TestOpenVpnMiProtocol::exitReasonNames()
{
    QCOMPARE(VeltoOpenVpnMi::exitReasonStr(VeltoOpenVpnMi::UnknownReason), QStringLiteral("UnknownReason"));
    QCOMPARE(VeltoOpenVpnMi::exitReasonStr(VeltoOpenVpnMi::TlsErrorReason), QStringLiteral("TlsErrorReason"));
    QCOMPARE(VeltoOpenVpnMi::exitReasonStr(VeltoOpenVpnMi::UnknownFatalErrorReason),
             QStringLiteral("UnknownFatalErrorReason"));
    // 6 is a value without a name; it gives an empty string.
    QCOMPARE(VeltoOpenVpnMi::exitReasonStr(VeltoOpenVpnMi::OpenVpnExitReason(6)), QString());
}

QTEST_GUILESS_MAIN(TestOpenVpnMiProtocol)
#include "tst_openvpnmi_protocol.moc"
