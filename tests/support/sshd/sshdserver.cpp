/*
 * Runs a private sshd as a child process for tests. The first start makes the keys and
 * authorized_keys, and each launch writes a fresh sshd_config, starts sshd and waits for its pid
 * file. stop(), kill() and the destructor share one routine that signals the whole process tree
 * found in /proc. Waiting for the server pumps the Qt event loop, so the caller's slots can run
 * before start() returns.
 */
#include "support/sshd/sshdserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VeltoTest {

namespace {

const char SshdPath[] = "/usr/sbin/sshd";
const char KeygenPath[] = "/usr/bin/ssh-keygen";

// Parent process id from /proc/<pid>/stat, or 0.
qint64 parentOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = f.readAll();
    // The program name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last ")". For "12 (a b) S 7 ..." the rest is "S 7 ...", whose field 1 is
    // the parent, 7.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

// The process and all its descendants, parents first.
QList<qint64> processTree(qint64 root)
{
    QList<qint64> all{root};
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    bool grew = true;
    while (grew) {
        // One pass is not enough, because a child can be listed before its parent. With root 100,
        // 900 a child of 100 and 300 a child of 900, the first pass adds 900, the second 300, and
        // the third adds nothing and ends the loop.
        grew = false;
        for (const QString &e : entries) {
            bool ok = false;
            const qint64 pid = e.toLongLong(&ok);
            if (!ok || all.contains(pid))
                continue;
            if (all.contains(parentOf(pid))) {
                all << pid;
                grew = true;
            }
        }
    }
    return all;
}

bool waitUntil(const std::function<bool()> &condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // QProcess learns of its child's end through the event loop, so a plain sleep would leave
        // a condition on its state stale.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

} // namespace

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

SshdServer::SshdServer()
{
    const passwd *pw = ::getpwuid(::geteuid());
    m_userName = pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("root");
}

SshdServer::~SshdServer()
{
    // Must run while m_process and the temporary folder still exist; members are destroyed only
    // after this body.
    stop();
}

bool SshdServer::makeKey(const QString &path)
{
    // ssh-keygen asks before it overwrites an existing file, and nobody is there to answer. The
    // removal also means that a name already used in the folder loses its old key.
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".pub"));
    QProcess keygen;
    keygen.start(QString::fromLatin1(KeygenPath),
                 {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                  QString(), QStringLiteral("-C"), QStringLiteral("velto-test"), QStringLiteral("-f"), path});
    if (!keygen.waitForFinished(20000) || keygen.exitCode() != 0) {
        m_error = QStringLiteral("ssh-keygen failed: ") + QString::fromLocal8Bit(keygen.readAllStandardError());
        return false;
    }
    return true;
}

bool SshdServer::regenerateHostKey()
{
    return makeKey(m_dir.path() + QStringLiteral("/host_ed25519"));
}

QString SshdServer::makeUnauthorisedKey(const QString &name)
{
    const QString path = m_dir.path() + QLatin1Char('/') + name;
    return makeKey(path) ? path : QString();
}

bool SshdServer::prepare()
{
    if (m_prepared)
        return true;
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0700);
    // The privilege-separation folder that sshd insists on.
    if (!QFileInfo::exists(QStringLiteral("/run/sshd"))) {
        QDir().mkpath(QStringLiteral("/run/sshd"));
        ::chmod("/run/sshd", 0755);
    }
    // Both keys are made anew here, so a host key from regenerateHostKey() before the first start
    // is replaced.
    if (!regenerateHostKey() || !makeKey(userKeyPath()))
        return false;
    if (!QFile::copy(userKeyPath() + QStringLiteral(".pub"), m_dir.path() + QStringLiteral("/authorized_keys"))) {
        m_error = QStringLiteral("could not write authorized_keys");
        return false;
    }
    // Set only after every step worked, so a failed attempt is repeated at the next start, while
    // later starts keep the same keys.
    m_prepared = true;
    return true;
}

bool SshdServer::start(quint16 port)
{
    if (isRunning())
        return true;
    if (!QFileInfo::exists(QString::fromLatin1(SshdPath))) {
        m_error = QStringLiteral("no %1").arg(QString::fromLatin1(SshdPath));
        return false;
    }
    if (!prepare())
        return false;
    // A restart without a port picks a new one; pass port() to come back at the same address.
    m_port = port ? port : freeLoopbackPort();
    const QString dir = m_dir.path();
    const QString pidFile = dir + QStringLiteral("/sshd.pid");
    // A pid file left by a killed server would end the wait below before the new one listens.
    QFile::remove(pidFile);

    QFile config(dir + QStringLiteral("/sshd_config"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("could not write sshd_config");
        return false;
    }
    // The first arg() fills %1; the second call fills %2, %3 and %4 together, so a "%" in a path
    // is not taken for a marker. StrictModes is off because sshd would otherwise refuse a key file
    // below a world-writable folder such as /tmp.
    const QString text = QStringLiteral(
                             "Port %1\n"
                             "ListenAddress 127.0.0.1\n"
                             "HostKey %2/host_ed25519\n"
                             "PidFile %3\n"
                             "AuthorizedKeysFile %2/authorized_keys\n"
                             "AuthorizedKeysCommand none\n"
                             "AllowUsers %4\n"
                             "PubkeyAuthentication yes\n"
                             "PasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\n"
                             "HostbasedAuthentication no\n"
                             "UsePAM no\n"
                             "PermitRootLogin prohibit-password\n"
                             "StrictModes no\n"
                             "AllowTcpForwarding yes\n"
                             "PermitOpen any\n"
                             "X11Forwarding no\n"
                             "PrintMotd no\n"
                             "UseDNS no\n"
                             "MaxStartups 50\n"
                             "LogLevel ERROR\n")
                             .arg(m_port)
                             .arg(dir, pidFile, m_userName);
    config.write(text.toUtf8());
    config.close();

    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With -D sshd does not detach, so m_process follows the listening server itself and its
    // process id is the root of the tree to end. -e sends its log to stderr, which is forwarded to
    // the test's own.
    m_process.start(QString::fromLatin1(SshdPath),
                    {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), config.fileName()});
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("sshd did not start: ") + m_process.errorString();
        return false;
    }
    m_pid = m_process.processId();
    // sshd writes its pid file once it listens.
    const bool ready = waitUntil([&] { return QFileInfo::exists(pidFile) || m_process.state() != QProcess::Running; },
                                 10000);
    // The wait also ends when sshd exits early, for example on a bad configuration, so the state
    // has to be checked again.
    if (!ready || m_process.state() != QProcess::Running) {
        m_error = QStringLiteral("sshd did not come up on port %1").arg(m_port);
        stop();
        return false;
    }
    return true;
}

bool SshdServer::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

void SshdServer::endProcesses(int signal)
{
    if (m_pid <= 0)
        return;
    // Session processes first, so that none of them outlives the test.
    QList<qint64> tree = processTree(m_pid);
    // The list was taken before any signal, since orphans get another parent and could no longer
    // be found. It holds parents first, so walking it backwards reaches children first.
    for (int i = tree.size() - 1; i >= 0; --i)
        ::kill(pid_t(tree.at(i)), signal);
    // Waiting also reaps the child. A server that outlasts SIGTERM for five seconds is killed.
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(5000)) {
        ::kill(pid_t(m_pid), SIGKILL);
        m_process.waitForFinished(2000);
    }
    m_pid = 0;
}

void SshdServer::stop()
{
    endProcesses(SIGTERM);
}

void SshdServer::kill()
{
    endProcesses(SIGKILL);
}

} // namespace VeltoTest
