#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTcpSocket>

// Collects every log message of the process, so tests can check what reached the log.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    static QStringList messages();
    static void clear();
    static bool contains(const QString &text);
};

// Reads lines the management interface writes to a peer socket.
QByteArray readPeerLine(QTcpSocket &socket, int timeoutMs = 5000);
