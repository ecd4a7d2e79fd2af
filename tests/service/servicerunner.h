#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

class QTcpSocket;

// Runs the built veltovpnserv on a system-chosen loopback port, optionally through a
// runner such as "ip netns exec NAME", and talks to it line by line.
class ServiceRunner
{
public:
    ServiceRunner() = default;
    ~ServiceRunner();

    // Starts the service; `prefix` is put before the program (e.g. ip netns exec ...).
    bool start(const QStringList &serviceArgs, const QStringList &prefix = {});
    void stop();
    quint16 port() const { return port_; }
    QProcess &process() { return process_; }
    QString output() const { return output_; }

    // Sends one command line on a fresh connection and returns the answer line.
    QByteArray command(const QByteArray &line, int timeoutMs = 20000);

private:
    QProcess process_;
    quint16 port_ = 0;
    mutable QString output_;
};

// Waits for one line on a socket; empty when none arrives in time.
QByteArray readAnswerLine(QTcpSocket &socket, int timeoutMs = 20000);
// A program that stands in for OpenVPN: it records its pid and a copy of its configuration
// in `recordDir`, then waits until it is stopped.
QString writeFakeOpenVpn(const QString &folder, const QString &recordDir);
// The pids the fake OpenVPN recorded, in start order.
QList<qint64> recordedPids(const QString &recordDir);
bool processAlive(qint64 pid);
