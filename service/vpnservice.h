#pragma once

#include "directivevalidator.h"
#include "killswitch.h"
#include "openvpnlauncher.h"
#include "statefolder.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>

namespace VeltoService {

struct ServiceOptions {
    QString stateDir;
    QString openVpnProgram;
    QString nftProgram;
    bool applyFirewall = false;
};

// Carries out the commands of the client link: "setup_kill_switch" and "start". Every
// command line gets exactly one short answer line.
class VpnService : public QObject
{
    Q_OBJECT
public:
    explicit VpnService(const ServiceOptions &options, QObject *parent = nullptr);

    // Prepares the state folder; false with errorString() when it cannot be trusted.
    bool prepare();
    QString errorString() const { return error_; }

    // One command line in, one answer line out (without the line end).
    QByteArray handleLine(const QByteArray &line);
    // Stops OpenVPN and removes the firewall table the service put in place.
    void shutdown();

    static QString configFileName();

private:
    QByteArray setupKillSwitch(const QJsonObject &command);
    QByteArray start(const QJsonObject &command);

    StateFolder state_;
    KillSwitch killSwitch_;
    OpenVpnLauncher *openVpn_;
    QString error_;
};

} // namespace VeltoService
