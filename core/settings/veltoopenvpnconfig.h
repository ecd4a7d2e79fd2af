#pragma once

#include "qvelto_global.h"

#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace QVelto {

// One OpenVPN connection: the preset or the driver, protocol and encryption it uses, the
// remote port, the tunnel it may run through, and the local details the VPN engine fills
// in before a start. A plain value: copy it freely.
class QVELTO_EXPORT VeltoOpenVpnConfig
{
public:
    // All enumerations are 32-bit ints: a stored or computed value outside the names
    // (a preset -1 or 7) is still a value of the type.
    enum CommonConfigurationType : qint32 {
        Https443TcpConfig = 0,
        OpenVpn1194UdpConfig = 1,
        Qtn78292UdpConfig = 2,
        Ulmar9001Config = 3,
        Dns53UdpConfig = 4,
        Http8080TcpConfig = 5,
        CustomConfig = 6 // built from an option set or a transport, not a preset
    };

    enum DriverType : qint32 { TunDriver = 0, TapDriver = 1 };
    enum Protocol : qint32 { TcpProtocol = 0, UdpProtocol = 1 };
    enum TransportType : qint32 { NoTransport = 0, SshTransport = 1, MurkTransport = 2 };

    // Key of the option-set port table; ordered by driver, protocol, then the flag.
    struct OptionSet {
        DriverType driver = TunDriver;
        Protocol proto = UdpProtocol;
        bool strongEncryption = false;

        bool operator==(const OptionSet &other) const
        {
            return driver == other.driver && proto == other.proto
                   && strongEncryption == other.strongEncryption;
        }
        bool operator<(const OptionSet &other) const
        {
            if (driver != other.driver)
                return driver < other.driver;
            if (proto != other.proto)
                return proto < other.proto;
            return !strongEncryption && other.strongEncryption;
        }
    };

    // Single ports and an inclusive range.
    using PortChoice = QPair<QList<quint16>, QPair<quint16, quint16>>;
    using DirectiveList = QList<QPair<QString, QString>>;

    explicit VeltoOpenVpnConfig(CommonConfigurationType type);
    VeltoOpenVpnConfig(DriverType driver, Protocol proto, bool strongEncryption);
    explicit VeltoOpenVpnConfig(TransportType transport);
    VeltoOpenVpnConfig(const VeltoOpenVpnConfig &) = default;
    VeltoOpenVpnConfig &operator=(const VeltoOpenVpnConfig &) = default;
    ~VeltoOpenVpnConfig() = default;

    static VeltoOpenVpnConfig fromSettingsJson(const QJsonDocument &document);
    // The display name of a preset; "Unknown" outside 0..5.
    static QString commonConfigurationTypeToString(CommonConfigurationType type);

    QJsonDocument toSettingsJson() const;
    // False only when the remote port is 65535.
    bool isValid() const;
    // Sets the remote port when it is allowed for this configuration. Takes any number so
    // that a value outside 0..65535 is refused instead of being cut to its low 16 bits.
    bool trySetRemotePort(qint64 port);
    // The allowed ports as text ("8292, 53, 10001 - 15000"); empty with a transport or
    // without a port table.
    QString portRangeString() const;

    // The OpenVPN directive list: first {"remotes": [remote line]}, then one
    // {name: argument} map per directive.
    QList<QVariant> toVariantList() const;
    QJsonDocument toJson() const;

    CommonConfigurationType commonConf() const { return commonConf_; }

    DirectiveList baseConfig() const { return baseConfig_; }
    void setBaseConfig(const DirectiveList &config) { baseConfig_ = config; }

    DriverType driverType() const { return optionSet_.driver; }
    Protocol proto() const { return optionSet_.proto; }
    bool isStrongEncryption() const { return optionSet_.strongEncryption; }

    TransportType transport() const { return transport_; }

    QString remoteHost() const { return remoteHost_; }
    void setRemoteHost(const QString &host) { remoteHost_ = host; }

    QStringList netGateWayHosts() const { return netGateWayHosts_; }
    void setNetGateWayHosts(const QStringList &hosts) { netGateWayHosts_ = hosts; }

    quint16 remotePort() const { return remotePort_; }

    quint16 managementPort() const { return managementPort_; }
    void setManagementPort(quint16 port) { managementPort_ = port; }

    quint16 transportLocalPort() const { return transportLocalPort_; }
    void setTransportLocalPort(quint16 port) { transportLocalPort_ = port; }

    QString caFilePath() const { return caFilePath_; }
    void setCaFilePath(const QString &path) { caFilePath_ = path; }

    bool autoReconnectEnabled() const { return autoReconnect_; }
    void setAutoReconnectEnabled(bool on) { autoReconnect_ = on; }

    bool routeNoexecEnabled() const { return routeNoexec_; }
    void setRouteNoexecEnabled(bool on) { routeNoexec_ = on; }

    bool remotePortIsRandom() const { return remotePortIsRandom_; }

    QString onlyTunnelIp() const { return onlyTunnelIp_; }
    void setOnlyTunnelIp(const QString &ip) { onlyTunnelIp_ = ip; }

    void setMurkViaTcp(bool viaTcp) { murkViaTcp_ = viaTcp; }

    // Read-only tables, filled when the library is loaded.
    static const QMap<OptionSet, PortChoice> optionSetPortMap_;
    static const QMap<TransportType, QList<quint16>> transportPortMap_;
    static const DirectiveList globalBaseConfig_;

private:
    void initShared();
    // remote port := lo + a uniform draw in [0, hi - lo), when the option set has a range.
    void drawRandomPort();

    CommonConfigurationType commonConf_ = CustomConfig;
    DirectiveList baseConfig_;
    OptionSet optionSet_;
    TransportType transport_ = NoTransport;
    QString remoteHost_;
    QStringList netGateWayHosts_;
    quint16 remotePort_ = 65535;
    quint16 managementPort_ = 7505;
    quint16 transportLocalPort_ = 7555;
    QString caFilePath_;
    bool autoReconnect_ = false;
    bool routeNoexec_ = false;
    bool remotePortIsRandom_ = false;
    QString onlyTunnelIp_;
    bool murkViaTcp_ = false;
};

} // namespace QVelto
