#pragma once

#include "profile.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QProcess;

namespace QSS {

// One run of the helper program velto-sslocal: a local SOCKS5 server that carries its
// connections through the ShadowSocks server of the profile. The profile travels to the
// helper through its standard input; the helper's own messages go to the debug log.
// Destroying the object stops the helper (SIGTERM, then SIGKILL).
class LocalRelayProcess : public QObject
{
    Q_OBJECT

public:
    // The helper listens on listenAddress:listenPort; port 0 picks a free port.
    LocalRelayProcess(const Profile &profile, const QByteArray &listenAddress, quint16 listenPort,
                      QObject *parent = nullptr);
    ~LocalRelayProcess() override;

    // Starts the helper; listening() or failed() follows.
    void start();
    // Waits (blocking) until the helper listens or fails; true when it listens.
    bool waitForListening(int timeoutMs);

    bool isListening() const { return port_ != 0; }
    quint16 port() const { return port_; }
    QString errorString() const { return error_; }

    // The helper program beside the application's programs.
    static QString helperPath();

signals:
    void listening(quint16 port);
    void failed(const QString &reason);

private:
    void onStandardOutput();
    void onStandardError();
    void onFinished(int exitCode);
    void onErrorOccurred();
    void fail(const QString &reason);
    QByteArray configuration() const;
    void stop();

    Profile profile_;
    QByteArray listenAddress_;
    quint16 listenPort_ = 0;
    QProcess *process_ = nullptr;
    QByteArray stdoutBuffer_;
    QByteArray stderrBuffer_;
    quint16 port_ = 0;
    bool failed_ = false;
    QString error_;
};

} // namespace QSS
