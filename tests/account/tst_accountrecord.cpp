// The stored account record and the ShadowSocks session cache: what lies in the settings
// file, how a second account manager reads it back, how damage signs the user out, and
// who may read the file.

#include "accounttestservice.h"

#include "account/accountvault.h"
#include "account/authmanager.h"
#include "account/authrecord.h"
#include "account/cryptoboxenvelope.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using namespace QVelto;

namespace {

const QString UserName = QStringLiteral("jürgen");
// The euro sign lies outside Latin-1, so a store that squeezed the password into that character
// set would fail the comparisons.
const QString Password = QStringLiteral("pässwörd€&");
// The armour lines around an encrypted message. The settings should hold only the body between
// them.
const QString BeginLine = QStringLiteral("-----BEGIN BOTAN CRYPTOBOX MESSAGE-----");
const QString EndLine = QStringLiteral("-----END BOTAN CRYPTOBOX MESSAGE-----");

// A new QSettings object per call reads under the organization and application names set in
// initTestCase(). A missing key gives an empty text.
QString storedValue(const QString &key)
{
    return QSettings().value(key).toString();
}

void storeValue(const QString &key, const QString &value)
{
    QSettings settings;
    settings.setValue(key, value);
    // Writes the change to disk now, so that the next reader of the file sees it.
    settings.sync();
}

// The settings file as it lies on disk.
QByteArray settingsFileBytes()
{
    QFile file(AccountVault::settingsFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Permission bits without the file type. A path that cannot be examined gives 0, which matches
// neither 0600 nor 0700 and so fails the comparison.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

AuthManager::AuthData accountData(const QString &user, const QString &password, bool active, const QDate &endPaid,
                                  const QByteArray &rawCookie)
{
    AuthManager::AuthData data;
    data.username = user;
    data.password = password;
    data.active = active;
    data.endPaidDate = endPaid;
    // value(0) falls back to an empty cookie when nothing could be parsed. With empty raw bytes
    // the cookie keeps its default.
    if (!rawCookie.isEmpty())
        data.cookie = QNetworkCookie::parseCookies(rawCookie).value(0);
    data.valid = true;
    return data;
}

QSharedPointer<VeltoShadowSocksSession> session(const QString &id, const QString &password, quint16 port)
{
    auto s = QSharedPointer<VeltoShadowSocksSession>::create();
    s->sessionId = id;
    s->password = password;
    s->port = port;
    return s;
}

} // namespace

// Restarts are played by building further AuthManager objects on the same settings: the
// constructor reads what an earlier object or the test itself has stored. The fake service and the
// web-service manager are made once and shared by the tests, while init() empties the settings
// before each test and each data row.
class TestAccountRecord : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<AccountTestService> web_;
    std::unique_ptr<WebServiceManager> manager_;

    // A signed-in account manager (through the login and profile of the local service).
    std::unique_ptr<AuthManager> signedIn(const QString &user = UserName, const QString &password = Password)
    {
        auto auth = std::make_unique<AuthManager>(manager_.get(), nullptr);
        // Watching begins before the request goes out, so the signal cannot be missed.
        QSignalSpy paid(auth.get(), &AuthManager::paidProfileDetected);
        auth->authenticate(user, password);
        // Waits up to 15 seconds. On a timeout the caller gets null and has to check for it.
        if (!paid.wait(15000))
            return {};
        return auth;
    }

    // An account record written by the account manager's own writer.
    static void storeRecord(const AuthManager::AuthData &data)
    {
        // QVERIFY returns from this helper only: a failure is recorded, but the calling test runs
        // on. Create an AuthManager first, since its constructor makes the pass phrase used for
        // sealing.
        QVERIFY(AccountVault::storeSealed(AccountVault::authTokenKey(), AuthRecord::toJson(data)));
    }

private slots:
    void initTestCase()
    {
        // These names decide which file QSettings() opens, so they are set before anything touches
        // the settings.
        QCoreApplication::setOrganizationName(QStringLiteral("VeltoAccountTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_account_record"));
        web_ = std::make_unique<AccountTestService>();
        QVERIFY2(web_->isValid(), qPrintable(web_->errorString()));
        // The sign-in tests expect this same paid-until date back, as 15.03.2031 in the stored
        // record.
        web_->service().addAccount({UserName, Password, true, QDate(2031, 3, 15)});
        // The client must point at the local service before the manager starts its scan.
        web_->useService();
        manager_ = web_->readyManager();
        QVERIFY(manager_);
    }

    void init()
    {
        QSettings settings;
        // Removes the pass phrase as well, so each test begins like a first start.
        settings.clear();
        settings.sync();
        web_->service().clearScripts();
        web_->service().clearLog();
    }

    void cleanupTestCase()
    {
        // The manager goes before the service it talks to.
        manager_.reset();
        web_.reset();
    }

    // The constructor alone creates "appuuid" and stores no account. The second manager must keep
    // the value, because records sealed with the old one could not be opened with another.
    void firstStartCreatesThePassPhrase()
    {
        AuthManager first(manager_.get(), nullptr);
        const QString uuid = storedValue(QStringLiteral("appuuid"));
        // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
        QCOMPARE(uuid.size(), 38);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"))
                     .match(uuid)
                     .hasMatch(),
                 qPrintable(uuid));
        QVERIFY(!QSettings().contains(QStringLiteral("authtoken")));
        QVERIFY(!first.containsAuthData());
        QVERIFY(!first.authInProgress());
        QCOMPARE(first.authStatus(), AuthManager::NoAuthDataStatus);

        AuthManager second(manager_.get(), nullptr);
        QCOMPARE(storedValue(QStringLiteral("appuuid")), uuid);
    }

