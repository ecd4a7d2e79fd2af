/*
 * Runs helper processes for the tests and polls the files they write. A file that can't be opened
 * reads as an empty string, so waiting for text also covers a file that does not exist yet.
 */
#include "support/common/childprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <csignal>

namespace VeltoTest {

QString readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

bool waitForFileText(const QString &path, const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (readFile(path).contains(text))
            return true;
        // Polling a file another process writes: there is no signal to wait on.
        QThread::msleep(20);
    }
    // One last look after the deadline, so text that came during the final sleep counts, and a
    // timeout of 0 still checks once.
    return readFile(path).contains(text);
}

ChildProcess::~ChildProcess()
{
    kill();
}

bool ChildProcess::start(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
{
    process_.setProcessEnvironment(env);
    process_.start(program, arguments);
    return process_.waitForStarted(10000);
}

// On a timeout the process keeps running and exitCode is left untouched; a process ended by a
// signal gives false and -1.
bool ChildProcess::terminate(int timeoutMs, int *exitCode)
{
    if (process_.state() == QProcess::NotRunning)
        return false;
    ::kill(pid_t(process_.processId()), SIGTERM);
    const bool ended = process_.waitForFinished(timeoutMs);
    if (ended && exitCode)
        *exitCode = process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    return ended && process_.exitStatus() == QProcess::NormalExit;
}

void ChildProcess::kill()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

} // namespace VeltoTest
