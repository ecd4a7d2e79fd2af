/*
 * Checks byte arithmetic in GF(256) and the coefficient table built on it. Single products are
 * tested first against field laws and known values. The region routines are then compared with
 * Jerasure, or with the single-byte product where alignment or in-place scaling is at stake. The
 * table is checked by its first bytes, by its spread of values, against a file on disk and against
 * the output of a generator program. The arithmetic tests call Gf256::init() before any product,
 * so each can run alone.
 */
#include "murk/fec.h"
#include "murk/gf256.h"

#include <jerasure/galois.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <thread>
#include <vector>

#include "support/common/testsupport.h"

using namespace QMurk;

class TestMurkGf256 : public QObject
{
    Q_OBJECT

private slots:
    void tablesBuildOnceAcrossThreads();
    void fieldUsesPolynomial0x11d();
    void divisionInvertsMultiplication();
    void regionFormsAgreeWithGfComplete_data();
    void regionFormsAgreeWithGfComplete();
    void regionFormsAcceptAnyAlignment();
    void coefficientTableHasTheServersFirstRows();
    void coefficientTableHoldsEveryByte();
    void coefficientTableIsTheBuildSettingsFile();
    void generatorReproducesTheShippedTable();
};

void TestMurkGf256::tablesBuildOnceAcrossThreads()
{
    // First use races from several threads; each must see finished tables.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element without a lock or a
    // reallocation. -1 is no byte value, so an unfilled slot fails the check.
    std::vector<int> products(8, -1);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &products] {
            Gf256::init();
            // 0x80 times 2 is 0x100, and reducing by 0x11d leaves 0x1d.
            products[size_t(t)] = Gf256::mul(0x80, 0x02);
        });
    // Join before checking: a failed QCOMPARE returns from the function, and destroying a joinable
    // std::thread ends the program.
    for (std::thread &t : threads)
        t.join();
    for (int p : products)
        QCOMPARE(p, 0x1d);
}

void TestMurkGf256::fieldUsesPolynomial0x11d()
{
    Gf256::init();
    // x * x^7 = x^8 = x^4 + x^3 + x^2 + 1.
    QCOMPARE(int(Gf256::mul(0x02, 0x80)), 0x1d);
    // 2 generates the multiplicative group: its powers run through all 255 non-zero values.
    QSet<int> seen;
    uint8_t v = 1;
    for (int i = 0; i < 255; ++i) {
        // Recorded before doubling, so the set holds the powers 2^0 to 2^254. Under another
        // polynomial the cycle can be shorter: with 0x11b it closes after 51 values.
        seen.insert(v);
        v = Gf256::mul(v, 2);
    }
    QCOMPARE(int(v), 1);
    QCOMPARE(seen.size(), 255);
    // Distributive, commutative.
    for (int a = 0; a < 256; a += 7)
        for (int b = 0; b < 256; b += 5)
            for (int c = 0; c < 256; c += 11) {
                // Addition in this field is XOR, so b ^ c stands for the sum. The odd steps sample
                // high and low bits without running all 2^24 triples.
                QCOMPARE(Gf256::mul(uint8_t(a), uint8_t(b ^ c)),
                         uint8_t(Gf256::mul(uint8_t(a), uint8_t(b)) ^ Gf256::mul(uint8_t(a), uint8_t(c))));
                QCOMPARE(Gf256::mul(uint8_t(a), uint8_t(b)), Gf256::mul(uint8_t(b), uint8_t(a)));
            }
}

void TestMurkGf256::divisionInvertsMultiplication()
{
    Gf256::init();
    // b starts at 1 because zero has no inverse; a includes 0, for which the quotient must be 0.
    for (int a = 0; a < 256; ++a)
        for (int b = 1; b < 256; ++b)
            if (Gf256::div(Gf256::mul(uint8_t(a), uint8_t(b)), uint8_t(b)) != a)
                QFAIL(qPrintable(QStringLiteral("(%1 * %2) / %2 != %1").arg(a).arg(b)));
    for (int b = 1; b < 256; ++b)
        QCOMPARE(int(Gf256::mul(uint8_t(b), Gf256::inverse(uint8_t(b)))), 1);
}

void TestMurkGf256::regionFormsAgreeWithGfComplete_data()
{
    QTest::addColumn<int>("length");
    // The lengths sit on and beside multiples of 4, 16, 32 and 64, where block loops hand over to
    // their tails. Length 0 must change nothing.
    for (int length : {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 100, 1400, 8192})
        QTest::newRow(qPrintable(QString::number(length))) << length;
}

