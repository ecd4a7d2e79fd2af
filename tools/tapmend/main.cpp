// tapmend: repairs a TAP driver of the application folder.
//
//   tapmend --reinstall tapkivo|tap0901 [--statusfile FILE]
//
// Removes the standard driver's devices, installs the chosen driver, prints each step and
// writes the result to FILE as a JSON status object. Exit code 0 on success, 1 on failure,
// 2 on a bad command line.

#include "tapwarden/devconsupervisor.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

int usage()
{
    std::fputs("Usage: tapmend --reinstall tapkivo|tap0901 [--statusfile FILE]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    // Empty words are dropped: callers have been known to put two blanks between an
    // option and its value.
    QStringList args = app.arguments().mid(1);
    args.removeAll(QString());

    QString driver;
    QString statusFile;
    for (int i = 0; i < args.size(); ++i) {
        const QString &option = args.at(i);
        if (i + 1 >= args.size())
            return usage();
        if (option == QLatin1String("--reinstall") && driver.isEmpty())
            driver = args.at(++i);
        else if (option == QLatin1String("--statusfile") && statusFile.isEmpty())
            statusFile = args.at(++i);
        else
            return usage();
    }
    if (driver != QLatin1String("tapkivo") && driver != QLatin1String("tap0901"))
        return usage();

    DevConSupervisor supervisor(QCoreApplication::applicationDirPath(), statusFile);
    supervisor.setTapDriverType(driver == QLatin1String("tapkivo") ? DevConSupervisor::TapKivo
                                                                   : DevConSupervisor::Tap0901);
    return supervisor.reinstallTap();
}
