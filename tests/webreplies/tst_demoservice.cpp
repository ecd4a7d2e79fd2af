#include "web/webanchor.h"
#include "web/webanchorlist.h"
#include "web/webservicereplyparser.h"

#include "support/common/testsupport.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

using QVelto::WebServiceReplyParser;

// The demo program as scripts/demo-services.sh starts it: its anchor list must lead the
// client's own reader to a service that signs the demo user in.
class TestDemoService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void servesTheDemoAccountThroughItsAnchorList();
    void refusesAPasswordFileOthersCanRead();

private:
    bool writePassword(const QString &path, const QByteArray &password, QFileDevice::Permissions permissions);
    QProcess *start(const QString &passwordFile);
    QByteArray get(QNetworkAccessManager &nam, const QUrl &url, const QList<QSslCertificate> &ca,
                   const QList<QNetworkCookie> &cookies, QList<QNetworkCookie> *setCookies = nullptr);

    std::unique_ptr<QTemporaryDir> dir_;
    QProcess *process_ = nullptr;
};

void TestDemoService::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TestDemoService::cleanup()
{
    if (process_) {
        process_->terminate();
        process_->waitForFinished(5000);
        delete process_;
        process_ = nullptr;
    }
    dir_.reset();
}

bool TestDemoService::writePassword(const QString &path, const QByteArray &password, QFileDevice::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(permissions);
    return file.write(password + '\n') == password.size() + 1;
}

QProcess *TestDemoService::start(const QString &passwordFile)
{
    auto *process = new QProcess;
    process->setProgram(VeltoTest::binDir() + QStringLiteral("/kivo-demo-service"));
    process->setArguments({QStringLiteral("--state-dir"), dir_->filePath(QStringLiteral("state")),
                           QStringLiteral("--password-file"), passwordFile,
                           QStringLiteral("--client-settings"), dir_->filePath(QStringLiteral("client/Kivo.conf")),
                           QStringLiteral("--servers"), QStringLiteral("3")});
    process->start();
    return process;
}

QByteArray TestDemoService::get(QNetworkAccessManager &nam, const QUrl &url, const QList<QSslCertificate> &ca,
                                const QList<QNetworkCookie> &cookies, QList<QNetworkCookie> *setCookies)
{
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(ca);
    request.setSslConfiguration(tls);
    if (!cookies.isEmpty())
        request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
    QNetworkReply *reply = nam.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(10000))
        reply->abort();
    if (setCookies)
        *setCookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    delete reply;
    return body;
}

void TestDemoService::servesTheDemoAccountThroughItsAnchorList()
{
    const QString passwordFile = dir_->filePath(QStringLiteral("password"));
    const QByteArray password = "Demo&pass=1 é";
    QVERIFY(writePassword(passwordFile, password, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    process_ = start(passwordFile);
    QVERIFY(process_->waitForStarted(5000));
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += process_->readAllStandardOutput()).contains("listening on")
                                 || process_->state() != QProcess::Running, 30000);
    QCOMPARE(process_->state(), QProcess::Running);

    const QString vmsPath = dir_->filePath(QStringLiteral("state/vms.xml"));
    QSettings client(dir_->filePath(QStringLiteral("client/Kivo.conf")), QSettings::IniFormat);
    QCOMPARE(client.value(QStringLiteral("VmsFilePath")).toString(), vmsPath);
    // The keys stay private: the folder and the key files are the owner's alone.
    QCOMPARE(QFile::permissions(dir_->filePath(QStringLiteral("state/ca/ca.key")))
                 & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());

    // The client's own reader takes the file, with its CA chain for every anchor.
    QVelto::WebAnchorList anchors(vmsPath);
    QSharedPointer<QVelto::WebAnchor> anchor = anchors.currentAnchor();
    QVERIFY(anchor);
    QCOMPARE(anchor->hostName(), QStringLiteral("127.0.0.1"));
    QVERIFY(anchor->encryptedConnection());
    QVERIFY(!anchor->certificateAuthority().isEmpty());

    QNetworkAccessManager nam;
    int answering = 0;
    for (; !anchors.atEnd(); anchors.readNextAnchor()) {
        const QSharedPointer<QVelto::WebAnchor> a = anchors.currentAnchor();
        bool ok = false;
        WebServiceReplyParser::parseIpEcho(get(nam, QUrl(a->baseUrl() + QStringLiteral("/api/ip_echo/")),
                                               a->certificateAuthority(), {}), &ok);
        answering += ok ? 1 : 0;
    }
    QCOMPARE(answering, 2);

    const QString base = anchor->baseUrl();
    const QList<QSslCertificate> ca = anchor->certificateAuthority();
    QUrl login(base + QStringLiteral("/api/login/"));
    login.setQuery(QStringLiteral("password=%1&username=demo")
                       .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(password)))));
    QList<QNetworkCookie> cookies;
    QVERIFY(WebServiceReplyParser::parseLogin(get(nam, login, ca, {}, &cookies)));
    QCOMPARE(cookies.size(), 1);
    bool ok = false;
    const QPair<bool, QDate> profile =
        WebServiceReplyParser::parseProfile(get(nam, QUrl(base + QStringLiteral("/api/user_profile/")), ca, cookies), &ok);
    QVERIFY(ok);
    QVERIFY(profile.first);
    QVERIFY(profile.second > QDate::currentDate());

    QList<QList<QVariant>> rows;
    WebServiceReplyParser::parseServerList(get(nam, QUrl(base + QStringLiteral("/api/detail_server_list/")), ca, {}),
                                           rows, &ok);
    QVERIFY(ok);
    QCOMPARE(rows.size(), 3);
    const QByteArray sshKey = QByteArray::fromBase64(rows.first().at(WebServiceReplyParser::SshUserKeyColumn).toString().toLatin1());
    QVERIFY(sshKey.startsWith("-----BEGIN RSA PRIVATE KEY-----"));

    // The requests are logged by path only: the password never reaches the output.
    QTRY_VERIFY((output += process_->readAllStandardOutput()).contains("/api/detail_server_list/"));
    output += process_->readAllStandardError();
    QVERIFY(output.contains("GET /api/login/"));
    QVERIFY(!output.contains("Demo"));
    QVERIFY(!output.contains("password="));
}

void TestDemoService::refusesAPasswordFileOthersCanRead()
{
    const QString passwordFile = dir_->filePath(QStringLiteral("password"));
    QVERIFY(writePassword(passwordFile, "secret",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    process_ = start(passwordFile);
    QVERIFY(process_->waitForFinished(10000));
    QCOMPARE(process_->exitCode(), 1);
    QVERIFY(process_->readAllStandardError().contains("0600"));
    QVERIFY(!QFile::exists(dir_->filePath(QStringLiteral("state/vms.xml"))));
}

QTEST_GUILESS_MAIN(TestDemoService)
#include "tst_demoservice.moc"
