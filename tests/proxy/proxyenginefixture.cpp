/*
 * Writes a shell script named proxywright into a temporary folder and points AppProgram at that
 * folder until destruction. The script and the C++ side communicate only through two files beside
 * it, runs.txt and exitcode.
 */
#include "proxyenginefixture.h"

#include "platform/appprogram.h"

#include <QFile>
#include <QMutexLocker>

StandInProxyProgram::StandInProxyProgram()
{
    if (!dir_.isValid())
        return;
    logPath_ = dir_.filePath(QStringLiteral("runs.txt"));
    QFile script(dir_.filePath(QStringLiteral("proxywright")));
    if (!script.open(QIODevice::WriteOnly))
        return;
    script.write("#!/bin/sh\n"
                 "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/runs.txt\"\n"
                 "code=$(cat \"$(dirname \"$0\")/exitcode\" 2>/dev/null || echo 0)\n"
                 "echo \"stand-in proxywright $*\"\n"
                 "exit \"$code\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    VeltoPlatform::AppProgram::setApplicationDir(dir_.path());
    valid_ = true;
}

StandInProxyProgram::~StandInProxyProgram()
{
    VeltoPlatform::AppProgram::setApplicationDir(QString());
}

// A missing file means no run since construction or clearRuns(), and gives an empty list.
QStringList StandInProxyProgram::runs() const
{
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void StandInProxyProgram::clearRuns()
{
    QFile::remove(logPath_);
}

void StandInProxyProgram::setExitCode(int code)
{
    // The script reads this file at each run; until it exists, the exit code is 0.
    QFile file(dir_.filePath(QStringLiteral("exitcode")));
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::number(code));
}
