/*
 * Keeps each service as files in one folder, a JSON record, a pid file and a log, and asks /proc
 * whether a pid is alive and what it runs. The methods that read, write or remove these files
 * check the name first, because it becomes part of a path; the path builders themselves do not.
 * Loading a record and writing a record or pid also require the folder to belong to the effective
 * user and to be closed to others. The only state in memory is the folder override, guarded by a
 * mutex.
 */
#include "servicerecord.h"

#include "veltobuildconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QSvcCtl {

namespace {

constexpr int kMaxNameLength = 100;
constexpr qint64 kMaxRecordBytes = 64 * 1024;

QMutex &rootMutex()
{
    static QMutex m;
    return m;
}

QString &rootOverride()
{
    static QString dir;
    return dir;
}

bool writePrivateFile(const QString &path, const QByteArray &data)
{
    // QSaveFile writes to a temporary file and renames it on commit(), so a reader finds the old
    // content or the new, not a half-written file. Each early return drops the temporary file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Set before the data is written, so the content does not lie under wider permissions for a
    // while.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(data) != data.size())
        return false;
    return file.commit();
}

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    // A file above 65536 bytes gives the same empty result as a missing one, which the callers
    // take as no record or no pid.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes)
        return QByteArray();
    return file.read(kMaxRecordBytes);
}

} // namespace

QString ServiceStore::root()
{
    {
        // The returned copy is made while the lock is held. The override goes before the
        // environment variable, which goes before the built-in folders.
        QMutexLocker lock(&rootMutex());
        if (!rootOverride().isEmpty())
            return rootOverride();
    }
    const QString env = qEnvironmentVariable("VELTO_SERVICE_ROOT");
    if (!env.isEmpty())
        return QDir::cleanPath(QFileInfo(env).absoluteFilePath());
    if (::geteuid() == 0)
        return QStringLiteral(VELTO_SERVICE_SYSTEM_ROOT);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
         + QStringLiteral(VELTO_SERVICE_USER_SUBDIR);
}

void ServiceStore::setRootOverride(const QString &dir)
{
    QMutexLocker lock(&rootMutex());
    // Made absolute when it is set, so a later change of the working directory does not move the
    // folder.
    rootOverride() = dir.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

bool ServiceStore::isValidName(const QString &name)
{
    // Refusing a leading dot rules out "." and "..". As a slash is not among the characters
    // allowed below, a valid name is a single path component.
    if (name.isEmpty() || name.size() > kMaxNameLength || name.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        // Spelled out because QChar::isLetterOrNumber() would also accept letters and digits
        // beyond ASCII.
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                     || u == '.' || u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool ServiceStore::ensurePrivateRoot(bool create)
{
    const QString dir = root();
    if (dir.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(dir);
    struct stat st {};
    // lstat() does not follow a link, so a symbolic link in the folder's place fails the S_ISDIR
    // test below.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT || !create)
            return false;
        const QFileInfo info(dir);
        if (!QDir().mkpath(info.absolutePath()))
            return false;
        // The parents get default permissions, but the folder itself is private from the start.
        // EEXIST means that someone else created it meanwhile; the second lstat() then decides
        // whether what is there will do.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (::lstat(native.constData(), &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // A folder with mode 0755 has 0055 left after the mask and is narrowed to 0700; one that is
    // already 0700 is not touched.
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

QString ServiceStore::recordPath(const QString &name)
{
    return root() + QLatin1Char('/') + name + QStringLiteral(".json");
}

QString ServiceStore::pidPath(const QString &name)
{
    return root() + QLatin1Char('/') + name + QStringLiteral(".pid");
}

QString ServiceStore::logPath(const QString &name)
{
    return root() + QLatin1Char('/') + name + QStringLiteral(".log");
}

std::optional<ServiceRecord> ServiceStore::load(const QString &name)
{
    // A lookup must not create the folder, hence false; without a folder nothing is installed.
    if (!isValidName(name) || !ensurePrivateRoot(false))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(readSmallFile(recordPath(name)));
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    ServiceRecord record;
    record.name = o.value(QStringLiteral("name")).toString();
    record.executable = o.value(QStringLiteral("executable")).toString();
    const QJsonValue args = o.value(QStringLiteral("arguments"));
    // The name inside the record must match the file it was read from. Missing arguments stand for
    // none, but a value that is not an array rejects the record.
    if (record.name != name || !QDir::isAbsolutePath(record.executable) || !(args.isArray() || args.isUndefined()))
        return std::nullopt;
    // One entry that is not a string rejects the whole record, as skipping it would shift the
    // arguments after it.
    for (const QJsonValue &a : args.toArray()) {
        if (!a.isString())
            return std::nullopt;
        record.arguments << a.toString();
    }
    return record;
}

bool ServiceStore::save(const ServiceRecord &record)
{
    if (!isValidName(record.name) || !ensurePrivateRoot())
        return false;
    QJsonObject o;
    o.insert(QStringLiteral("name"), record.name);
    o.insert(QStringLiteral("executable"), record.executable);
    o.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(record.arguments));
    return writePrivateFile(recordPath(record.name), QJsonDocument(o).toJson(QJsonDocument::Indented));
}

bool ServiceStore::remove(const QString &name)
{
    if (!isValidName(name))
        return false;
    // The result speaks for the record alone: a pid file that was not there is no failure. The log
    // file stays.
    removePid(name);
    return QFile::remove(recordPath(name));
}

qint64 ServiceStore::readPid(const QString &name)
{
    if (!isValidName(name))
        return 0;
    bool ok = false;
    const qint64 pid = readSmallFile(pidPath(name)).trimmed().toLongLong(&ok);
    // "4242\n" gives 4242; an empty, missing or malformed file gives 0. Pids up to 1 are refused
    // because kill() treats 0 and negative values as process groups, and 1 is init.
    return ok && pid > 1 ? pid : 0;
}

bool ServiceStore::writePid(const QString &name, qint64 pid)
{
    if (!isValidName(name) || !ensurePrivateRoot())
        return false;
    return writePrivateFile(pidPath(name), QByteArray::number(pid) + '\n');
}

void ServiceStore::removePid(const QString &name)
{
    if (isValidName(name))
        QFile::remove(pidPath(name));
}

bool ServiceStore::processAlive(qint64 pid)
{
    if (pid <= 1)
        return false;
    // "pid (comm) S ...": the state follows the last ')', as comm may hold anything.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.read(4096);
    const int close = line.lastIndexOf(')');
    // In "4242 (my app) S 1" the state stands two places after the last ')'. A line cut off before
    // it counts as no process.
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    // A zombie keeps its /proc entry until its parent collects it, so it counts as ended;
    // otherwise waitForExit() could wait for it in vain.
    return state != 'Z' && state != 'X' && state != 'x';
}

bool ServiceStore::processRuns(qint64 pid, const QString &executable)
{
    if (!processAlive(pid))
        return false;
    char target[4096];
    const QByteArray link = QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid));
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    // readlink() cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and is refused. It adds no terminator either, which is why the length is passed
    // on below.
    if (n <= 0 || n >= ssize_t(sizeof target))
        return false;
    const QString exe = QFile::decodeName(QByteArray(target, int(n)));
    // Empty when the registered file no longer exists, and then nothing matches.
    const QString expected = QFileInfo(executable).canonicalFilePath();
    return !expected.isEmpty() && exe == expected;
}

} // namespace QSvcCtl
