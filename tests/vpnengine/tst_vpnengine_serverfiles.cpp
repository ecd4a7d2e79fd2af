// The per-server key and certificate files: their content, their place and modes, and the
// domains that may not name a file.

#include "engine/veltovpnserverfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

using QVelto::VpnServerFileStore;

namespace {

// The mask drops the file type bits, so 0100600 becomes 0600. A missing file gives -1, which no
// expected mode equals.
int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// The store takes file contents as Base64 text, so the tests encode what they want written.
QString b64(const QByteArray &text)
{
    return QString::fromLatin1(text.toBase64());
}

} // namespace

// Calls VpnServerFileStore::write() with Base64 text and looks at what is then on disk. A good
// call returns the path of the file, a refused or failed one an empty string. The files stay
// between the tests and between runs, so the tests overwrite them or compare counts and don't
// expect an empty folder.
class TestVpnServerFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QStandardPaths puts these names into the data folder, which placeAndModes() uses for its
        // expected path.
        QCoreApplication::setOrganizationName(QStringLiteral("VeltoTest"));
        QCoreApplication::setApplicationName(QStringLiteral("serverfiles"));
    }

    void content_data()
    {
        QTest::addColumn<QByteArray>("decoded");
        QTest::addColumn<QByteArray>("file");

        // The text is cut at each CR LF, and every piece is written with a single LF after it.
        // "A\r\nB\r\n" gives the pieces "A", "B" and an empty one, so the file ends with two line
        // feeds.
        QTest::newRow("crlf lines") << QByteArray("A\r\nBC\r\nD") << QByteArray("A\nBC\nD\n");
        QTest::newRow("ends with crlf") << QByteArray("A\r\nB\r\n") << QByteArray("A\nB\n\n");
        QTest::newRow("bare lf keeps every character") << QByteArray("AB\nCD\nEF") << QByteArray("AB\nCD\nEF\n");
        QTest::newRow("no line feed") << QByteArray("single") << QByteArray("single\n");
        QTest::newRow("empty lines kept") << QByteArray("A\r\n\r\nB") << QByteArray("A\n\nB\n");
        // The length is given because the text has a NUL inside: A, CR, LF, B, NUL and "junk" are
        // 9 bytes. Without it QByteArray would stop at the NUL and the row would test nothing.
        QTest::newRow("last line ends at nul") << QByteArray("A\r\nB\0junk", 9) << QByteArray("A\nB\n");
        QTest::newRow("non-latin text unchanged") << QByteArray("# k\xc3\xa9y \xe2\x82\xac\r\nX")
                                                  << QByteArray("# k\xc3\xa9y \xe2\x82\xac\nX\n");
        // Empty input is still one empty line, so the file holds a single line feed.
        QTest::newRow("nothing") << QByteArray() << QByteArray("\n");
    }

    void content()
    {
        QFETCH(QByteArray, decoded);
        QFETCH(QByteArray, file);
        // Each row writes to the same domain, so a row also replaces the file of the row before
        // it.
        const QString path = VpnServerFileStore::write(VpnServerFileStore::caFolderName(),
                                                       QStringLiteral("ca.servers.localhost"), QStringLiteral(".crt"),
                                                       b64(decoded));
        QVERIFY(!path.isEmpty());
        // write() returns the path with native separators, which are turned back before Qt opens
        // or compares it.
        QFile f(QDir::fromNativeSeparators(path));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), file);
    }

    void placeAndModes_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("extension");
        QTest::newRow("key") << VpnServerFileStore::keyFolderName() << ".key";
        QTest::newRow("certificate authority") << VpnServerFileStore::caFolderName() << ".crt";
    }

    void placeAndModes()
    {
        QFETCH(QString, folder);
        QFETCH(QString, extension);
        const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
        const QString expected = dataDir + QLatin1Char('/') + folder + QStringLiteral("/de1.servers.localhost") + extension;
        // A file left readable by others from an earlier run is tightened, and emptied.
        QVERIFY(QDir().mkpath(QFileInfo(expected).path()));
        QFile old(expected);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("a much longer text than the new one\n");
        old.close();
        // Set with chmod because the mode of a new file depends on the umask. The test then starts
        // from 0644 and 0755 wherever it runs.
        QVERIFY(::chmod(QFile::encodeName(expected).constData(), 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(QFileInfo(expected).path()).constData(), 0755) == 0);

        const QString path = VpnServerFileStore::write(folder, QStringLiteral("de1.servers.localhost"), extension,
                                                       b64("new\r\n"));
        QCOMPARE(QDir::fromNativeSeparators(path), expected);
        QCOMPARE(modeOf(expected), 0600);
        QCOMPARE(modeOf(QFileInfo(expected).path()), 0700);
        QFile f(expected);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The old text was longer than these five bytes, so any rest of it would show here.
        // "new\r\n" is the piece "new" and an empty one.
        QCOMPARE(f.readAll(), QByteArray("new\n\n"));
    }

    void domainsThatNameNoFile_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::newRow("parent folder") << "../../escape";
        QTest::newRow("absolute path") << "/tmp/escape";
        QTest::newRow("hidden name") << ".hidden";
        QTest::newRow("line break") << "a\nb.localhost";
        QTest::newRow("empty") << "";
    }

    void domainsThatNameNoFile()
    {
        QFETCH(QString, domain);
        const QString folder = VpnServerFileStore::folderPath(VpnServerFileStore::keyFolderName());
        // Key files of other tests may already lie in this folder, so the count before the call is
        // the measure, not zero.
        const int before = QDir(QDir::fromNativeSeparators(folder)).entryList(QDir::Files).size();
        QCOMPARE(VpnServerFileStore::write(VpnServerFileStore::keyFolderName(), domain, QStringLiteral(".key"), b64("k")),
                 QString());
        QCOMPARE(QDir(QDir::fromNativeSeparators(folder)).entryList(QDir::Files).size(), before);
        // This is where the absolute row would end up if the domain were used as a path and the
        // extension added.
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/escape.key")));
    }

    void unwritableFolderGivesNoPath()
    {
        // The folder's place is taken by a file: nothing can be written there.
        const QString folder = QDir::fromNativeSeparators(VpnServerFileStore::folderPath(QStringLiteral("blocked")));
        // The parent folder may not exist yet when this test runs alone, and the blocking file
        // couldn't be created without it.
        QDir().mkpath(QFileInfo(folder).path());
        QFile blocker(folder);
        // A file in the folder's place stops root as well, whom missing write permission would not
        // stop.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QCOMPARE(VpnServerFileStore::write(QStringLiteral("blocked"), QStringLiteral("x.localhost"), QStringLiteral(".crt"),
                                           b64("x")),
                 QString());
    }
};

QTEST_GUILESS_MAIN(TestVpnServerFiles)
#include "tst_vpnengine_serverfiles.moc"
