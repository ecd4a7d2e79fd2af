#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace VeltoTest {

// Waits until the file exists and contains the text, up to timeoutMs; true when it does.
bool waitForFileText(const QString &path, const QString &text, int timeoutMs);
QString readFile(const QString &path);

// A child process that is always ended, killed if need be, when the object goes.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    QProcess &process() { return process_; }
    bool start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    // Sends SIGTERM and waits; true when the process ended on its own, with its exit code.
    bool terminate(int timeoutMs, int *exitCode = nullptr);
    void kill();
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
};

} // namespace VeltoTest
