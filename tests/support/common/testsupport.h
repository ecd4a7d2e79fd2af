#pragma once

#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTest>

namespace VeltoTest {

// True when the suite runs in CI, where a skipped privileged test is a failure.
bool runningInCi();
bool isRoot();

// The folder with the built programs and libraries (set by CTest), and the source tree.
QString binDir();
QString sourceDir();
// A per-test scratch folder, created on demand.
QString testHome();

// Closes every modal message box that appears from now on, recording its text, so that a
// test of a failing start-up never hangs on a box.
class MessageBoxCloser
{
public:
    MessageBoxCloser();
    ~MessageBoxCloser();
    QStringList texts() const;

private:
    struct Impl;
    Impl *d;
};

} // namespace VeltoTest

// Tests that need root (network namespaces, tun devices, raw sockets) skip outside root
// with a clear message; in CI a skip of them fails, since CI runs as root.
#define VELTO_REQUIRE_ROOT()                                                                  \
    do {                                                                                      \
        if (!VeltoTest::isRoot()) {                                                           \
            if (VeltoTest::runningInCi())                                                     \
                QFAIL("this test needs root, and CI runs as root");                           \
            QSKIP("this test needs root (network namespaces, tun devices or raw sockets)");   \
        }                                                                                     \
    } while (0)

// A test that needs an outside program: skip without it, fail in CI.
#define VELTO_REQUIRE_PROGRAM(path)                                                           \
    do {                                                                                      \
        if (!QFileInfo::exists(QStringLiteral(path))) {                                       \
            if (VeltoTest::runningInCi())                                                     \
                QFAIL(qPrintable(QStringLiteral("missing program %1").arg(QStringLiteral(path)))); \
            QSKIP(qPrintable(QStringLiteral("missing program %1").arg(QStringLiteral(path)))); \
        }                                                                                     \
    } while (0)
