/*
 * Gives each test a private registry, device folder and devcon log, and the pieces to fill them:
 * driver folders, held devices and captured console output. A test makes a TapMachine first, since
 * its constructor redirects the process-wide roots that later registry and device calls use.
 * Adapters and driver packages are then written as plain files, and the devcon log and the
 * captured output are read back to see what the program under test did. The expected status texts
 * are put together by hand, byte for byte, so that they can be compared with a status file.
 */
#include "tapfixture.h"

#include "platform/osinfo.h"
#include "platform/registry.h"
#include "support/common/testsupport.h"
#include "tapwarden/tapadapterinfo.h"
#include "tapwarden/tapregistrykeys.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using VeltoPlatform::Registry;

// The temporary folder exists by now, as a member. The settings made here belong to the whole
// process, and the destructor resets them instead of restoring earlier ones, so two machines must
// not be alive at once.
TapMachine::TapMachine()
{
    Registry::setRootPath(registryRoot());
    TapAdapterInfo::setDeviceRoot(deviceRoot());
    qputenv("VELTO_DEVCON_LOG", QFile::encodeName(path(QStringLiteral("devcon.log"))));
}

TapMachine::~TapMachine()
{
    Registry::setRootPath(QString());
    TapAdapterInfo::setDeviceRoot(QString());
    qunsetenv("VELTO_DEVCON_LOG");
}

QString TapMachine::path(const QString &relative) const
{
    return relative.isEmpty() ? dir_.path() : dir_.filePath(relative);
}

// The order of calls matters: the network key lists its GUIDs in the order their connections were
// written, whatever the class entry numbers are. With an empty name no value is set under the
// connection key.
void TapMachine::addAdapter(const QString &classEntry, const QString &componentId, const QString &guid,
                            const QString &name, bool withDevice)
{
    Registry device = Registry(TapRegistryKeys::networkClass()).subKey(classEntry);
    QVERIFY(device.setValue(QStringLiteral("ComponentId"), componentId));
    QVERIFY(device.setValue(QStringLiteral("NetCfgInstanceId"), guid));
    Registry connection = Registry(TapRegistryKeys::networkConnections()).subKey(guid + QStringLiteral("\\Connection"));
    if (!name.isEmpty())
        QVERIFY(connection.setValue(QStringLiteral("Name"), name));
    if (withDevice)
        createDevice(guid);
}

// The file is closed again on return and carries no lock, which is what makes the device count as
// free.
void TapMachine::createDevice(const QString &guid)
{
    QVERIFY(QDir().mkpath(deviceRoot()));
    QFile device(deviceRoot() + QLatin1Char('/') + guid + QStringLiteral(".tap"));
    QVERIFY(device.open(QIODevice::WriteOnly));
}

// A log that cannot be opened gives an empty list, which a test reads as devcon never having run.
QList<QStringList> TapMachine::devconRuns() const
{
    QList<QStringList> runs;
    QFile log(path(QStringLiteral("devcon.log")));
    if (!log.open(QIODevice::ReadOnly))
        return runs;
    while (!log.atEnd()) {
        // Each line of the log is one JSON array of strings, so arguments with spaces or quotes
        // come back whole. A line that is no JSON array counts as a run without arguments.
        const QJsonArray args = QJsonDocument::fromJson(log.readLine()).array();
        QStringList run;
        for (const QJsonValue &arg : args)
            run << arg.toString();
        runs << run;
    }
    return runs;
}

DriverFolder::DriverFolder(const QString &root)
    : root_(root)
{
}

// The architecture is asked for on each call and not stored. A folder filled under one
// architecture is not found once driverArchitecture() returns another.
QString DriverFolder::devconPath() const
{
    return root_ + QStringLiteral("/devcon/") + VeltoPlatform::OsInfo::driverArchitecture() + QStringLiteral("/devcon");
}

QString DriverFolder::packagePath(const QString &subdir, const QString &inf) const
{
    return root_ + QLatin1Char('/') + subdir + QLatin1Char('/') + VeltoPlatform::OsInfo::driverArchitecture()
        + QLatin1Char('/') + inf;
}

void DriverFolder::linkDevcon(const QString &program)
{
    const QString target = program.isEmpty()
        ? VeltoTest::binDir() + QStringLiteral("/devcon/") + VeltoPlatform::OsInfo::driverArchitecture()
            + QStringLiteral("/devcon")
        : program;
    QVERIFY2(QFileInfo::exists(target), qPrintable(target));
    QVERIFY(QDir().mkpath(QFileInfo(devconPath()).absolutePath()));
    // QFile::link() fails when the link name is taken, so an earlier link goes first. This removes
    // the link and not the program behind it; with no earlier link the failed removal does no
    // harm.
    QFile::remove(devconPath());
    QVERIFY(QFile::link(target, devconPath()));
}

