/*
 * Tells tests about their surroundings, from environment variables and the effective user, and
 * closes message boxes for them. The closer polls with a timer, so it needs a QApplication and a
 * running event loop.
 */
#include "support/common/testsupport.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <unistd.h>

namespace VeltoTest {

bool runningInCi()
{
    const QByteArray ci = qgetenv("CI").toLower();
    return ci == "true" || ci == "1";
}

bool isRoot()
{
    return ::geteuid() == 0;
}

QString binDir()
{
    const QString dir = qEnvironmentVariable("VELTO_BIN_DIR");
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

QString sourceDir()
{
    return qEnvironmentVariable("VELTO_SOURCE_DIR");
}

QString testHome()
{
    QString dir = qEnvironmentVariable("VELTO_TEST_HOME");
    if (dir.isEmpty())
        dir = QDir::tempPath() + QStringLiteral("/velto-test-home");
    QDir().mkpath(dir);
    return dir;
}

struct MessageBoxCloser::Impl {
    QTimer timer;
    QStringList texts;
};

MessageBoxCloser::MessageBoxCloser()
    : d(new Impl)
{
    d->timer.setInterval(20);
    // A modal box runs its own event loop, so this timer still fires while the code that opened
    // the box is blocked.
    QObject::connect(&d->timer, &QTimer::timeout, [this] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (box && box->isVisible()) {
                d->texts << box->text();
                // Closing hides the box, so the next tick does not record its text again.
                box->done(QMessageBox::Ok);
            }
        }
    });
    d->timer.start();
}

MessageBoxCloser::~MessageBoxCloser()
{
    delete d;
}

QStringList MessageBoxCloser::texts() const
{
    return d->texts;
}

} // namespace VeltoTest
