#include "mipeer.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QtTest>

namespace {
QMutex mutex;
QStringList captured;
QtMessageHandler previous = nullptr;

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&mutex);
        captured.append(message);
    }
    if (previous)
        previous(type, context, message);
}
} // namespace

LogCapture::LogCapture()
{
    const QtMessageHandler old = qInstallMessageHandler(handler);
    if (old != handler)
        previous = old;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    previous = nullptr;
}

QStringList LogCapture::messages()
{
    QMutexLocker lock(&mutex);
    return captured;
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex);
    captured.clear();
}

bool LogCapture::contains(const QString &text)
{
    for (const QString &m : messages()) {
        if (m.contains(text))
            return true;
    }
    return false;
}

QByteArray readPeerLine(QTcpSocket &socket, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QSignalSpy readable(&socket, &QTcpSocket::readyRead);
    while (!socket.canReadLine()) {
        // Waits on the event loop, so the interface in the same thread gets to write.
        if (deadline.hasExpired() || !readable.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
            return QByteArray();
    }
    QByteArray line = socket.readLine();
    line.chop(1);
    return line;
}
