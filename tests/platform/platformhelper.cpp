// A small program the platform tests start as a second process.
//
//   mutex-hold NAME             take the named mutex, print "held" or "busy", then wait to be killed
//   mutex-hold-spawn NAME       the same, and start a detached "sleep" first: "held <sleep pid>"
//   single FLAGS ALLOW TIMEOUT  construct the single-instance base and print "primary <socket>"
//                               (then "instanceStarted <count>" per notice, until killed) or
//                               "secondary notified|unnotified"
//   args FILE CODE ARGS...      write ARGS as a JSON array to FILE and exit with CODE
//   hang                        wait to be killed

#include "platform/namedmutex.h"
#include "singleapplication.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

[[noreturn]] void waitForever()
{
    for (;;)
        ::pause();
}

int holdMutex(const QString &name, bool spawn)
{
    VeltoPlatform::NamedMutex mutex(name);
    if (!mutex.tryAcquire()) {
        say(QStringLiteral("busy"));
        return 1;
    }
    if (!spawn) {
        say(QStringLiteral("held"));
        waitForever();
    }
    qint64 pid = 0;
    if (!QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &pid)) {
        say(QStringLiteral("spawn-failed"));
        return 1;
    }
    say(QStringLiteral("held %1").arg(pid));
    waitForever();
}

int single(int &argc, char **argv)
{
    const int flags = QString::fromLatin1(argv[2]).toInt(nullptr, 0);
    const bool allow = QByteArray(argv[3]) == "1";
    const int timeout = QString::fromLatin1(argv[4]).toInt();
    SingleApplication app(argc, argv, allow, SingleApplication::Options(QFlag(flags)), timeout);
    if (app.isSecondary()) {
        say(app.primaryNotified() ? QStringLiteral("secondary notified") : QStringLiteral("secondary unnotified"));
        return 0;
    }
    int notices = 0;
    QObject::connect(&app, &SingleApplication::instanceStarted,
                     [&notices] { say(QStringLiteral("instanceStarted %1").arg(++notices)); });
    say(QStringLiteral("primary ") + app.serverName());
    return app.exec();
}

int writeArgs(int argc, char **argv)
{
    QJsonArray list;
    for (int i = 4; i < argc; ++i)
        list.append(QString::fromLocal8Bit(argv[i]));
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly))
        return 100;
    out.write(QJsonDocument(list).toJson(QJsonDocument::Compact));
    out.close();
    return QString::fromLatin1(argv[3]).toInt();
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if ((mode == "mutex-hold" || mode == "mutex-hold-spawn") && argc == 3)
        return holdMutex(QString::fromLocal8Bit(argv[2]), mode == "mutex-hold-spawn");
    if (mode == "single" && argc == 5)
        return single(argc, argv);
    if (mode == "args" && argc >= 4)
        return writeArgs(argc, argv);
    if (mode == "hang")
        waitForever();
    std::fprintf(stderr, "usage: velto_platform_helper MODE ...\n");
    return 64;
}
