/*
 * Turns an OpenVPN connection choice into a checked remote port, a small JSON text for the
 * settings, and the directive list handed to the VPN engine. Two fixed tables decide which ports
 * are allowed, one keyed by driver, protocol and encryption, the other by transport. The
 * constructors fill in shared defaults and then pick a port from a preset row, a transport's first
 * port or a random draw. Port 65535 marks a configuration without a usable port, and isValid tests
 * for just that. Hosts, local ports and the CA path must be set before toVariantList, which reads
 * them as they stand.
 */
#include "settings/veltoopenvpnconfig.h"

#include "common/portrange.h"
#include "platform/osinfo.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QVariantMap>

namespace QVelto {

namespace {

// Both name tables are indexed by position here and in fromSettingsJson, so reordering them would
// change both the written directives and how stored text is read.
const char *const kDriverNames[] = {"tun", "tap"};
const char *const kProtocolNames[] = {"tcp", "udp"};

const QString kLoopbackHost = QStringLiteral("127.0.0.1");
// Marks "no usable port". No table below lists 65535 and no range reaches it, so trySetRemotePort
// can never store it as a real choice.
const quint16 kNoPort = 65535;

// Anything other than TapDriver, even a value outside the enumeration, gives "tun", so the array
// index stays 0 or 1.
QString driverName(VeltoOpenVpnConfig::DriverType driver)
{
    return QString::fromLatin1(kDriverNames[driver == VeltoOpenVpnConfig::TapDriver ? 1 : 0]);
}

// Mirrors driverName: anything other than TcpProtocol gives "udp".
QString protocolName(VeltoOpenVpnConfig::Protocol proto)
{
    return QString::fromLatin1(kProtocolNames[proto == VeltoOpenVpnConfig::TcpProtocol ? 0 : 1]);
}

VeltoOpenVpnConfig::OptionSet optionSet(VeltoOpenVpnConfig::DriverType driver,
                                        VeltoOpenVpnConfig::Protocol proto, bool strong)
{
    VeltoOpenVpnConfig::OptionSet set;
    set.driver = driver;
    set.proto = proto;
    set.strongEncryption = strong;
    return set;
}

// Six of the eight combinations have an entry; TAP over TCP has none, with or without strong
// encryption. For such a set no port can be drawn or accepted, so the configuration keeps 65535
// and stays invalid. Each preset's port is also listed among the single ports of its own option
// set, and should remain so when a row changes.
QMap<VeltoOpenVpnConfig::OptionSet, VeltoOpenVpnConfig::PortChoice> makeOptionSetPortMap()
{
    using C = VeltoOpenVpnConfig;
    QMap<C::OptionSet, C::PortChoice> map;
    map.insert(optionSet(C::TunDriver, C::UdpProtocol, false), {{8292, 53}, {10001, 15000}});
    map.insert(optionSet(C::TunDriver, C::UdpProtocol, true), {{443}, {15001, 20000}});
    map.insert(optionSet(C::TapDriver, C::UdpProtocol, false), {{1194}, {20001, 25000}});
    map.insert(optionSet(C::TapDriver, C::UdpProtocol, true), {{9001}, {25001, 30000}});
    map.insert(optionSet(C::TunDriver, C::TcpProtocol, false), {{8292, 8080}, {10001, 15000}});
    map.insert(optionSet(C::TunDriver, C::TcpProtocol, true), {{443}, {15001, 20000}});
    return map;
}

// The order matters: the transport constructor takes the first port as the default, so SSH starts
// at 22 and accepts 2222 only through trySetRemotePort.
QMap<VeltoOpenVpnConfig::TransportType, QList<quint16>> makeTransportPortMap()
{
    QMap<VeltoOpenVpnConfig::TransportType, QList<quint16>> map;
    map.insert(VeltoOpenVpnConfig::SshTransport, {22, 2222});
    map.insert(VeltoOpenVpnConfig::MurkTransport, {8080});
    return map;
}

// Directives that go into each new configuration, whatever its driver or protocol. An empty second
// text means the directive has no argument. The order is kept, because toVariantList appends this
// list right after "dev".
VeltoOpenVpnConfig::DirectiveList makeGlobalBaseConfig()
{
    return {
        {QStringLiteral("client"), QString()},
        {QStringLiteral("resolv-retry"), QStringLiteral("infinite")},
        {QStringLiteral("nobind"), QString()},
        {QStringLiteral("persist-key"), QString()},
        {QStringLiteral("ns-cert-type"), QStringLiteral("server")},
        {QStringLiteral("comp-lzo"), QString()},
        {QStringLiteral("verb"), QStringLiteral("3")},
        {QStringLiteral("reneg-sec"), QStringLiteral("0")},
        {QStringLiteral("mssfix"), QStringLiteral("1400")},
        {QStringLiteral("route-delay"), QStringLiteral("2")},
        {QStringLiteral("redirect-gateway"), QString()},
        {QStringLiteral("auth-user-pass"), QString()},
        {QStringLiteral("hand-window"), QStringLiteral("10")},
        {QStringLiteral("block-outside-dns"), QString()},
    };
}

// One preset: its display name, the three parts of its option set and its fixed remote port.
struct PresetRow {
    const char *name;
    VeltoOpenVpnConfig::DriverType driver;
    VeltoOpenVpnConfig::Protocol proto;
    bool strong;
    quint16 port;
};

// Indexed directly by CommonConfigurationType, so the rows must stay in the order of its values 0
// to 5. The same numbers are stored as "common_config", so moving a row would change what saved
// settings mean.
const PresetRow kPresets[] = {
    {"HTTPS - 443 TCP", VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::TcpProtocol, true, 443},
    {"OpenVPN - 1194 UDP", VeltoOpenVpnConfig::TapDriver, VeltoOpenVpnConfig::UdpProtocol, false, 1194},
    {"QTN7 - 8292 UDP", VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false, 8292},
    {"Ulmar - 9001", VeltoOpenVpnConfig::TapDriver, VeltoOpenVpnConfig::UdpProtocol, true, 9001},
    {"DNS - 53 UDP", VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::UdpProtocol, false, 53},
    {"HTTP - 8080 TCP", VeltoOpenVpnConfig::TunDriver, VeltoOpenVpnConfig::TcpProtocol, false, 8080},
};
// Stands in for a type without a row. Its port of 65535 makes a configuration built from it
// invalid.
const PresetRow kUnknownPreset = {"Unknown", VeltoOpenVpnConfig::TunDriver,
                                  VeltoOpenVpnConfig::UdpProtocol, false, kNoPort};

// The lower bound is checked too, because the enumeration is a signed int that can hold -1.
// CustomConfig (6) has no row and gets the unknown one.
const PresetRow &presetRow(int type)
{
    if (type >= 0 && type < int(sizeof(kPresets) / sizeof(kPresets[0])))
        return kPresets[type];
    return kUnknownPreset;
}

} // namespace

// These tables are filled during static initialisation. A configuration built by a static object
// in another source file may run before that and find them empty.
const QMap<VeltoOpenVpnConfig::OptionSet, VeltoOpenVpnConfig::PortChoice>
    VeltoOpenVpnConfig::optionSetPortMap_ = makeOptionSetPortMap();
const QMap<VeltoOpenVpnConfig::TransportType, QList<quint16>>
    VeltoOpenVpnConfig::transportPortMap_ = makeTransportPortMap();
const VeltoOpenVpnConfig::DirectiveList VeltoOpenVpnConfig::globalBaseConfig_ = makeGlobalBaseConfig();

// Sets what all constructors share, and runs first in each of them. The preset or custom mark,
// option set, transport and random flag are left to the constructor, which must also replace the
// invalid port set here.
void VeltoOpenVpnConfig::initShared()
{
    baseConfig_ = globalBaseConfig_;
    remoteHost_ = kLoopbackHost;
    netGateWayHosts_.clear();
    remotePort_ = kNoPort;
    managementPort_ = 7505;
    transportLocalPort_ = 7555;
    caFilePath_ = QStringLiteral("ca.crt");
    autoReconnect_ = false;
    routeNoexec_ = false;
    onlyTunnelIp_.clear();
    murkViaTcp_ = false;
}

VeltoOpenVpnConfig::VeltoOpenVpnConfig(CommonConfigurationType type)
{
    initShared();
    commonConf_ = type;
    transport_ = NoTransport;
    remotePortIsRandom_ = false;
    // A type outside 0..5 still yields an object, with port 65535, so callers can test isValid
    // instead of checking the number beforehand.
    const PresetRow &row = presetRow(type);
    optionSet_ = optionSet(row.driver, row.proto, row.strong);
    remotePort_ = row.port;
}

VeltoOpenVpnConfig::VeltoOpenVpnConfig(DriverType driver, Protocol proto, bool strongEncryption)
{
    initShared();
    commonConf_ = CustomConfig;
    optionSet_ = optionSet(driver, proto, strongEncryption);
    transport_ = NoTransport;
    remotePortIsRandom_ = true;
    // Needs optionSet_ to be set already, since the draw looks the range up by it. For TAP over
    // TCP nothing is drawn and the port stays 65535.
    drawRandomPort();
}

VeltoOpenVpnConfig::VeltoOpenVpnConfig(TransportType transport)
{
    initShared();
    commonConf_ = CustomConfig;
    optionSet_ = optionSet(TunDriver, UdpProtocol, false);
    transport_ = transport;
    remotePortIsRandom_ = true;
    // Only these two have a port table. Other values, NoTransport among them, are treated as a
    // plain TUN, UDP configuration without strong encryption and get a drawn port.
    if (transport == SshTransport || transport == MurkTransport) {
        const QList<quint16> ports = transportPortMap_.value(transport);
        if (!ports.isEmpty())
            remotePort_ = ports.first();
        // SSH carries a TCP stream, so the OpenVPN connection inside it must use TCP as well; Murk
        // keeps UDP here.
        if (transport == SshTransport)
            optionSet_.proto = TcpProtocol;
    } else {
        drawRandomPort();
    }
}

void VeltoOpenVpnConfig::drawRandomPort()
{
    // Without an entry the port is left untouched, which in a constructor means it is still 65535.
    const auto it = optionSetPortMap_.constFind(optionSet_);
    if (it == optionSetPortMap_.constEnd())
        return;
    const quint16 lo = it->second.first;
    const quint16 hi = it->second.second;
    // Guards the draw below, which needs a lower bound smaller than the upper one. An empty or
    // reversed range gives its first value.
    if (hi <= lo) {
        remotePort_ = lo;
        return;
    }
    // The upper bound itself is never drawn.
    remotePort_ = static_cast<quint16>(QRandomGenerator::global()->bounded(int(lo), int(hi)));
}

// Reads the keys in a fixed order of precedence: an SSH transport first, then a preset number,
// then the custom fields. The first match wins, so {"transport": "ssh", "common_config": 2} gives
// an SSH configuration. The result is always an object; failure shows only through isValid.
VeltoOpenVpnConfig VeltoOpenVpnConfig::fromSettingsJson(const QJsonDocument &document)
{
    // This constructor draws a random port, so the port has to be overwritten for the object to
    // count as invalid.
    VeltoOpenVpnConfig invalid(NoTransport);
    invalid.remotePort_ = kNoPort;

    if (!document.isObject())
        return invalid;
    const QVariantMap map = document.object().toVariantMap();

    if (map.value(QStringLiteral("transport")).toString() == QLatin1String("ssh")) {
        VeltoOpenVpnConfig ssh(SshTransport);
        if (map.contains(QStringLiteral("port"))) {
            // A refused port (or one that is no whole number) leaves 22.
            if (const auto port = portFromVariant(map.value(QStringLiteral("port"))))
                ssh.trySetRemotePort(*port);
        }
        return ssh;
    }

    if (map.contains(QStringLiteral("common_config"))) {
        // A text that is no number converts to 0.
        const int n = map.value(QStringLiteral("common_config")).toInt();
        // The unsigned cast catches negative numbers with the same test: -1 becomes 4294967295. 6
        // is refused too, since a custom configuration is described by its own fields and not by a
        // number.
        if (static_cast<unsigned>(n) > 5)
            return invalid;
        return VeltoOpenVpnConfig(static_cast<CommonConfigurationType>(n));
    }

    // Missing fields fall back to UDP, TUN, no strong encryption and a random port, so an empty
    // object is a valid configuration.
    const QString protoText = map.value(QStringLiteral("protocol"), QStringLiteral("udp")).toString();
    const QString driverText = map.value(QStringLiteral("driver"), QStringLiteral("tun")).toString();
    const bool strong = map.value(QStringLiteral("encryption"), false).toBool();
    const QString portText = map.value(QStringLiteral("port"), QStringLiteral("random")).toString();

    // The comparison is exact and case-sensitive: "TCP" or an unknown word counts as UDP, and
    // likewise "TAP" counts as TUN.
    const Protocol proto = protoText == QLatin1String(kProtocolNames[0]) ? TcpProtocol : UdpProtocol;
    const DriverType driver = driverText == QLatin1String(kDriverNames[1]) ? TapDriver : TunDriver;

    // Draws a random port first. A stored port then replaces it only if the option set allows it;
    // with TUN, UDP and no strong encryption, "53" is taken, while "443" or "abc" leaves the drawn
    // port.
    VeltoOpenVpnConfig custom(driver, proto, strong);
    if (portText != QLatin1String("random")) {
        bool ok = false;
        const qlonglong port = portText.toLongLong(&ok, 10);
        if (ok)
            custom.trySetRemotePort(port);
    }
    return custom;
}

QString VeltoOpenVpnConfig::commonConfigurationTypeToString(CommonConfigurationType type)
{
    return QString::fromLatin1(presetRow(type).name);
}

// Writes one of the three shapes that fromSettingsJson reads. Host, management port, CA path and
// the other local details are not stored.
QJsonDocument VeltoOpenVpnConfig::toSettingsJson() const
{
    QVariantMap map;
    // Must be tested before the preset mark, because an SSH configuration also carries
    // CustomConfig and would otherwise be written as a custom one.
    if (transport_ == SshTransport) {
        map.insert(QStringLiteral("transport"), QStringLiteral("ssh"));
        map.insert(QStringLiteral("port"), int(remotePort_));
    } else if (commonConf_ == CustomConfig) {
        map.insert(QStringLiteral("protocol"), protocolName(optionSet_.proto));
        map.insert(QStringLiteral("driver"), driverName(optionSet_.driver));
        map.insert(QStringLiteral("encryption"), optionSet_.strongEncryption);
        // A drawn port is stored as the word, not the number, so a new one is drawn at the next
        // read. A port accepted by trySetRemotePort is stored as a number.
        map.insert(QStringLiteral("port"), remotePortIsRandom_ ? QStringLiteral("random")
                                                               : QString::number(remotePort_));
    } else {
        map.insert(QStringLiteral("common_config"), int(commonConf_));
    }
    return QJsonDocument(QJsonObject::fromVariantMap(map));
}

bool VeltoOpenVpnConfig::isValid() const
{
    return remotePort_ != kNoPort;
}

bool VeltoOpenVpnConfig::trySetRemotePort(qint64 value)
{
    // Narrows to 16 bits only after the range check; otherwise 65589 would turn into 53 and pass.
    const std::optional<quint16> port = portFromNumber(value);
    if (!port)
        return false;

    bool allowed = false;
    // With a transport, only its own short list counts and the option set's range is ignored. A
    // transport without a list refuses each port.
    if (transport_ != NoTransport) {
        allowed = transportPortMap_.value(transport_).contains(*port);
    } else {
        const auto it = optionSetPortMap_.constFind(optionSet_);
        if (it != optionSetPortMap_.constEnd()) {
            // Both ends of the range are accepted here, so 15000 can be set by hand for 10001 -
            // 15000 although drawRandomPort never picks it.
            allowed = it->first.contains(*port)
                      || (*port >= it->second.first && *port <= it->second.second);
        }
    }
    if (!allowed)
        return false;
    remotePort_ = *port;
    // Cleared only on success, so a refused number leaves both the port and the way it is saved as
    // they were.
    remotePortIsRandom_ = false;
    return true;
}

QString VeltoOpenVpnConfig::portRangeString() const
{
    if (transport_ != NoTransport)
        return QString();
    const auto it = optionSetPortMap_.constFind(optionSet_);
    if (it == optionSetPortMap_.constEnd())
        return QString();
    QString text;
    for (const quint16 port : it->first)
        text += QString::number(port) + QLatin1String(", ");
    text += QString::number(it->second.first) + QLatin1String(" - ") + QString::number(it->second.second);
    return text;
}

// Builds the directives in order, then wraps each in its own map. A single map would not do:
// "route" can occur several times and the order would be lost.
QList<QVariant> VeltoOpenVpnConfig::toVariantList() const
{
    const QString proto = protocolName(optionSet_.proto);
    DirectiveList directives;
    directives.append({QStringLiteral("dev"), driverName(optionSet_.driver)});
    directives.append(baseConfig_);

    if (optionSet_.strongEncryption) {
        directives.append({QStringLiteral("auth"), QStringLiteral("SHA256")});
        directives.append({QStringLiteral("cipher"), QStringLiteral("AES-256-CBC")});
        directives.append({QStringLiteral("keysize"), QStringLiteral("256")});
        directives.append({QStringLiteral("tls-cipher"),
                           QStringLiteral("TLS-DHE-RSA-WITH-AES-256-CBC-SHA:"
                                          "TLS-DHE-DSS-WITH-AES-256-CBC-SHA:"
                                          "TLS-RSA-WITH-AES-256-CBC-SHA")});
    }

    // The exit notice is an OpenVPN option for UDP; over TCP the closing connection tells the
    // server, and the retry options for connecting apply instead.
    if (optionSet_.proto == UdpProtocol) {
        directives.append({QStringLiteral("explicit-exit-notify"), QString()});
    } else {
        directives.append({QStringLiteral("connect-retry"), QStringLiteral("2")});
        directives.append({QStringLiteral("connect-timeout"), QStringLiteral("5")});
        directives.append({QStringLiteral("connect-retry-max"), QStringLiteral("3")});
    }

    // With management-client OpenVPN itself connects to this local port, so a listener must be
    // there before the start. It then holds until released and asks for the credentials over the
    // same connection.
    directives.append({QStringLiteral("management"),
                       QStringLiteral("127.0.0.1 ") + QString::number(managementPort_)});
    directives.append({QStringLiteral("management-client"), QString()});
    directives.append({QStringLiteral("management-query-passwords"), QString()});
    directives.append({QStringLiteral("management-hold"), QString()});

    // The quotes keep a path with spaces together as one argument.
    directives.append({QStringLiteral("ca"), QLatin1Char('"') + caFilePath_ + QLatin1Char('"')});

    // Turns OpenVPN's soft restart signal into an exit, so a lost connection ends the process
    // instead of reconnecting.
    if (!autoReconnect_)
        directives.append({QStringLiteral("remap-usr1"), QStringLiteral("SIGTERM")});
    if (routeNoexec_)
        directives.append({QStringLiteral("route-noexec"), QString()});
    if (!onlyTunnelIp_.isEmpty())
        directives.append({QStringLiteral("route"), onlyTunnelIp_ + QLatin1String(" 255.255.255.255 vpn_gateway")});

    // The real server must stay reachable outside the VPN, or the transport's own packets would be
    // routed into the tunnel they carry. Each host gets a route through the normal gateway; the
    // remote host is added only if not already listed. A loopback remote host needs no such route.
    if (transport_ != NoTransport && remoteHost_ != kLoopbackHost) {
        QStringList hosts = netGateWayHosts_;
        if (!hosts.contains(remoteHost_, Qt::CaseSensitive))
            hosts.append(remoteHost_);
        for (const QString &host : qAsConst(hosts))
            directives.append({QStringLiteral("route"), host + QLatin1String(" 255.255.255.255 net_gateway")});
    }

    if (transport_ == MurkTransport && !murkViaTcp_)
        directives.append({QStringLiteral("fragment"), QStringLiteral("1400")});

    // Windows before 8 needs bigger socket buffers for UDP.
    if (optionSet_.proto == UdpProtocol && !VeltoPlatform::OsInfo::isWindows8OrGreater()) {
        directives.append({QStringLiteral("sndbuf"), QStringLiteral("393216")});
        directives.append({QStringLiteral("rcvbuf"), QStringLiteral("393216")});
    }

    const QString remoteLine = transport_ != NoTransport
                                   ? kLoopbackHost + QLatin1Char(' ') + QString::number(transportLocalPort_)
                                         + QLatin1Char(' ') + proto
                                   : remoteHost_ + QLatin1Char(' ') + QString::number(remotePort_)
                                         + QLatin1Char(' ') + proto;

    QList<QVariant> list;
    QVariantMap remotes;
    remotes.insert(QStringLiteral("remotes"), QVariantList{remoteLine});
    list.append(remotes);
    for (const auto &directive : qAsConst(directives)) {
        QVariantMap entry;
        entry.insert(directive.first, directive.second);
        list.append(entry);
    }
    return list;
}

QJsonDocument VeltoOpenVpnConfig::toJson() const
{
    return QJsonDocument::fromVariant(toVariantList());
}

} // namespace QVelto
