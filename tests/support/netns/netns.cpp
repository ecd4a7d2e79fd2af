/*
 * Builds network namespaces for tests by running the ip tool, and switches threads into them with
 * setns(). A NetNamespace goes from create() through run(), start() or enter() to destroy(), which
 * ends the processes inside before it removes the name. Processes begun with start() belong to the
 * object and are deleted in killAll(). One counter numbers namespaces and interfaces alike.
 */
#include "support/netns/netns.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace VeltoTest {

namespace {

std::atomic<int> counter{0};
// The namespace the calling thread was in at the first enter(), kept open from then on as the
// place leave() goes back to.
int originalNamespaceFd = -1;

const QString ipProgram = QStringLiteral("/usr/sbin/ip");

// Signal 0 only checks that the process exists, and EPERM means it does but may not be signalled.
// A zombie still counts as alive. Pids of 0 and below are ruled out because kill() takes them as
// groups of processes.
bool processAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace

// The timeout applies to starting and to finishing separately, so a call can take about twice
// timeoutMs. output is left untouched unless the program finished in time.
bool runProgram(const QString &program, const QStringList &args, QByteArray *output, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(timeoutMs))
        return false;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    const QByteArray out = p.readAll();
    if (output)
        *output = out;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Gives names such as velto-dns-4321-0. Keep tag to letters, digits and underscores, since
// removeStale() finds the pid by the hyphens around it.
NetNamespace::NetNamespace(const QString &tag)
    : name_(QStringLiteral("velto-%1-%2-%3").arg(tag).arg(QCoreApplication::applicationPid()).arg(counter++))
{
}

NetNamespace::~NetNamespace()
{
    destroy();
}

// Of the 15 characters Linux allows, the v, up to 5 pid digits and up to 3 from tag leave 6 for
// the counter. Pid 1234567 with tag "a" and counter 4 gives v34567a4.
QString NetNamespace::uniqueInterfaceName(const QString &tag)
{
    return QStringLiteral("v%1%2%3").arg(QCoreApplication::applicationPid() % 100000).arg(tag.left(3)).arg(counter++);
}

void NetNamespace::removeStale()
{
    QByteArray out;
    if (!runProgram(ipProgram, {QStringLiteral("netns"), QStringLiteral("list")}, &out))
        return;
    // ip may print an id after the name, so the pattern has no end anchor and captures the name
    // alone.
    static const QRegularExpression re(QStringLiteral("^(velto-[A-Za-z0-9_]+-(\\d+)-\\d+)"));
    for (const QByteArray &line : out.split('\n')) {
        const auto m = re.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        const qint64 pid = m.captured(2).toLongLong();
        if (pid != QCoreApplication::applicationPid() && !processAlive(pid))
            runProgram(ipProgram, {QStringLiteral("netns"), QStringLiteral("delete"), m.captured(1)});
    }
}

bool NetNamespace::create()
{
    removeStale();
    QByteArray out;
    if (!runProgram(ipProgram, {QStringLiteral("netns"), QStringLiteral("add"), name_}, &out)) {
        error_ = QStringLiteral("ip netns add %1: %2").arg(name_, QString::fromLocal8Bit(out));
        return false;
    }
    // Set before the next step so that the destructor also deletes a namespace whose loopback
    // failed to come up.
    created_ = true;
    if (!run({ipProgram, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, &out)) {
        error_ = QStringLiteral("lo up: %1").arg(QString::fromLocal8Bit(out));
        return false;
    }
    return true;
}

bool NetNamespace::run(const QStringList &command, QByteArray *output, int timeoutMs)
{
    QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), name_};
    args += command;
    return runProgram(ipProgram, args, output, timeoutMs);
}

// The returned process stays owned by the namespace, and the pointer is no longer valid after
// killAll().
QProcess *NetNamespace::start(const QStringList &command, QProcess::ProcessChannelMode mode)
{
    auto *p = new QProcess;
    p->setProcessChannelMode(mode);
    QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), name_};
    args += command;
    // "ip netns exec" execs the command, so the pid is the command's own.
    p->start(ipProgram, args);
    p->waitForStarted(10000);
    processes_.append(p);
    return p;
}

