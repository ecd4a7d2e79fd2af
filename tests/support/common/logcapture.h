#pragma once

#include <QString>
#include <QStringList>

namespace VeltoTest {

// Collects every message of the Qt logger from the moment an object of it is made while it lives; the messages still
// reach the handler that was installed before. One capture at a time per process; the
// accessors are static, so helpers can read the log without holding the object.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    static QStringList messages();
    static void clear();
    static bool contains(const QString &text);
    // The first message that contains the text (empty when none) and its position (-1).
    static QString find(const QString &text);
    static int indexOf(const QString &text);
};

} // namespace VeltoTest
