#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace VeltoTest {

// A free TCP port on 127.0.0.1 at the time of the call.
quint16 freeLoopbackPort();

// Runs /usr/sbin/sshd in the foreground on 127.0.0.1 with a configuration, a host key and
// one authorised user key, all made in a temporary folder when the server first starts.
// Only public-key login of the current user with that key is allowed; TCP forwarding is on.
class SshdServer
{
public:
    SshdServer();
    ~SshdServer();

    // Starts the server, on port when given, else on a free port. False with errorString().
    bool start(quint16 port = 0);
    // Ends the server and every session process it started (by their process ids).
    void stop();
    // The same with SIGKILL: clients see their connections break.
    void kill();
    bool isRunning() const;

    // Makes a new host key; takes effect at the next start.
    bool regenerateHostKey();
    // A new key pair that the server does not accept; returns the private key's path.
    QString makeUnauthorisedKey(const QString &name);

    quint16 port() const { return m_port; }
    QString userName() const { return m_userName; }
    QString userKeyPath() const { return m_dir.path() + QStringLiteral("/user_ed25519"); }
    QString folder() const { return m_dir.path(); }
    QString errorString() const { return m_error; }

private:
    bool prepare();
    bool makeKey(const QString &path);
    void endProcesses(int signal);

    QTemporaryDir m_dir;
    QProcess m_process;
    qint64 m_pid = 0;
    quint16 m_port = 0;
    QString m_userName;
    QString m_error;
    bool m_prepared = false;
};

} // namespace VeltoTest
