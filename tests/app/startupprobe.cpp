// The program's start-up as main() runs it, with the message boxes closed as they appear
// and their texts printed, so that a test can run each failing start-up to its end.
//
//   startupprobe [--hold-mutex] [--log-url URL] [--quit-after-start]

#include "support/common/testsupport.h"

#include <common/logmask.h>
#include <shell/veltoapplication.h>
#include <ui/appwindow.h>

#include <platform/namedmutex.h>
#include <platform/quitsignals.h>

#include <QTimer>

#include <cstdio>

namespace {
class ProbeWindow : public QVelto::AppWindow
{
public:
    void showServerLocation(const QString &, const QString &) override {}
};
} // namespace

int main(int argc, char **argv)
{
    QVelto::VeltoApplication app(argc, argv, QStringLiteral("Kivo Service"), QStringLiteral("kivo.localhost"),
                                 QStringLiteral("Kivo"), QStringLiteral("2.5.1"),
                                 QStringLiteral("localhost.kivo.client"));
    VeltoPlatform::installQuitSignalHandlers();
    const QStringList args = QCoreApplication::arguments();

    VeltoPlatform::NamedMutex otherCopy(QStringLiteral("ivelto_global_mtext"));
    if (args.contains(QStringLiteral("--hold-mutex")) && !otherCopy.tryAcquire())
        return 90;
    const int urlAt = args.indexOf(QStringLiteral("--log-url"));
    if (urlAt > 0 && urlAt + 1 < args.size()) {
        const QString url = args.at(urlAt + 1);
        // Logged once the log file is open, i.e. when the event loop runs.
        QTimer::singleShot(0, [url] { qInfo().noquote() << "startupprobe - request" << QVelto::loggableUrl(url); });
    }
    if (args.contains(QStringLiteral("--quit-after-start")))
        QTimer::singleShot(50, &app, &QCoreApplication::quit);

    VeltoTest::MessageBoxCloser closer;
    ProbeWindow window;
    const int result = app.execVelto(&window);
    for (const QString &text : closer.texts())
        std::printf("box: %s\n", qPrintable(text));
    std::fflush(stdout);
    return result;
}
