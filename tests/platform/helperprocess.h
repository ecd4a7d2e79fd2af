#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A second process of the platform tests, started from velto_platform_helper (or another
// program), whose stdout lines the test waits for.
class HelperProcess
{
public:
    explicit HelperProcess(const QStringList &arguments, const QString &program = QString());
    ~HelperProcess();

    bool started() const { return m_started; }
    qint64 pid() const { return m_process.processId(); }
    // The next stdout line, waiting up to timeoutMs; empty when none came.
    QString nextLine(int timeoutMs = 10000);
    // Kills with SIGKILL and reaps.
    void killHard();
    // Waits for the end; the exit code, or -1 when it did not end or crashed.
    int waitForExit(int timeoutMs = 10000);
    QProcess &process() { return m_process; }

    static QString helperPath();

private:
    QProcess m_process;
    QByteArray m_buffer;
    bool m_started = false;
};
