/*
 * Starts a child process, passes its stdout to a test line by line, and makes sure it is gone when
 * the object is. Output moves from QProcess into a byte buffer, from which nextLine() cuts
 * complete lines. The other methods act on the same QProcess, so no event loop is needed.
 */
#include "helperprocess.h"

#include "support/common/testsupport.h"

#include <QDeadlineTimer>

#include <csignal>

HelperProcess::HelperProcess(const QStringList &arguments, const QString &program)
{
    m_process.setProgram(program.isEmpty() ? helperPath() : program);
    m_process.setArguments(arguments);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.start();
    m_started = m_process.waitForStarted(10000);
}

HelperProcess::~HelperProcess()
{
    if (m_process.state() != QProcess::NotRunning)
        killHard();
}

QString HelperProcess::helperPath()
{
    return VeltoTest::binDir() + QStringLiteral("/velto_platform_helper");
}

QString HelperProcess::nextLine(int timeoutMs)
{
    // One deadline covers the whole call, so output that trickles in without a newline cannot
    // stretch the wait.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const int nl = m_buffer.indexOf('\n');
        if (nl >= 0) {
            const QString line = QString::fromUtf8(m_buffer.left(nl));
            // Bytes after the newline stay for the next call: "held\nbusy\n" gives "held" now and
            // "busy" next time.
            m_buffer.remove(0, nl + 1);
            return line;
        }
        // Output already waiting is read even when the child has ended, so its last lines are not
        // lost.
        if (m_process.bytesAvailable() == 0) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return QString();
            if (!m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))
                && m_process.bytesAvailable() == 0) {
                if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
                    return QString();
                continue;
            }
        }
        m_buffer += m_process.readAllStandardOutput();
    }
}

void HelperProcess::killHard()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGKILL);
    m_process.waitForFinished(10000);
}

int HelperProcess::waitForExit(int timeoutMs)
{
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
        return -1;
    if (m_process.exitStatus() == QProcess::CrashExit)
        return -1;
    return m_process.exitCode();
}
