#include "mipeer.h"

#include <QDeadlineTimer>
#include <QtTest>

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
