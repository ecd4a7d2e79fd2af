/*
 * Launches the service program, learns its port from its own output, and exchanges newline-ended
 * commands with it over loopback TCP. The port is known only after a successful start, so commands
 * must come later. A generated shell script takes OpenVPN's place and leaves traces in a folder,
 * from which the pid helpers tell what was launched and whether it still runs.
 */
#include "servicerunner.h"

#include "support/common/testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

ServiceRunner::~ServiceRunner()
{
    stop();
}

bool ServiceRunner::start(const QStringList &serviceArgs, const QStringList &prefix)
{
    const QString program = VeltoTest::binDir() + QStringLiteral("/veltovpnserv");
    QStringList args = prefix;
    args << program << QStringLiteral("--port") << QStringLiteral("0") << serviceArgs;
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setReadChannel(QProcess::StandardOutput);
    // The list is passed by reference, so it has already lost its first entry when the process
    // starts: with the prefix "ip netns exec NAME", ip is run and the rest, service path included,
    // become its arguments.
    process_.start(args.takeFirst(), args);
    if (!process_.waitForStarted(10000))
        return false;
    QDeadlineTimer deadline(15000);
    static const QRegularExpression re(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    while (!deadline.hasExpired()) {
        // Buffered lines are checked first, because waiting reports only newly arrived data.
        if (!process_.canReadLine() && !process_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        while (process_.canReadLine()) {
            const auto m = re.match(QString::fromUtf8(process_.readLine()));
            if (m.hasMatch()) {
                port_ = quint16(m.captured(1).toUInt());
                return true;
            }
        }
    }
    output_ = QString::fromLocal8Bit(process_.readAllStandardError());
    return false;
}

void ServiceRunner::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(15000)) {
        process_.kill();
        process_.waitForFinished();
    }
}

QByteArray readAnswerLine(QTcpSocket &socket, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            return QByteArray();
    }
    QByteArray line = socket.readLine();
    line.chop(1);
    return line;
}

QByteArray ServiceRunner::command(const QByteArray &line, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port_);
    if (!socket.waitForConnected(timeoutMs))
        return QByteArray();
    socket.write(line + '\n');
    return readAnswerLine(socket, timeoutMs);
}

QString writeFakeOpenVpn(const QString &folder, const QString &recordDir)
{
    QDir().mkpath(recordDir);
    const QString path = folder + QStringLiteral("/fake-openvpn");
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // exec keeps the shell's pid, so the recorded number is that of the sleeping process. The copy
    // comes before the pid line, so a reader who sees the pid need not wait for cp.
    f.write("#!/bin/sh\n"
            "# $1 is --config, $2 the configuration file\n"
            "cp \"$2\" '" + recordDir.toUtf8() + "/config.'$$\n"
            "echo $$ >> '" + recordDir.toUtf8() + "/pids'\n"
            "exec sleep 600\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QList<qint64> recordedPids(const QString &recordDir)
{
    QList<qint64> pids;
    QFile f(recordDir + QStringLiteral("/pids"));
    if (!f.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            pids.append(line.trimmed().toLongLong());
    }
    return pids;
}

bool processAlive(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    // A zombie is gone for our purposes.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.readAll();
    // The name in parentheses may itself hold blanks or brackets, so the last bracket counts: in
    // "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
    const int close = s.lastIndexOf(')');
    return close < 0 || s.mid(close + 2, 1) != "Z";
}