QList<qint64> NetNamespace::pids() const
{
    QList<qint64> result;
    QByteArray out;
    if (!created_ || !runProgram(ipProgram, {QStringLiteral("netns"), QStringLiteral("pids"), name_}, &out))
        return result;
    for (const QByteArray &line : out.split('\n')) {
        bool ok = false;
        const qint64 pid = line.trimmed().toLongLong(&ok);
        if (ok && pid > 0)
            result.append(pid);
    }
    return result;
}

void NetNamespace::killAll()
{
    QList<qint64> all = pids();
    // Adds started processes that pids() missed, for example one that has not yet entered the
    // namespace, or all of them when ip failed.
    for (const QPointer<QProcess> &p : qAsConst(processes_)) {
        if (p && p->state() != QProcess::NotRunning && !all.contains(p->processId()))
            all.append(p->processId());
    }
    for (qint64 pid : qAsConst(all))
        ::kill(pid_t(pid), SIGTERM);
    // The 5 seconds are shared by all pids: if the first one uses them up, the others get SIGKILL
    // as soon as their turn comes, if still alive.
    QDeadlineTimer deadline(5000);
    for (qint64 pid : qAsConst(all)) {
        while (processAlive(pid) && !deadline.hasExpired()) {
            // Reap our own children so that they do not linger as zombies.
            for (const QPointer<QProcess> &p : qAsConst(processes_)) {
                if (p && p->processId() == pid)
                    p->waitForFinished(50);
            }
            QThread::msleep(20);
        }
        if (processAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
    for (const QPointer<QProcess> &p : qAsConst(processes_)) {
        if (p) {
            p->waitForFinished(2000);
            delete p.data();
        }
    }
    processes_.clear();
}

void NetNamespace::destroy()
{
    if (!created_)
        return;
    // Deleting only removes the name; the kernel keeps a namespace as long as a process is in it,
    // so the processes go first.
    killAll();
    runProgram(ipProgram, {QStringLiteral("netns"), QStringLiteral("delete"), name_});
    created_ = false;
}

bool NetNamespace::enter()
{
    // Network namespaces are set per thread, hence thread-self. Only the first call saves, as a
    // later one may already come from inside a test namespace.
    if (originalNamespaceFd < 0)
        originalNamespaceFd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const QByteArray path = "/run/netns/" + QFile::encodeName(name_);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

bool NetNamespace::leave()
{
    return originalNamespaceFd >= 0 && ::setns(originalNamespaceFd, CLONE_NEWNET) == 0;
}

bool joinWithVeth(NetNamespace &a, const QString &addressA, NetNamespace &b, const QString &addressB,
                  const QString &ipv6A, const QString &ipv6B, QString *error)
{
    const QString ifA = NetNamespace::uniqueInterfaceName(QStringLiteral("a"));
    const QString ifB = NetNamespace::uniqueInterfaceName(QStringLiteral("b"));
    QByteArray out;
    const auto fail = [&](const QString &step) {
        if (error)
            *error = step + QStringLiteral(": ") + QString::fromLocal8Bit(out);
        return false;
    };
    // Both ends are created straight in their namespaces, so neither appears in the caller's own.
    if (!runProgram(ipProgram, {QStringLiteral("link"), QStringLiteral("add"), ifA, QStringLiteral("netns"), a.name(),
                                QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                                QStringLiteral("name"), ifB, QStringLiteral("netns"), b.name()}, &out))
        return fail(QStringLiteral("veth"));
    const auto setUp = [&](NetNamespace &ns, const QString &ifName, const QString &v4, const QString &v6) {
        if (!ns.run({ipProgram, QStringLiteral("addr"), QStringLiteral("add"), v4, QStringLiteral("dev"), ifName}, &out))
            return false;
        // Without nodad an IPv6 address stays tentative for a while after the link comes up, and
        // binding to it fails.
        if (!v6.isEmpty()
            && !ns.run({ipProgram, QStringLiteral("-6"), QStringLiteral("addr"), QStringLiteral("add"), v6,
                        QStringLiteral("dev"), ifName, QStringLiteral("nodad")}, &out))
            return false;
        return ns.run({ipProgram, QStringLiteral("link"), QStringLiteral("set"), ifName, QStringLiteral("up")}, &out);
    };
    if (!setUp(a, ifA, addressA, ipv6A))
        return fail(QStringLiteral("address of ") + ifA);
    if (!setUp(b, ifB, addressB, ipv6B))
        return fail(QStringLiteral("address of ") + ifB);
    return true;
}

} // namespace VeltoTest