    // The rows vary one part of the record at a time: the date, the cookie's attributes, the
    // active flag and characters that need escaping.
    void recordReadBackAfterRestart_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QDate>("endPaid");
        QTest::addColumn<QByteArray>("rawCookie");

        // Carries each attribute that the test compares, so that none can get lost unnoticed.
        const QByteArray full = "sessionid=4f2a9c; expires=Sat, 15-Mar-2031 10:20:30 GMT; secure; HttpOnly; "
                                "domain=.kivo.localhost; path=/api";
        QTest::newRow("non-ascii password, full cookie")
            << UserName << Password << true << QDate(2031, 3, 15) << full;
        // An account without a valid date is still read back, but counts as expired.
        QTest::newRow("invalid date") << "bob" << "secret" << true << QDate() << QByteArray("sessionid=77aa");
        QTest::newRow("cookie without domain, path, expiry")
            << "carol" << "carol-Pw-31" << true << QDate(2027, 1, 1) << QByteArray("sessionid=bare");
        QTest::newRow("cookie with path only")
            << "dave" << "dave-Pw-31" << true << QDate(2027, 1, 1) << QByteArray("sessionid=p1; path=/api/");
        QTest::newRow("cookie with domain only")
            << "erin" << "erin-Pw-31" << true << QDate(2027, 1, 1) << QByteArray("sessionid=d1; domain=127.0.0.1");
        QTest::newRow("no cookie") << "frank" << "frank-Pw-31" << true << QDate(2027, 1, 1) << QByteArray();
        // The cookie is stored here too, yet getCookie() is expected to withhold it from an
        // inactive account.
        QTest::newRow("inactive account") << "gina" << "gina-Pw-31" << false << QDate(2027, 1, 1) << QByteArray("sessionid=in");
        QTest::newRow("quotes, backslash and line feed in password")
            << "hugo" << "a\"b\\c\nd=e;f" << true << QDate(2027, 1, 1) << QByteArray("sessionid=q");
        // Empty texts are still an account: containsAuthData() has to be true for this row.
        QTest::newRow("empty user name and password") << "" << "" << true << QDate(2027, 1, 1) << QByteArray();
    }

    void recordReadBackAfterRestart()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, active);
        QFETCH(QDate, endPaid);
        QFETCH(QByteArray, rawCookie);

        // Made before the record exists, so it holds no account itself.
        AuthManager first(manager_.get(), nullptr); // makes the pass phrase
        const AuthManager::AuthData written = accountData(user, password, active, endPaid, rawCookie);
        storeRecord(written);
        // An empty password is left out because each byte array contains the empty one, and the
        // check would fail for no reason.
        if (!password.isEmpty())
            QVERIFY(!settingsFileBytes().contains(password.toUtf8()));

        AuthManager second(manager_.get(), nullptr);
        QVERIFY(second.containsAuthData());
        QCOMPARE(second.username(), user);
        QCOMPARE(second.password(), password);
        QCOMPARE(second.endPaidDate(), endPaid);
        QCOMPARE(second.endPaidDateInfo(), endPaid.isValid() ? endPaid.toString(QStringLiteral("dd.MM.yyyy")) : QString());
        // Only the date decides the expected status: the inactive row also expects PaidAuthStatus,
        // the row with QDate() expects ExpiredAuthStatus.
        QCOMPARE(second.authStatus(), endPaid.isValid() ? AuthManager::PaidAuthStatus : AuthManager::ExpiredAuthStatus);
        // A stored account is refreshed at once.
        QVERIFY(second.authInProgress());

        const QNetworkCookie cookie = second.getCookie();
        // Without a usable cookie there is nothing further to compare, so the row ends here.
        if (!active || rawCookie.isEmpty()) {
            QVERIFY(cookie.name().isEmpty());
            QVERIFY(cookie.value().isEmpty());
            return;
        }
        // Compared part by part with the cookie that was written, so a failure names the attribute
        // that changed.
        QCOMPARE(cookie.name(), written.cookie.name());
        QCOMPARE(cookie.value(), written.cookie.value());
        QCOMPARE(cookie.domain(), written.cookie.domain());
        QCOMPARE(cookie.path(), written.cookie.path());
        QCOMPARE(cookie.expirationDate(), written.cookie.expirationDate());
        QCOMPARE(cookie.isSecure(), written.cookie.isSecure());
        QCOMPARE(cookie.isHttpOnly(), written.cookie.isHttpOnly());
    }

    // After a real sign-in: the stored value is only the encrypted body, and its plain text
    // is the indented JSON object with exactly the five members.
    void signInStoresTheEncryptedRecord()
    {
        std::unique_ptr<AuthManager> auth = signedIn();
        QVERIFY(auth);
        const QString cookieValue = QString::fromLatin1(auth->getCookie().value());
        // The searches below would prove nothing with an empty value.
        QVERIFY(!cookieValue.isEmpty());

        const QString stored = storedValue(QStringLiteral("authtoken"));
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.startsWith(BeginLine) && !stored.contains(QLatin1String("BEGIN")));
        QVERIFY(!stored.endsWith(EndLine + "\n") && !stored.endsWith(EndLine));
        QVERIFY(!stored.contains(Password) && !stored.contains(cookieValue));
        // Searches the file itself too, so a copy under some other key would also be found.
        const QByteArray file = settingsFileBytes();
        QVERIFY(!file.contains(Password.toUtf8()) && !file.contains(cookieValue.toLatin1()));

        // The value of "appuuid" is the pass phrase of the envelope.
        const QString plain = CryptoBoxEnvelope::open(stored, storedValue(QStringLiteral("appuuid")));
        // Indented output puts each member on its own line after four spaces. "ac" sorts first, so
        // the leading line feed is the one after the opening brace.
        QVERIFY(plain.contains(QLatin1String("\n    \"ac\": true,\n")));
        // fromJson() reads UTF-8, so the opened text must hold one character per byte for
        // toLatin1() to give the JSON back. A text already decoded would lose the euro sign of the
        // password.
        const QJsonObject record = QJsonDocument::fromJson(plain.toLatin1()).object();
        // keys() comes back sorted, so the expected list is in alphabetical order; an additional
        // member would fail the test as well.
        QCOMPARE(record.keys(), QStringList({"ac", "ep", "pa", "sc", "un"}));
        QCOMPARE(record.value("un").toString(), UserName);
        QCOMPARE(record.value("pa").toString(), Password);
        QCOMPARE(record.value("ep").toString(), QStringLiteral("15.03.2031"));
        QCOMPARE(record.value("ac").toBool(), true);
        // "sc" is the cookie in its raw header form, in Base64. The raw form begins with name and
        // value; the attributes follow.
        const QByteArray raw = QByteArray::fromBase64(record.value("sc").toString().toLatin1());
        QVERIFY2(raw.startsWith("sessionid=" + cookieValue.toLatin1()), raw.constData());
        QCOMPARE(record.value("sc").toString(), QString::fromLatin1(auth->getCookie().toRawForm().toBase64()));

        // Reads the record while the first manager is still alive, so nothing may depend on a
        // write at destruction.
        AuthManager restarted(manager_.get(), nullptr);
        QVERIFY(restarted.containsAuthData());
        QCOMPARE(restarted.username(), UserName);
        QCOMPARE(restarted.password(), Password);
        QCOMPARE(restarted.endPaidDate(), QDate(2031, 3, 15));
        QCOMPARE(restarted.getCookie().toRawForm(), auth->getCookie().toRawForm());
    }

    // The second text of each row is the word by which the test picks its kind of damage; "array"
    // is the one left for the final else.
    void damagedRecordSignsOut_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("pass phrase removed") << "no appuuid";
        QTest::newRow("truncated body") << "truncated";
        QTest::newRow("empty record") << "empty";
        QTest::newRow("one character changed") << "changed";
        QTest::newRow("armour lines stored too") << "armoured";
        QTest::newRow("plain JSON instead of encrypted") << "plain";
        QTest::newRow("encrypted array, not an object") << "array";
    }

    // Writes a good record, damages it in one way and expects a new manager to behave as if no
    // account had been stored.
    void damagedRecordSignsOut()
    {
        QFETCH(QString, damage);
        AuthManager first(manager_.get(), nullptr);
        const QString uuid = storedValue(QStringLiteral("appuuid"));
        storeRecord(accountData(UserName, Password, true, QDate(2031, 3, 15), "sessionid=abc"));
        // Taken before the damage, as the truncated, changed and armoured forms are made from it.
        const QString body = storedValue(QStringLiteral("authtoken"));
        QVERIFY(!body.isEmpty());

        if (damage == QLatin1String("no appuuid")) {
            QSettings settings;
            // The next manager makes a new pass phrase, which does not open the old record.
            settings.remove(QStringLiteral("appuuid"));
            settings.sync();
        } else if (damage == QLatin1String("truncated")) {
            storeValue(QStringLiteral("authtoken"), body.left(body.size() / 2));
        } else if (damage == QLatin1String("empty")) {
            storeValue(QStringLiteral("authtoken"), QString());
        } else if (damage == QLatin1String("changed")) {
            QString changed = body;
            const int at = changed.size() / 3;
            // Swaps in A, or B where an A already stands, so the text differs in each case. For a
            // body of 90 characters the place is index 30, well inside it.
            changed[at] = changed.at(at) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
            storeValue(QStringLiteral("authtoken"), changed);
        } else if (damage == QLatin1String("armoured")) {
            // The text is a complete message, but the reader expects the body alone.
            storeValue(QStringLiteral("authtoken"), CryptoBoxEnvelope::messageOf(body));
        } else if (damage == QLatin1String("plain")) {
            // Unlike the ShadowSocks session cache, the account record is not accepted as
            // unencrypted JSON.
            storeValue(QStringLiteral("authtoken"), AccountVault::plainTextOf(AuthRecord::toJson(
                                                        accountData(UserName, Password, true, QDate(2031, 3, 15), {}))));
        } else {
            // Sealed with the right pass phrase, so opening succeeds and only the content is of
            // the wrong kind.
            storeValue(QStringLiteral("authtoken"), CryptoBoxEnvelope::seal(QStringLiteral("[1, 2]"), uuid));
        }

        AuthManager second(manager_.get(), nullptr);
        QVERIFY(!second.containsAuthData());
        QCOMPARE(second.authStatus(), AuthManager::NoAuthDataStatus);
        QCOMPARE(second.username(), QString());
        QCOMPARE(second.password(), QString());
        QVERIFY(!second.endPaidDate().isValid());
        QVERIFY(!second.authInProgress()); // no refresh for an account that is not there
        if (damage == QLatin1String("no appuuid")) {
            // The second manager has replaced the missing pass phrase with a new one of the same
            // form.
            const QString renewed = storedValue(QStringLiteral("appuuid"));
            QCOMPARE(renewed.size(), 38);
            QVERIFY(renewed != uuid);
        }

        // Signing in again overwrites the record with one that reads back.
        QSignalSpy paid(&second, &AuthManager::paidProfileDetected);
        second.authenticate(UserName, Password);
        QVERIFY(paid.wait(15000));
        // Shows that the damage leaves nothing behind that would spoil the new record.
        AuthManager third(manager_.get(), nullptr);
        QVERIFY(third.containsAuthData());
        QCOMPARE(third.password(), Password);
    }

    void sessionCacheRoundTrip_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("port");

        // The ports cover both ends of the 16-bit range, 0 and 65535. The row with empty fields
        // must still come back as a session, not as null.
        QTest::newRow("usual") << "nas1.kivo.localhost" << "a1b2c3" << "ssPass-9f8e" << 8388;
        QTest::newRow("non-ascii password") << "nas2.kivo.localhost" << "s2" << Password << 1;
        QTest::newRow("highest port") << "nas3.kivo.localhost" << "s3" << "ss-Pw-77" << 65535;
        QTest::newRow("empty fields") << "" << "" << "" << 0;
    }

    void sessionCacheRoundTrip()
    {
        QFETCH(QString, domain);
        QFETCH(QString, id);
        QFETCH(QString, password);
        QFETCH(int, port);

        AuthManager writer(manager_.get(), nullptr);
        // The column is an int; the rows stay within 0 to 65535, so the cast loses nothing.
        writer.writeShadowSocksSession(domain, session(id, password, quint16(port)));
        const QString stored = storedValue(QStringLiteral("shadowsockstoken"));
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.startsWith(BeginLine) && !stored.endsWith(EndLine + "\n"));
        if (!password.isEmpty())
            QVERIFY(!stored.contains(password) && !settingsFileBytes().contains(password.toUtf8()));
        const QJsonObject plain = QJsonDocument::fromJson(
            CryptoBoxEnvelope::open(stored, storedValue(QStringLiteral("appuuid"))).toLatin1()).object();
        QCOMPARE(plain.keys(), QStringList({"nas_domain", "password", "port", "sessionid"}));
        // The port has to be stored as a JSON number, not as text.
        QVERIFY(plain.value("port").isDouble());

        AuthManager reader(manager_.get(), nullptr);
        // Filled beforehand so that the row with an empty domain proves the call wrote to it.
        QString readDomain = QStringLiteral("untouched");
        const QSharedPointer<VeltoShadowSocksSession> read = reader.readShadowSocksSession(readDomain);
        QVERIFY(read);
        QCOMPARE(readDomain, domain);
        QCOMPARE(read->sessionId, id);
        QCOMPARE(read->password, password);
        QCOMPARE(int(read->port), port);
    }

    // Stored texts that this program version did not necessarily write itself: a plain JSON object
    // is readable, while arrays, broken text and impossible ports are not.
    void sessionCacheStoredForms_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<int>("port");

        QTest::newRow("plain JSON object")
            << R"({"nas_domain": "nas9.kivo.localhost", "password": "pw", "port": 8389, "sessionid": "s9"})" << true << 8389;
        // A missing port does not spoil the session; it reads as 0.
        QTest::newRow("plain object without port")
            << R"({"nas_domain": "nas9.kivo.localhost", "password": "pw", "sessionid": "s9"})" << true << 0;
        // 70000 does not fit into 16 bits; cut down it would become 4464, so the whole session has
        // to be refused instead.
        QTest::newRow("plain object, port out of range")
            << R"({"nas_domain": "nas9.kivo.localhost", "password": "pw", "port": 70000, "sessionid": "s9"})" << false << 0;
        // Cast to 16 bits, -1 would turn into 65535, which looks like a valid port.
        QTest::newRow("plain object, negative port")
            << R"({"nas_domain": "nas9.kivo.localhost", "password": "pw", "port": -1, "sessionid": "s9"})" << false << 0;
        QTest::newRow("plain array") << "[1, 2]" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("not JSON, not encrypted") << "definitely not a session" << false << 0;
        // Only a marker: the test replaces it with a real encrypted body that lacks its end.
        QTest::newRow("damaged encrypted body") << "damaged" << false << 0;
    }

    void sessionCacheStoredForms()
    {
        QFETCH(QString, stored);
        QFETCH(bool, readable);
        QFETCH(int, port);

        // Created before the value is stored, so the session must be read at the time of the call
        // and not in the constructor.
        AuthManager auth(manager_.get(), nullptr);
        if (stored == QLatin1String("damaged")) {
            auth.writeShadowSocksSession(QStringLiteral("nas9.kivo.localhost"), session("s9", "pw", 8389));
            stored = storedValue(QStringLiteral("shadowsockstoken"));
            // Takes the last six characters off a body that was valid until then.
            stored.chop(6);
        }
        storeValue(QStringLiteral("shadowsockstoken"), stored);

        QString domain = QStringLiteral("untouched");
        const QSharedPointer<VeltoShadowSocksSession> read = auth.readShadowSocksSession(domain);
        QCOMPARE(!read.isNull(), readable);
        if (!readable) {
            // A failed read must leave the caller's domain alone.
            QCOMPARE(domain, QStringLiteral("untouched"));
            return;
        }
        QCOMPARE(domain, QStringLiteral("nas9.kivo.localhost"));
        QCOMPARE(read->sessionId, QStringLiteral("s9"));
        QCOMPARE(read->password, QStringLiteral("pw"));
        QCOMPARE(int(read->port), port);
    }

    void settingsFileIsPrivate_data()
    {
        QTest::addColumn<bool>("openBefore");
        QTest::newRow("new file") << false;
        QTest::newRow("file and folder open to others before") << true;
    }

    // Checks that the settings file ends up readable and writable by its owner only, and its
    // folder open to the owner only, even if both were open to others before.
    void settingsFileIsPrivate()
    {
        QFETCH(bool, openBefore);
        const QString path = AccountVault::settingsFilePath();
        const QString folder = QFileInfo(path).absolutePath();
        // init() has just written the settings, so the file may exist; both rows need to start
        // without it.
        QFile::remove(path);
        if (openBefore) {
            QVERIFY(QDir().mkpath(folder));
            // Set explicitly, because the mode that mkpath() gives depends on the umask.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // A setting that has nothing to do with accounts, to show that tightening the file
            // keeps its content.
            file.write("[General]\nAutoConnect=true\n");
            file.close();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        } else {
            QVERIFY(!QFileInfo::exists(path));
        }

        AuthManager auth(manager_.get(), nullptr); // writes the pass phrase
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(modeOf(folder), mode_t(0700));

        storeRecord(accountData(UserName, Password, true, QDate(2031, 3, 15), "sessionid=m"));
        auth.writeShadowSocksSession(QStringLiteral("nas1.kivo.localhost"), session("s", "pw", 8388));
        // Checked again after two more writes, since saving settings can put a new file in place
        // of the old one, with a mode of its own.
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(modeOf(folder), mode_t(0700));
        if (openBefore)
            QCOMPARE(QSettings().value(QStringLiteral("AutoConnect")).toBool(), true);
    }
};

// The test class with Q_OBJECT is defined in a .cpp, so the .moc file named after it has to be
// included below.
QTEST_MAIN(TestAccountRecord)
#include "tst_accountrecord.moc"
