// devcon: the device console that installs and removes the TAP network devices.
//
//   devcon install <inf> <hardware id>   adds a device of the driver package's model
//   devcon remove <hardware id>          removes every device with that hardware id
//
// Exit codes: 0 done, 2 failed, 3 bad command line. Every run appends its arguments (one
// JSON array a line) to the file named by VELTO_DEVCON_LOG, else to devcon.log in the
// registry folder.

#include "inffile.h"
#include "netdevicestore.h"

#include "platform/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QStringList>

#include <cstdio>

namespace {

enum ExitCode { ExitOk = 0, ExitFail = 2, ExitUsage = 3 };

void out(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void err(const QString &text)
{
    std::fputs(("devcon: " + text).toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}

void logArguments(const QStringList &args)
{
    QString path = qEnvironmentVariable("VELTO_DEVCON_LOG");
    if (path.isEmpty()) {
        const QString root = VeltoPlatform::Registry::rootPath();
        if (!QDir().mkpath(root))
            return;
        path = root + QStringLiteral("/devcon.log");
    }
    QFile log(path);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    log.write(QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact) + '\n');
}

int usage()
{
    err(QStringLiteral("usage: devcon install <inf> <hardware id> | devcon remove <hardware id>"));
    return ExitUsage;
}

int install(const QString &infPath, const QString &hardwareId)
{
    InfFile inf;
    if (!inf.load(infPath)) {
        err(inf.error());
        out(QStringLiteral("devcon failed."));
        return ExitFail;
    }
    const InfFile::Model *model = inf.findModel(hardwareId);
    if (!model) {
        err(QStringLiteral("%1 has no driver for %2").arg(infPath, hardwareId));
        out(QStringLiteral("devcon failed."));
        return ExitFail;
    }
    NetDeviceStore store;
    const QString guid = store.add(model->hardwareId, model->description, infPath);
    if (guid.isEmpty()) {
        err(store.error());
        out(QStringLiteral("devcon failed."));
        return ExitFail;
    }
    out(QStringLiteral("Device node created. Install is complete when drivers are installed..."));
    out(QStringLiteral("Updating drivers for %1 from %2.").arg(hardwareId, infPath));
    out(QStringLiteral("Drivers installed successfully."));
    return ExitOk;
}

int remove(const QString &hardwareId)
{
    NetDeviceStore store;
    const int removed = store.remove(hardwareId);
    if (removed == 0)
        out(QStringLiteral("No devices were removed."));
    else
        out(QStringLiteral("%1 device(s) were removed.").arg(removed));
    return ExitOk;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    logArguments(args);

    const QString command = args.value(0);
    if (!(command == QLatin1String("install") && args.size() == 3)
        && !(command == QLatin1String("remove") && args.size() == 2))
        return usage();
    if (args.last().trimmed().isEmpty())
        return usage(); // an empty hardware id would match every device without one

    // One device console at a time changes the system's devices.
    const QString root = VeltoPlatform::Registry::rootPath();
    QDir().mkpath(root);
    const QString lockPath = root + QStringLiteral("/devcon.lock");
    QLockFile lock(lockPath);
    lock.setStaleLockTime(0);
    if (!lock.lock()) {
        err(QStringLiteral("cannot lock %1").arg(lockPath));
        return ExitFail;
    }
    if (command == QLatin1String("install"))
        return install(args.at(1), args.at(2));
    return remove(args.at(1));
}
