/*
 * Records Qt log messages in one process-wide list and forwards them to the handler that was there
 * before. The list is guarded by a mutex, since messages may come from different threads, and
 * searches work on a copy of it.
 */
#include "support/common/logcapture.h"

#include <QMutex>
#include <QMutexLocker>

namespace VeltoTest {

namespace {
QMutex g_mutex;
QStringList g_messages;
QtMessageHandler g_previous = nullptr;
int g_captures = 0; // live LogCapture objects; the handler stays while any lives

void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // Held just for the append; the previous handler runs without the lock.
        QMutexLocker lock(&g_mutex);
        g_messages << message;
    }
    if (g_previous)
        g_previous(type, context, message);
}
} // namespace

LogCapture::LogCapture()
{
    clear();
    // The first live capture installs the handler and the last one removes it; a nested capture
    // still empties the shared list.
    if (g_captures++ == 0)
        g_previous = qInstallMessageHandler(handle);
}

LogCapture::~LogCapture()
{
    if (--g_captures == 0) {
        qInstallMessageHandler(g_previous);
        g_previous = nullptr;
    }
}

QStringList LogCapture::messages()
{
    QMutexLocker lock(&g_mutex);
    return g_messages;
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
}

int LogCapture::indexOf(const QString &text)
{
    const QStringList all = messages();
    for (int i = 0; i < all.size(); ++i) {
        if (all.at(i).contains(text))
            return i;
    }
    return -1;
}

QString LogCapture::find(const QString &text)
{
    const int at = indexOf(text);
    return at < 0 ? QString() : messages().at(at);
}

bool LogCapture::contains(const QString &text)
{
    return indexOf(text) >= 0;
}

} // namespace VeltoTest
