// The program's resource bundle: every path the core library and the window open is there
// from before main() runs, and the translations load and translate.

#include <common/logmask.h>

#include <QApplication>
#include <QXmlStreamReader>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMovie>
#include <QTranslator>
#include <QtTest>

namespace {

// Used twice: the whole list is checked for existence before main(), and the paths containing
// "/img/" become the rows of the decoding test. A new image added here is therefore decoded as
// well. The array holds only literal pointers, so it is ready before the initialiser of
// g_missingBeforeMain reads it.
const char *const kFiles[] = {
    ":/appres/data/default_server_list.json", ":/appres/data/vms.xml", ":/appres/trans/veltopro_ar.qm",
    ":/appres/img/icon_red.ico", ":/appres/img/icon_green.ico", ":/appres/img/icon_blue.ico",
    ":/appres/img/random.png", ":/appres/img/lock_gray.png", ":/appres/img/close_gray.png",
    ":/appres/img/reload_servers.png", ":/appres/img/earth-animation.gif", ":/appres/img/loading-animation.gif",
    ":/appres/img/back-1.png", ":/appres/img/back-2.png", ":/appres/img/back-3.png", ":/appres/img/back-4.png",
    ":/appres/img/logo.png", ":/appres/img/footer.png", ":/appres/img/pin.png", ":/appres/img/pin_selected.png",
    ":/appres/img/settings.png", ":/appres/img/settings_selected.png", ":/appres/img/min.png",
    ":/appres/img/close.png", ":/appres/img/close_white.png", ":/appres/img/lock_green.png",
    ":/appres/img/lock_red.png", ":/appres/img/checkbox_empty.png", ":/appres/img/checkbox_selected.png",
    ":/appres/img/arrow.png", ":/appres/img/flags/24/NL.png", ":/appres/img/flags/42/NL.png",
    ":/veltocoreres/translations/velto_ar.qm", ":/veltocoreres/translations/velto_zh_CN.qm",
};

// Checked before any application object exists, as the program's start relies on.
QStringList missingBeforeMain()
{
    // The core library carries its own catalogues; using it makes sure it is loaded.
    (void)QVelto::loggableUrl(QString());
    // Collects the missing paths instead of stopping at the first, so one failed run names them
    // together.
    QStringList missing;
    for (const char *path : kFiles) {
        if (!QFile::exists(QString::fromLatin1(path)))
            missing << QString::fromLatin1(path);
    }
    return missing;
}
// Initialised during static initialisation, while QTEST_MAIN creates the application object later,
// inside main(). Calling the function from a test slot instead would lose the point of the check.
const QStringList g_missingBeforeMain = missingBeforeMain();

} // namespace

// The early check proves only that the paths exist. The other tests read the contents through Qt's
// image, XML, JSON and translation classes, so a damaged or wrongly packed file is noticed too.
class ResourcesTest : public QObject
{
    Q_OBJECT

private slots:
    void everyPathOpensBeforeMain()
    {
        QVERIFY2(g_missingBeforeMain.isEmpty(), qPrintable(g_missingBeforeMain.join(QLatin1Char(' '))));
    }

    // The path doubles as the row name, so a failure shows which image is affected.
    void imagesDecode_data()
    {
        QTest::addColumn<QString>("path");
        for (const char *path : kFiles) {
            const QString p = QString::fromLatin1(path);
            if (p.contains(QLatin1String("/img/")))
                QTest::newRow(path) << p;
        }
    }
    void imagesDecode()
    {
        QFETCH(QString, path);
        QImageReader reader(path);
        // Gives a null image when the data is damaged or no plugin handles the format. For a GIF
        // this reads just the first frame.
        const QImage img = reader.read();
        QVERIFY2(!img.isNull(), qPrintable(reader.errorString()));
        if (path.endsWith(QLatin1String(".gif"))) {
            QMovie movie(path);
            QVERIFY(movie.isValid());
            // A GIF with a single frame would decode above but stand still in the window, so at
            // least two frames are required.
            QVERIFY(movie.frameCount() > 1);
        }
    }

