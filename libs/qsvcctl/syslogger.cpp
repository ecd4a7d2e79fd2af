/*
 * Sends Qt's log messages to an append-only file and to stderr, with passwords masked. init()
 * opens and checks the new file first, and only then swaps it into the shared LoggerState and
 * installs messageHandler. From then on Qt calls the handler, which builds one line and writes it
 * while holding the state's mutex. shutdown() undoes both steps, after which init() can start
 * again.
 */
#include "syslogger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QSvcCtl {

namespace {

struct LoggerState {
    QMutex mutex;
    int fd = -1;
    QString path;
    bool installed = false;
    QtMessageHandler previous = nullptr;
};

// Never destroyed: messages logged while other statics are torn down at exit still find it.
LoggerState &state()
{
    static LoggerState *s = new LoggerState;
    return *s;
}

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "debug";
    case QtInfoMsg: return "info";
    case QtWarningMsg: return "warning";
    case QtCriticalMsg: return "critical";
    case QtFatalMsg: return "fatal";
    }
    return "unknown";
}

// write() may take only part of the data, so the loop advances by the amount taken. An interrupted
// call is repeated; another error drops the rest of the line.
void writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= n;
    }
}

// Creates the missing folders of the path with mode 0700.
bool makePrivateFolders(const QString &dir)
{
    // Folders are made from the top down: for /a/b/c with only /a present, the recursion stops at
    // /a, then b and c are created. The root is its own parent, which ends the recursion there.
    const QString clean = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean && !makePrivateFolders(parent))
        return false;
    // EEXIST counts as success because another process may create the folder after the check
    // above.
    return ::mkdir(QFile::encodeName(clean).constData(), 0700) == 0 || errno == EEXIST;
}

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Masking and formatting happen before the lock is taken, so other threads wait only for the
    // writes. The lock keeps lines from mixing and the descriptor from being closed halfway
    // through one.
    const QString text = SysLogger::maskSecrets(message);
    const QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8()
                          + " [" + levelName(type) + "] " + text.toUtf8() + '\n';
    LoggerState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fd >= 0)
        writeAll(s.fd, line); // O_APPEND, no user-space buffer: each line is on disk as written
    writeAll(STDERR_FILENO, line);
}

} // namespace

QString SysLogger::maskSecrets(const QString &message)
{
    static const QRegularExpression re(QStringLiteral("(password=)[^&\\s\"']*"),
                                       QRegularExpression::CaseInsensitiveOption);
    if (!message.contains(QLatin1String("password="), Qt::CaseInsensitive))
        return message;
    QString masked = message;
    // The captured prefix keeps its spelling: "Password=x1&b=2" becomes "Password=****&b=2".
    masked.replace(re, QStringLiteral("\\1****"));
    return masked;
}

bool SysLogger::init(const QString &logFilePath)
{
    if (logFilePath.isEmpty())
        return false;
    const QFileInfo info(logFilePath);
    if (!makePrivateFolders(info.absolutePath()))
        return false;
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // A file that existed with a looser mode is narrowed: the log can hold account data.
    struct stat st {};
    // The checks use the open descriptor, so they concern the very file that will be written. Mode
    // 0644 masked with 0077 leaves 0044 and is narrowed to 0600; a device or pipe is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return false;
    }

    LoggerState &s = state();
    {
        QMutexLocker lock(&s.mutex);
        if (s.fd >= 0)
            ::close(s.fd);
        s.fd = fd;
        s.path = info.absoluteFilePath();
        // Installing twice would return messageHandler itself as the previous handler, and
        // shutdown() would then put that back instead of the original.
        if (!s.installed) {
            s.previous = qInstallMessageHandler(messageHandler);
            s.installed = true;
        }
    }
    return true;
}

void SysLogger::shutdown()
{
    LoggerState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.installed) {
        qInstallMessageHandler(s.previous);
        s.installed = false;
        s.previous = nullptr;
    }
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    s.path.clear();
}

QString SysLogger::logFilePath()
{
    LoggerState &s = state();
    QMutexLocker lock(&s.mutex);
    return s.path;
}

} // namespace QSvcCtl
