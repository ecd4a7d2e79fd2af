#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include "support/common/logcapture.h"

using VeltoTest::LogCapture;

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
