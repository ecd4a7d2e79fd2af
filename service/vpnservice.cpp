/*
 * Turns one line of JSON into one action and one JSON answer. handleLine() picks the command by
 * name: one records and applies the firewall switches, the other validates a directive list,
 * writes it to the state folder, opens the firewall for its servers and launches OpenVPN. Both
 * share the kill switch object, so the endpoints of the last start also serve a later switch
 * change. prepare() has to succeed before commands are handled, and shutdown() undoes what they
 * set up.
 */
#include "vpnservice.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace VeltoService {

namespace {

QByteArray okAnswer()
{
    return QByteArrayLiteral("{\"ok\":true}");
}

// Also logs the reason, so callers need not do it themselves.
QByteArray errorAnswer(const QString &why)
{
    qWarning().noquote() << "Command refused:" << why;
    const QJsonObject o{{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

VpnService::VpnService(const ServiceOptions &options, QObject *parent)
    : QObject(parent)
    , state_(options.stateDir)
    , killSwitch_(options.nftProgram, options.applyFirewall)
    , openVpn_(new OpenVpnLauncher(options.openVpnProgram, this))
{
}

QString VpnService::configFileName()
{
    return QStringLiteral("openvpn.conf");
}

bool VpnService::prepare()
{
    if (!state_.prepare()) {
        error_ = state_.errorString();
        return false;
    }
    return true;
}

void VpnService::shutdown()
{
    // OpenVPN ends while the rules are still in force; only then is the table removed. With both
    // switches off there is no table to remove, as apply() has already deleted it.
    openVpn_->stop();
    if (killSwitch_.appliesToSystem() && (killSwitch_.killSwitch() || killSwitch_.ipv6LeakProtection()))
        killSwitch_.clear();
}

QByteArray VpnService::handleLine(const QByteArray &line)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    // Valid JSON that is not an object, such as [1], is refused as well.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return errorAnswer(QStringLiteral("not a JSON object"));
    const QJsonObject command = doc.object();
    const QString name = command.value(QStringLiteral("command")).toString();
    if (name == QLatin1String("setup_kill_switch"))
        return setupKillSwitch(command);
    if (name == QLatin1String("start"))
        return start(command);
    return errorAnswer(QStringLiteral("unknown command"));
}

QByteArray VpnService::setupKillSwitch(const QJsonObject &command)
{
    const QJsonValue run = command.value(QStringLiteral("run_kill_switch"));
    const QJsonValue ipv6 = command.value(QStringLiteral("stop_ipv6_leaks"));
    // A missing or mistyped value has to be refused here, because toBool() would read it as false
    // and quietly switch the protection off.
    if (!run.isBool() || !ipv6.isBool())
        return errorAnswer(QStringLiteral("run_kill_switch and stop_ipv6_leaks must be booleans"));
    // The client names its program; nftables cannot tell programs apart, so the rules
    // exempt the OpenVPN endpoints instead of the program.
    qInfo().noquote() << "Kill switch" << (run.toBool() ? "on" : "off") << "IPv6 leak protection"
                      << (ipv6.toBool() ? "on" : "off") << "requested by"
                      << command.value(QStringLiteral("app_path")).toString();
    killSwitch_.setKillSwitch(run.toBool());
    killSwitch_.setIpv6LeakProtection(ipv6.toBool());
    // Also needed when both switches are off, since the script then deletes the table.
    if (!killSwitch_.apply())
        return errorAnswer(killSwitch_.errorString());
    if (!killSwitch_.appliesToSystem())
        qInfo().noquote() << "Firewall changes are not applied (service started without --apply-firewall)";
    return okAnswer();
}

QByteArray VpnService::start(const QJsonObject &command)
{
    const QJsonValue config = command.value(QStringLiteral("config"));
    if (!config.isArray())
        return errorAnswer(QStringLiteral("config must be an array"));
    const QJsonValue tapkivo = command.value(QStringLiteral("tapkivo"));
    // The field may be absent, which toBool() below reads as false.
    if (!tapkivo.isUndefined() && !tapkivo.isBool())
        return errorAnswer(QStringLiteral("tapkivo must be a boolean"));

    DirectiveValidator validator;
    ValidatedConfig validated;
    // Comes before any side effect: a refused list leaves the file, the firewall and a running
    // OpenVPN untouched.
    if (!validator.validate(config.toArray().toVariantList(), &validated))
        return errorAnswer(validator.errorString());
    for (const QString &name : qAsConst(validated.dropped))
        qInfo().noquote() << "Left out" << name << "(not supported by OpenVPN on this system)";
    if (tapkivo.toBool())
        qInfo().noquote() << "tapkivo asks for the product's own TAP driver; on this system OpenVPN creates its own"
                          << validated.device << "device";

    if (!state_.writePrivateFile(configFileName(), validated.fileText))
        return errorAnswer(state_.errorString());

    // With no endpoints the rules accept only loopback and the tunnel device. The start still goes
    // on, as a server on loopback stays reachable.
    if (killSwitch_.killSwitch() && validated.endpoints.isEmpty())
        qWarning().noquote() << "Kill switch on, but the list names no server address outside loopback;"
                             << "OpenVPN cannot reach" << validated.remoteHost;
    // The firewall has to let the new server endpoints through before OpenVPN dials them.
    killSwitch_.setTunnel(validated.device, validated.endpoints);
    // With only the IPv6 protection on, nothing needs to be reapplied, because those rules name
    // neither device nor endpoints. If the rules cannot be set, OpenVPN is not started.
    if (killSwitch_.killSwitch() && !killSwitch_.apply())
        return errorAnswer(killSwitch_.errorString());

    // The previous OpenVPN is stopped only inside this call, so it keeps running when an earlier
    // step fails.
    if (!openVpn_->start(state_.filePath(configFileName())))
        return errorAnswer(openVpn_->errorString());
    return okAnswer();
}

} // namespace VeltoService
