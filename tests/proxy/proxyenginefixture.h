#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Every message of the process while the object lives (and after: until the next one).
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString &text) const;
    void clear();
};

// A stand-in for the browsers' proxy program in an application folder of its own: it
// appends its arguments, one run per line, to a file and exits with a chosen code.
class StandInProxyProgram
{
public:
    StandInProxyProgram();
    ~StandInProxyProgram();

    bool isValid() const { return valid_; }
    QString folder() const { return dir_.path(); }
    QStringList runs() const;
    void clearRuns();
    void setExitCode(int code);

private:
    QTemporaryDir dir_;
    QString logPath_;
    bool valid_ = false;
};
