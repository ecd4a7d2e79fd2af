// The service's line framing: lines split across reads, several in one read, CR LF, and
// the cap on a line that never ends.

#include "linebuffer.h"

#include <QtTest>

using VeltoService::LineBuffer;

// Feeds chosen chunks of bytes to a LineBuffer and compares the lines that append() hands back.
// The table-driven test gives all reads of a row to one buffer, so an unfinished tail has to carry
// over to the next read. The other two tests set a cap of 16 bytes and check what is still handed
// out once a line passes it.
class TestServiceLineBuffer : public QObject
{
    Q_OBJECT

private slots:
    void splitsLines_data();
    void splitsLines();
    void capsUnendedLine();
    void capsLongCompleteLine();
};

void TestServiceLineBuffer::splitsLines_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::newRow("one line") << QList<QByteArray>{"a\n"} << QList<QByteArray>{"a"};
    QTest::newRow("two in one read") << QList<QByteArray>{"a\nb\n"} << QList<QByteArray>{"a", "b"};
    QTest::newRow("split across reads") << QList<QByteArray>{"{\"com", "mand\":", "1}\n"}
                                        << QList<QByteArray>{"{\"command\":1}"};
    QTest::newRow("line end in next read") << QList<QByteArray>{"a", "\nb", "\n"} << QList<QByteArray>{"a", "b"};
    // The second line has its CR and LF in different reads, so the CR must be dropped across the
    // boundary.
    QTest::newRow("crlf") << QList<QByteArray>{"a\r\n", "b\r", "\n"} << QList<QByteArray>{"a", "b"};
    QTest::newRow("empty lines kept") << QList<QByteArray>{"\n\na\n"} << QList<QByteArray>{"", "", "a"};
    QTest::newRow("unfinished tail") << QList<QByteArray>{"a\nb"} << QList<QByteArray>{"a"};
}

void TestServiceLineBuffer::splitsLines()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QList<QByteArray>, lines);
    LineBuffer buffer;
    QList<QByteArray> got;
    for (const QByteArray &r : reads)
        got += buffer.append(r);
    QCOMPARE(got, lines);
    QVERIFY(!buffer.overflowed());
}

void TestServiceLineBuffer::capsUnendedLine()
{
    LineBuffer buffer(16);
    // Sixteen bytes just fit the cap of 16; the seventeenth, below, overflows it.
    QVERIFY(buffer.append(QByteArray(16, 'x')).isEmpty());
    QVERIFY(!buffer.overflowed());
    QVERIFY(buffer.append("y").isEmpty());
    QVERIFY(buffer.overflowed());
    // Once over the cap nothing more is taken from this peer.
    QVERIFY(buffer.append("\nz\n").isEmpty());
}

void TestServiceLineBuffer::capsLongCompleteLine()
{
    LineBuffer buffer(16);
    // A line end does not rescue the 17-byte line: "ok" before it is delivered, while "later"
    // after it is lost.
    const QList<QByteArray> lines = buffer.append("ok\n" + QByteArray(17, 'x') + "\nlater\n");
    QCOMPARE(lines, QList<QByteArray>{"ok"});
    QVERIFY(buffer.overflowed());
}

QTEST_GUILESS_MAIN(TestServiceLineBuffer)
#include "tst_service_linebuffer.moc"
