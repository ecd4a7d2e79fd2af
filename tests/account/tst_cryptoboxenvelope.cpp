// The envelope of the encrypted settings values: only the body of the crypto box's message
// is stored, and a message that is not framed by the exact armour lines is never cut.

#include "account/cryptoboxenvelope.h"

#include <qssh/sshcryptobox.h>

#include <QtTest>

using QVelto::CryptoBoxEnvelope;

namespace {

// 39 characters, or 40 with the line feed that ends it. The end line has 37, or 39 with a line
// feed on both sides. These are the lengths the sealed-body test measures.
const QString Begin = QStringLiteral("-----BEGIN BOTAN CRYPTOBOX MESSAGE-----");
const QString End = QStringLiteral("-----END BOTAN CRYPTOBOX MESSAGE-----");
const QString Passphrase = QStringLiteral("{0f8c7a52-1d2e-4c3b-9a8f-7e6d5c4b3a21}");

} // namespace

// Cutting and framing are checked on hand-written messages first, then seal() and open() with real
// encryption. messageOf() has to be the exact inverse of bodyOf() for a framed message, down to
// the final line feed.
class TestCryptoBoxEnvelope : public QObject
{
    Q_OBJECT

private slots:
    void bodyOfFramedMessage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("framed");
        QTest::addColumn<QString>("body");

        QTest::newRow("one body line") << Begin + "\nQUJD\n" + End + "\n" << true << "QUJD";
        QTest::newRow("inner line feeds kept") << Begin + "\nQUJD\nREVG\n" + End + "\n" << true << "QUJD\nREVG";
        // The one line feed would have to serve both parts of the frame: 39 + 1 + 37 + 1 = 78
        // characters, one fewer than the 40 + 39 that the frame takes.
        QTest::newRow("no body") << Begin + "\n" + End + "\n" << false << "";
        // Here the frame fits exactly, 79 characters, and leaves a body of length zero, which
        // still has to be reported as not framed.
        QTest::newRow("empty body line") << Begin + "\n\n" + End + "\n" << false << "";
        QTest::newRow("other begin line") << "-----BEGIN PGP MESSAGE-----\nQUJD\n" + End + "\n" << false << "";
        QTest::newRow("other end line") << Begin + "\nQUJD\n-----END PGP MESSAGE-----\n" << false << "";
        QTest::newRow("no final line feed") << Begin + "\nQUJD\n" + End << false << "";
        QTest::newRow("carriage returns") << Begin + "\r\nQUJD\r\n" + End + "\r\n" << false << "";
        QTest::newRow("text before begin") << "x" + Begin + "\nQUJD\n" + End + "\n" << false << "";
        QTest::newRow("text after end") << Begin + "\nQUJD\n" + End + "\nx" << false << "";
        QTest::newRow("empty") << QString() << false << "";
    }

    void bodyOfFramedMessage()
    {
        QFETCH(QString, message);
        QFETCH(bool, framed);
        QFETCH(QString, body);
        // Starts as the opposite of the expected result, so the test fails if bodyOf() leaves the
        // flag untouched.
        bool ok = !framed;
        QCOMPARE(CryptoBoxEnvelope::bodyOf(message, &ok), body);
        QCOMPARE(ok, framed);
        if (framed)
            QCOMPARE(CryptoBoxEnvelope::messageOf(body), message);
    }

    // The cut is exactly 40 characters in front and 39 behind, as readers of older
    // records expect.
    void sealedBodyIsTheBoxMessageWithoutItsFrame()
    {
        // Turns each UTF-8 byte into one character, so "ä" becomes two characters and "€" three.
        // The round trip must return these characters unchanged, not join them again.
        const QString plain = QString::fromLatin1(QStringLiteral("{\n    \"pa\": \"pässwörd€&\"\n}\n").toUtf8());
        const QString body = CryptoBoxEnvelope::seal(plain, Passphrase);
        QVERIFY(!body.isEmpty());
        QVERIFY(!body.contains(QLatin1String("BEGIN")) && !body.contains(QLatin1String("END")));
        // messageOf() supplies the line feeds around the body, so one left in the body would
        // double up.
        QVERIFY(!body.startsWith(QLatin1Char('\n')) && !body.endsWith(QLatin1Char('\n')));

        const QString message = CryptoBoxEnvelope::messageOf(body);
        QCOMPARE(message.left(40), Begin + "\n");
        QCOMPARE(message.right(39), "\n" + End + "\n");
        // Decrypting with the library itself shows that the rebuilt message is an ordinary box
        // message, independently of open().
        QCOMPARE(QSsh::SshCryptoBox::decrypt(message, Passphrase), plain);
        QCOMPARE(CryptoBoxEnvelope::open(body, Passphrase), plain);
    }

    void openFailsQuietlyOnDamage_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("empty") << "empty";
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("whole message stored") << "whole";
        QTest::newRow("wrong pass phrase") << "passphrase";
    }

    void openFailsQuietlyOnDamage()
    {
        QFETCH(QString, damage);
        const QString body = CryptoBoxEnvelope::seal(QStringLiteral("{}"), Passphrase);
        // An empty body would make the damage rows pass without testing anything.
        QVERIFY(!body.isEmpty());
        QString stored = body;
        QString passphrase = Passphrase;
        if (damage == QLatin1String("empty"))
            stored.clear();
        else if (damage == QLatin1String("truncated"))
            stored.chop(8);
        else if (damage == QLatin1String("whole"))
            stored = CryptoBoxEnvelope::messageOf(body);
        else
            passphrase = QStringLiteral("{00000000-0000-0000-0000-000000000000}");
        // The sealed text is "{}", so an empty result can't be mistaken for a successful
        // decryption.
        QCOMPARE(CryptoBoxEnvelope::open(stored, passphrase), QString());
    }

    void sealWithoutPassphraseStoresNothing()
    {
        // Has to be set before the call that logs. Qt Test also fails the function if the
        // announced warning does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("encryption failed")));
        QCOMPARE(CryptoBoxEnvelope::seal(QStringLiteral("{}"), QString()), QString());
    }
};

QTEST_GUILESS_MAIN(TestCryptoBoxEnvelope)
#include "tst_cryptoboxenvelope.moc"
