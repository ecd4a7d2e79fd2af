#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A machine of its own for one test: an empty registry, an empty device root and a
// devcon argument log in a temporary folder. The folders are exported to the
// environment, so devcon and tapmend started from the test see the same machine.
class TapMachine
{
public:
    TapMachine();
    ~TapMachine();

    bool isValid() const { return dir_.isValid(); }
    QString path(const QString &relative = QString()) const;
    QString registryRoot() const { return path(QStringLiteral("registry")); }
    QString deviceRoot() const { return path(QStringLiteral("devices")); }

    // One network device as a driver installation leaves it: the class entry (ComponentId,
    // NetCfgInstanceId), the connection name under the network key (none when name is
    // empty) and, when withDevice is set, a free device file.
    void addAdapter(const QString &classEntry, const QString &componentId, const QString &guid,
                    const QString &name, bool withDevice = true);
    void createDevice(const QString &guid);

    // The argument lists devcon was run with, in order.
    QList<QStringList> devconRuns() const;

private:
    QTemporaryDir dir_;
};

// A driver folder in the layout the supervisor expects, with devcon linked to the built
// device console (or to another program) and the driver packages a test asks for.
class DriverFolder
{
public:
    explicit DriverFolder(const QString &root);
    QString path() const { return root_; }
    QString devconPath() const;
    QString packagePath(const QString &subdir, const QString &inf) const;

    // Links devcon/<arch>/devcon to program (default: the built device console).
    void linkDevcon(const QString &program = QString());
    // A network driver package whose model lists hardwareId as spelled here.
    void writePackage(const QString &subdir, const QString &inf, const QString &hardwareId);
    void writeAllPackages();

private:
    QString root_;
};

// Holds an adapter's device the way a running tunnel does: a child process with an
// exclusive lock on the device file, until stopped.
class DeviceHolder
{
public:
    explicit DeviceHolder(const QString &devicePath);
    ~DeviceHolder();
    // True once the child holds the lock.
    bool waitHeld();

private:
    QString path_;
    QProcess process_;
};

// Everything written to standard output (by this process and by the programs it runs
// with forwarded channels) between construction and take().
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    QByteArray take();

private:
    int savedFd_ = -1;
    QString file_;
    std::unique_ptr<QTemporaryDir> dir_;
};

// The supervisor's own console lines, without those of the device console.
QStringList supervisorLines(const QByteArray &output);

// The status file as the supervisor writes it: Qt's indented JSON with CR LF line ends.
QByteArray statusDone(const QString &command, const QString &driver);
QByteArray statusError(const QString &message, const QString &driver);

QByteArray readFile(const QString &path);
