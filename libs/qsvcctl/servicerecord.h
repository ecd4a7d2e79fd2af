#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace QSvcCtl {

// The files behind a registered service, all in one private folder: "<name>.json" (the
// registration: name, executable, arguments), "<name>.pid" (the pid of the running
// process) and "<name>.log" (its output). Not exported: ServiceController's helper.
struct ServiceRecord {
    QString name;
    QString executable;
    QStringList arguments;

    bool operator==(const ServiceRecord &o) const
    {
        return name == o.name && executable == o.executable && arguments == o.arguments;
    }
};

class ServiceStore
{
public:
    // The folder: the override, else VELTO_SERVICE_ROOT, else the system folder for root
    // and a folder under the user's data folder for everybody else.
    static QString root();
    static void setRootOverride(const QString &dir);

    // Letters, digits, '.', '_' and '-', not starting with '.', at most 100 characters.
    static bool isValidName(const QString &name);

    // The folder exists (created 0700 if needed), belongs to this user, is no link, and
    // nobody else can write to it; false otherwise: records from such a folder would name
    // programs that somebody else chose. With create unset a missing folder is false.
    static bool ensurePrivateRoot(bool create = true);

    static QString recordPath(const QString &name);
    static QString pidPath(const QString &name);
    static QString logPath(const QString &name);

    static std::optional<ServiceRecord> load(const QString &name);
    static bool save(const ServiceRecord &record);
    static bool remove(const QString &name);

    static qint64 readPid(const QString &name);
    static bool writePid(const QString &name, qint64 pid);
    static void removePid(const QString &name);

    // The process lives (not a zombie) and runs the given executable.
    static bool processRuns(qint64 pid, const QString &executable);
    static bool processAlive(qint64 pid);
};

} // namespace QSvcCtl