void DriverFolder::writePackage(const QString &subdir, const QString &inf, const QString &hardwareId)
{
    const QString file = packagePath(subdir, inf);
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Text));
    // With the hardware id "tap0901" the model line reads "%Desc%=tap.ndi, tap0901". The id is
    // inserted without any change of case, so a test can try other spellings.
    out.write("[Version]\nSignature=\"$Windows NT$\"\nClass=Net\n"
              "ClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\n\n"
              "[Manufacturer]\n%Maker%=tap,NTamd64\n\n[tap.NTamd64]\n%Desc%=tap.ndi, "
              + hardwareId.toUtf8() + "\n\n[Strings]\nMaker=\"Test\"\nDesc=\"Test TAP Adapter\"\n");
}

// The last two packages list the same hardware id, so only the folder and the inf name tell them
// apart.
void DriverFolder::writeAllPackages()
{
    writePackage(QStringLiteral("tapkivo"), QStringLiteral("OemVista.inf"), QStringLiteral("tapkivo"));
    writePackage(QStringLiteral("tap0901"), QStringLiteral("OemVista.inf"), QStringLiteral("tap0901"));
    writePackage(QStringLiteral("tap0901_legacy"), QStringLiteral("OemWin2k.inf"), QStringLiteral("tap0901"));
}

DeviceHolder::DeviceHolder(const QString &devicePath)
    : path_(devicePath)
{
    // flock holds the lock while cat waits on its input; closing the input ends both.
    process_.start(QStringLiteral("flock"),
                   {QStringLiteral("--exclusive"), devicePath, QStringLiteral("cat")});
}

// Closing the input gives cat its end of file. Waiting for the exit lets the lock go before the
// test continues.
DeviceHolder::~DeviceHolder()
{
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

// Starting the process is not enough, because flock takes the lock some time after it has started.
// The file is therefore probed every 10 ms for up to 5 seconds.
bool DeviceHolder::waitHeld()
{
    if (!process_.waitForStarted(5000))
        return false;
    // Held once a non-blocking lock of our own fails.
    const QByteArray native = QFile::encodeName(path_);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        const int fd = ::open(native.constData(), O_RDWR);
        if (fd < 0)
            return false;
        // If this attempt succeeds, the child does not have the lock yet. Closing the descriptor
        // gives our lock back at once, so the child, which waits for it, can go on.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (held)
            return true;
        QTest::qWait(10);
    }
    return false;
}

StdoutCapture::StdoutCapture()
    : dir_(new QTemporaryDir)
{
    file_ = dir_->filePath(QStringLiteral("stdout"));
    // Text still in the stdio buffer belongs before the capture and must leave through the old
    // descriptor.
    std::fflush(stdout);
    // The swap is made on the descriptor and not on the stdio stream, so child processes that
    // inherit standard output write to the file too. The duplicate keeps the way back.
    savedFd_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(QFile::encodeName(file_).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

StdoutCapture::~StdoutCapture()
{
    take();
}

QByteArray StdoutCapture::take()
{
    // A negative descriptor means the output was already taken. A second call, or the destructor
    // after an explicit take(), returns empty and changes nothing.
    if (savedFd_ < 0)
        return QByteArray();
    // This flush must come before the descriptor is put back, or the last buffered text would miss
    // the file.
    std::fflush(stdout);
    ::dup2(savedFd_, STDOUT_FILENO);
    ::close(savedFd_);
    savedFd_ = -1;
    const QByteArray output = readFile(file_);
    // Show it in the test log as well.
    std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
    std::fflush(stdout);
    return output;
}

// A line is kept when it starts with one of the prefixes, with case and spaces as written. Lines
// are split at LF only, so a CR before it stays in the result.
QStringList supervisorLines(const QByteArray &output)
{
    static const char *const prefixes[] = {"Run: ", "devcon return code: ", "Error: ", "Command done: ",
                                           "OpenVPN ", "Installed ", "Warn: "};
    QStringList lines;
    for (const QByteArray &line : output.split('\n')) {
        for (const char *prefix : prefixes) {
            if (line.startsWith(prefix)) {
                lines << QString::fromLatin1(line);
                break;
            }
        }
    }
    return lines;
}

namespace {
QByteArray jsonString(const QString &text)
{
    QByteArray out = text.toUtf8();
    // Backslashes come first. For a"b the result is a\"b; in the other order the backslash added
    // for the quote would itself be doubled. Control characters are not escaped, so the text must
    // have none.
    out.replace("\\", "\\\\");
    out.replace("\"", "\\\"");
    return '"' + out + '"';
}
} // namespace

// The keys stand in alphabetical order, as QJsonObject sorts them, and each line ends with CR LF,
// including the last.
QByteArray statusDone(const QString &command, const QString &driver)
{
    return "{\r\n    \"command\": " + jsonString(command) + ",\r\n    \"status\": \"done\",\r\n"
           "    \"tap_driver_type\": " + jsonString(driver) + "\r\n}\r\n";
}

QByteArray statusError(const QString &message, const QString &driver)
{
    return "{\r\n    \"error\": " + jsonString(message) + ",\r\n    \"status\": \"error\",\r\n"
           "    \"tap_driver_type\": " + jsonString(driver) + "\r\n}\r\n";
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
