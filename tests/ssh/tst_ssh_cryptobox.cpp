/*
 * Checks that text sealed with a pass phrase comes back unchanged, and that a damaged message, a
 * wrong pass phrase or an empty one gives an empty string. The tests share no state: each makes
 * its messages with encrypt() and hands them, whole or altered, to decrypt(). The ones that cut
 * messages apart depend on the fixed length of the armour lines around the base64 body.
 */
#include <qssh/sshcryptobox.h>

#include <QtTest>

using QSsh::SshCryptoBox;

class TestSshCryptoBox : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void armourLinesFrameTheBody();
    void twoEncryptionsDiffer();
    void damagedMessageGivesEmptyText_data();
    void damagedMessageGivesEmptyText();
    void wrongPassPhraseGivesEmptyText();
    void emptyPassPhraseIsRefused();
};

void TestSshCryptoBox::roundTrip_data()
{
    QTest::addColumn<QString>("plain");
    // Decrypting to an empty text looks just like a failure, so for this row the check in
    // roundTrip() that the message is not empty carries the weight.
    QTest::newRow("empty") << QString();
    QTest::newRow("ascii") << QStringLiteral("{\n    \"un\": \"user\"\n}\n");
    // The last character lies beyond U+FFFF and takes two QString units, so a conversion working
    // unit by unit would break it.
    QTest::newRow("non-ascii") << QStringLiteral("pässwörd€&\u4e2d\U0001F600");
    // The account record is UTF-8 bytes taken one per character.
    QTest::newRow("latin1 of utf8") << QString::fromLatin1(QStringLiteral("pässwörd€").toUtf8());
    QTest::newRow("long, many body lines") << QString(5000, QLatin1Char('x'));
}

void TestSshCryptoBox::roundTrip()
{
    QFETCH(QString, plain);
    const QString pass = QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}");
    const QString message = SshCryptoBox::encrypt(plain, pass);
    QVERIFY(!message.isEmpty());
    QCOMPARE(SshCryptoBox::decrypt(message, pass), plain);
}

void TestSshCryptoBox::armourLinesFrameTheBody()
{
    const QString message = SshCryptoBox::encrypt(QString(300, QLatin1Char('a')), QStringLiteral("pass"));
    // Callers store the body alone: the message without its first 40 and last 39 characters.
    QVERIFY(message.startsWith(QStringLiteral("-----BEGIN BOTAN CRYPTOBOX MESSAGE-----\n")));
    QVERIFY(message.endsWith(QStringLiteral("\n-----END BOTAN CRYPTOBOX MESSAGE-----\n")));
    // 40 is the begin line's 39 characters plus its line break; 39 is the end line's 37 plus the
    // line breaks before and after it. If the armour changed length, the cut would shift and
    // bodies stored without it could not be framed again.
    const QString body = message.mid(40, message.size() - 40 - 39);
    QVERIFY(!body.startsWith(QLatin1Char('\n')) && !body.endsWith(QLatin1Char('\n')));
    QVERIFY(body.contains(QLatin1Char('\n'))); // several body lines
    const QString rearmed = QStringLiteral("-----BEGIN BOTAN CRYPTOBOX MESSAGE-----\n") + body
                            + QStringLiteral("\n-----END BOTAN CRYPTOBOX MESSAGE-----\n");
    QCOMPARE(SshCryptoBox::decrypt(rearmed, QStringLiteral("pass")), QString(300, QLatin1Char('a')));
    QVERIFY(!message.contains(QStringLiteral("aaaa")));
}

void TestSshCryptoBox::twoEncryptionsDiffer()
{
    const QString a = SshCryptoBox::encrypt(QStringLiteral("same text"), QStringLiteral("pass"));
    const QString b = SshCryptoBox::encrypt(QStringLiteral("same text"), QStringLiteral("pass"));
    // Without this, a failed first encryption next to a good second one would also count as
    // different.
    QVERIFY(!a.isEmpty());
    QVERIFY(a != b);
}

// The numbers select the cases in damagedMessageGivesEmptyText(). A number without a case would
// leave the message intact, and it would decrypt and fail the test.
void TestSshCryptoBox::damagedMessageGivesEmptyText_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("flipped byte in the body") << 0;
    QTest::newRow("truncated body") << 1;
    QTest::newRow("no begin line") << 2;
    QTest::newRow("no end line") << 3;
    QTest::newRow("not base64") << 4;
    QTest::newRow("empty") << 5;
}

void TestSshCryptoBox::damagedMessageGivesEmptyText()
{
    QFETCH(int, kind);
    const QString pass = QStringLiteral("pass");
    QString message = SshCryptoBox::encrypt(QStringLiteral("secret account record"), pass);
    QVERIFY(!message.isEmpty());
    const int bodyStart = 40;
    switch (kind) {
    case 0: {
        // Flip one bit of one byte of the sealed data (decode, flip, encode again).
        const QString body = message.mid(bodyStart, message.size() - 40 - 39);
        // fromBase64() skips the line breaks in the body, so they need not be removed first.
        QByteArray binary = QByteArray::fromBase64(body.toLatin1());
        // XOR with 1 changes the byte whatever its value; a fixed replacement might happen to
        // equal it.
        binary[binary.size() / 2] = char(binary.at(binary.size() / 2) ^ 0x01);
        message = message.left(bodyStart) + QString::fromLatin1(binary.toBase64()) + message.right(39);
        break;
    }
    case 1:
        // 20 characters are five whole base64 groups, or 15 bytes, so the body still decodes and
        // is merely too short.
        message = message.left(bodyStart + 20) + message.right(39);
        break;
    case 2:
        message = message.mid(bodyStart);
        break;
    case 3:
        message.chop(39);
        break;
    case 4:
        // '*' is not in the base64 alphabet. It replaces a character, so the length stays the
        // same.
        message.replace(bodyStart + 3, 1, QLatin1Char('*'));
        break;
    case 5:
        message.clear();
        break;
    }
    QCOMPARE(SshCryptoBox::decrypt(message, pass), QString());
}

void TestSshCryptoBox::wrongPassPhraseGivesEmptyText()
{
    const QString message = SshCryptoBox::encrypt(QStringLiteral("text"), QStringLiteral("right"));
    QCOMPARE(SshCryptoBox::decrypt(message, QStringLiteral("wrong")), QString());
    QCOMPARE(SshCryptoBox::decrypt(message, QStringLiteral("Right")), QString());
}

void TestSshCryptoBox::emptyPassPhraseIsRefused()
{
    QCOMPARE(SshCryptoBox::encrypt(QStringLiteral("text"), QString()), QString());
    // Made with a valid pass phrase, so that the empty one is the only reason for decrypt() to
    // refuse.
    const QString message = SshCryptoBox::encrypt(QStringLiteral("text"), QStringLiteral("x"));
    QCOMPARE(SshCryptoBox::decrypt(message, QString()), QString());
}

QTEST_GUILESS_MAIN(TestSshCryptoBox)
#include "tst_ssh_cryptobox.moc"
