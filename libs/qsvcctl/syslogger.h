#pragma once

#include "qsvcctl_global.h"

#include <QString>

namespace QSvcCtl {

// The process's log file. init() opens the file (append, mode 0600, its folder created
// 0700) and installs a Qt message handler that writes every message with a time stamp and
// its level to the file, flushed line by line, and still to stderr. A later init() switches
// to the new file. Values after "password=" are masked in every line, whatever the caller
// did to hide them.
class QSVCCTL_EXPORT SysLogger
{
public:
    // False when the file cannot be opened; messages then keep going where they went.
    static bool init(const QString &logFilePath);
    // Puts the previous message handler back and closes the file.
    static void shutdown();
    // The file written now, empty before init() and after shutdown().
    static QString logFilePath();

    // The message as it is written: the value after each "password=" (any case) replaced
    // by "****", up to the next '&', blank, quote or end of text.
    static QString maskSecrets(const QString &message);
};

} // namespace QSvcCtl
