#pragma once

#include "support/common/childprocess.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real ss-server on a loopback port. Its configuration, password included, lives in a 0600
// file in a 0700 folder that goes with the object; the command line names only that file.
// Connections the server opens for its clients leave from `outboundAddress`, so a peer can
// tell traffic that went through it.
class SsServerProcess
{
public:
    SsServerProcess() = default;
    ~SsServerProcess();

    bool start(const QString &method, const QString &password, const QString &outboundAddress = QString());
    void stop();

    quint16 port() const { return port_; }
    QString errorString() const { return error_; }
    QString configPath() const;

private:
    bool tryStart(const QString &method, const QString &password, const QString &outboundAddress);

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<VeltoTest::ChildProcess> process_;
    quint16 port_ = 0;
    QString error_;
};