void TestMurkGf256::regionFormsAgreeWithGfComplete()
{
    QFETCH(int, length);
    Gf256::init();
    // Jerasure's default field for 8-bit words also uses 0x11d, so results can be compared byte
    // for byte.
    galois_init_default_field(8);
    // aligned_alloc wants a size that is a multiple of the alignment. Length 100 gives 163 / 64 *
    // 64 = 128, and length 0 still gets 64 bytes.
    const size_t cap = size_t(std::max(length, 64) + 63) / 64 * 64;
    uint8_t *src = static_cast<uint8_t *>(std::aligned_alloc(64, cap));
    uint8_t *ref = static_cast<uint8_t *>(std::aligned_alloc(64, cap));
    std::vector<uint8_t> dst(cap);
    std::vector<uint8_t> form(cap);
    for (size_t i = 0; i < cap; ++i)
        src[i] = uint8_t(i * 131 + 7);
    const Gf256::RegionForm forms[] = {Gf256::RegionForm::Table, Gf256::RegionForm::Ssse3, Gf256::RegionForm::Avx2};
    for (int c = 0; c < 256; ++c) {
        for (size_t i = 0; i < cap; ++i)
            ref[i] = dst[i] = uint8_t(i * 29 + c);
        // The final 1 makes Jerasure XOR the product into ref instead of overwriting it. For
        // length 0 the call is skipped and ref keeps its starting pattern.
        if (length)
            galois_w08_region_multiply(reinterpret_cast<char *>(src), c, length, reinterpret_cast<char *>(ref), 1);
        Gf256::mulXorRegion(dst.data(), src, uint8_t(c), size_t(length));
        // Comparing cap bytes, not length, also shows writes past the end: length 100 leaves 28
        // bytes that must stay as they were.
        if (std::memcmp(dst.data(), ref, cap) != 0)
            QFAIL(qPrintable(QStringLiteral("region result differs for c = %1").arg(c)));
        for (Gf256::RegionForm f : forms) {
            for (size_t i = 0; i < cap; ++i)
                form[i] = uint8_t(i * 29 + c);
            // A form that returns false is passed over; only one that reports having run is
            // compared.
            if (Gf256::mulXorRegionWith(f, form.data(), src, uint8_t(c), size_t(length))
                && std::memcmp(form.data(), ref, cap) != 0)
                QFAIL(qPrintable(QStringLiteral("region form %1 differs for c = %2").arg(int(f)).arg(c)));
        }
    }
    // In-place scaling and plain XOR.
    std::vector<uint8_t> scaled(src, src + length);
    Gf256::mulRegion(scaled.data(), 0x53, size_t(length));
    // src has kept its original bytes, so the single-byte product gives the expected value.
    for (int i = 0; i < length; ++i)
        QCOMPARE(scaled[size_t(i)], Gf256::mul(0x53, src[i]));
    std::free(src);
    std::free(ref);
}

void TestMurkGf256::regionFormsAcceptAnyAlignment()
{
    Gf256::init();
    // The furthest byte touched is 7 + 150 = 157, well inside 200.
    std::vector<uint8_t> a(200);
    std::vector<uint8_t> b(200);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(i * 7 + 1);
    for (int srcOff = 0; srcOff < 8; ++srcOff)
        for (int dstOff = 0; dstOff < 8; ++dstOff) {
            std::fill(b.begin(), b.end(), uint8_t(0x5a));
            Gf256::mulXorRegion(b.data() + dstOff, a.data() + srcOff, 0xc3, 150);
            for (int i = 0; i < 150; ++i)
                QCOMPARE(b[size_t(dstOff + i)], uint8_t(0x5a ^ Gf256::mul(0xc3, a[size_t(srcOff + i)])));
            // The first byte after the region must keep its fill value.
            QCOMPARE(b[size_t(dstOff + 150)], uint8_t(0x5a));
        }
}

void TestMurkGf256::coefficientTableHasTheServersFirstRows()
{
    const uint8_t *t = murkCoefficientTable();
    const QByteArray expected[3] = {QByteArray::fromHex("dc8eca04ed2521a2"), QByteArray::fromHex("7be2e9a0170bd577"),
                                    QByteArray::fromHex("9dbf8107ec601ece")};
    // Rows are 256 bytes apart; only the first eight bytes of each are compared.
    for (int row = 0; row < 3; ++row)
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(t + row * 256), 8).toHex(), expected[row].toHex());
}

void TestMurkGf256::coefficientTableHoldsEveryByte()
{
    const uint8_t *t = murkCoefficientTable();
    bool seen[256] = {};
    for (size_t i = 0; i < MurkFec::CoefficientTableSize; ++i)
        seen[t[i]] = true;
    for (int v = 0; v < 256; ++v)
        QVERIFY2(seen[v], qPrintable(QStringLiteral("byte %1 missing").arg(v)));
}

void TestMurkGf256::coefficientTableIsTheBuildSettingsFile()
{
    QFile f(QStringLiteral(MURK_TEST_COEFFICIENT_TABLE));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray file = f.readAll();
    // The size is checked first so that memcmp cannot read past the end of a short file.
    QCOMPARE(file.size(), 65536);
    QVERIFY(std::memcmp(file.constData(), murkCoefficientTable(), 65536) == 0);
}

void TestMurkGf256::generatorReproducesTheShippedTable()
{
    const QString generator = VeltoTest::binDir() + QStringLiteral("/murk_coefficients");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("table.bin"));
    // execute() waits for the program and returns a negative value if it cannot start or crashes,
    // so 0 covers those cases too.
    QCOMPARE(QProcess::execute(generator, {out}), 0);
    QFile made(out);
    QFile shipped(VeltoTest::sourceDir() + QStringLiteral("/murk/data/murk_coefficients.bin"));
    QVERIFY(made.open(QIODevice::ReadOnly));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QCOMPARE(made.readAll(), shipped.readAll());
}

QTEST_GUILESS_MAIN(TestMurkGf256)
#include "tst_murk_gf256.moc"