    void flagsCoverTheCountryCodes()
    {
        const QStringList small = QDir(QStringLiteral(":/appres/img/flags/24")).entryList();
        const QStringList large = QDir(QStringLiteral(":/appres/img/flags/42")).entryList();
        // Lower limits: more flags may be added, but losing some fails. A missing folder gives an
        // empty list and fails here as well.
        QVERIFY(small.size() >= 238);
        QVERIFY(large.size() >= 193);
        // Names must be two capital letters and a lower-case suffix: "NL.png" passes, "nl.png"
        // does not. Resource paths are case-sensitive.
        for (const QString &f : small)
            QVERIFY2(QRegularExpression(QStringLiteral("^[A-Z]{2}\\.png$")).match(f).hasMatch(), qPrintable(f));
    }

    void builtInDataHasItsFormats()
    {
        QFile vms(QStringLiteral(":/appres/data/vms.xml"));
        QVERIFY(vms.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&vms);
        QStringList elements;
        // atEnd() is also true after a parse error, so the loop ends on broken XML and hasError()
        // below tells the two cases apart.
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement)
                elements << xml.name().toString();
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        // Elements are collected in document order, so the first is the root. value(0) gives an
        // empty string for an empty list, which fails the comparison instead of reading out of
        // range.
        QCOMPARE(elements.value(0), QStringLiteral("VMS"));
        QVERIFY(elements.count(QStringLiteral("anchor")) > 0);

        QFile list(QStringLiteral(":/appres/data/default_server_list.json"));
        QVERIFY(list.open(QIODevice::ReadOnly));
        // Text that can't be parsed gives an empty array, so the size check below catches that
        // too. The count is exact: changing the built-in list means changing it here.
        const QJsonArray servers = QJsonDocument::fromJson(list.readAll()).array();
        QCOMPARE(servers.size(), 18);
        for (const QJsonValue &v : servers) {
            const QJsonObject s = v.toObject();
            // Only the presence of the keys is checked; their values may be empty.
            for (const char *key : {"ca", "country_code", "domain", "ipsec_hidden", "ipsec_shared_secret",
                                    "listen_ip_pool", "main_ip", "name", "openvpn_hidden", "openvpn_private",
                                    "ssh_user_key", "ssh_user_name"})
                QVERIFY2(s.contains(QLatin1String(key)), key);
            // Built-in addresses never leave the machine.
            for (const QJsonValue &ip : s.value(QStringLiteral("listen_ip_pool")).toArray())
                QVERIFY(ip.toString().startsWith(QLatin1String("127.")));
        }
    }

    void catalogueTranslates_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("arabic") << "ar_EG" << QString::fromUtf8("خروج");
        QTest::newRow("chinese") << "zh_CN" << QString::fromUtf8("退出");
    }
    void catalogueTranslates()
    {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        QTranslator translator;
        // Falls back from ar_EG to velto_ar.qm, as the program's start relies on.
        QVERIFY(translator.load(QStringLiteral("velto_") + locale, QStringLiteral(":/veltocoreres/translations")));
        // Asks the translator directly, without installing it, so the machine's locale plays no
        // part. The context must be the class name with its namespace; an unknown context or text
        // gives an empty string and fails.
        QCOMPARE(translator.translate("QVelto::VeltoTrayIcon", "Exit"), expected);
    }

    void programCatalogueLoadsOnlyForArabic()
    {
        // Qt shortens the name at its underscores until a file matches: "veltopro_ar_SA" ends at
        // veltopro_ar.qm. For German it goes on through "veltopro_de" to plain "veltopro", so
        // adding a veltopro.qm to the bundle would make the second load succeed.
        QTranslator arabic;
        QVERIFY(arabic.load(QStringLiteral("veltopro_ar_SA"), QStringLiteral(":/appres/trans")));
        QTranslator german;
        QVERIFY(!german.load(QStringLiteral("veltopro_de_DE"), QStringLiteral(":/appres/trans")));
    }
};

QTEST_MAIN(ResourcesTest)
#include "tst_resources.moc"
