#pragma once

#include "directivevalidator.h"

#include <QString>
#include <QStringList>

namespace VeltoService {

// The kill switch and the IPv6 leak protection as one nftables table of the service's own.
// While the kill switch is on, outgoing traffic leaves only through loopback, the tunnel
// device and towards the OpenVPN server endpoints of the current start; the IPv6 leak
// protection drops all IPv6 but loopback. Without permission to apply (the service was
// not started with the firewall option) the state is only recorded.
class KillSwitch
{
public:
    KillSwitch(const QString &nftProgram, bool applyToSystem);

    void setKillSwitch(bool on) { killSwitch_ = on; }
    void setIpv6LeakProtection(bool on) { ipv6Protection_ = on; }
    // The tunnel device type ("tun" or "tap") and the server addresses of the current start.
    void setTunnel(const QString &device, const QList<Endpoint> &endpoints);

    bool killSwitch() const { return killSwitch_; }
    bool ipv6LeakProtection() const { return ipv6Protection_; }
    bool appliesToSystem() const { return apply_; }

    // The nft script that replaces the service's table with the recorded state (or removes it).
    QByteArray ruleset() const;
    // Puts the recorded state in place; true when it is in force (or only recorded).
    bool apply();
    // Removes the service's table.
    bool clear();
    QString errorString() const { return error_; }

    static QString tableName();

private:
    bool runNft(const QByteArray &script);

    QString nft_;
    bool apply_;
    bool killSwitch_ = false;
    bool ipv6Protection_ = false;
    QString device_ = QStringLiteral("tun");
    QList<Endpoint> endpoints_;
    QString error_;
};

} // namespace VeltoService
