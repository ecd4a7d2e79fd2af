/*
 * Returns web-service settings from build constants; in builds with test hooks, overrides come
 * first for the values read through VELTO_WEB_VALUE and for the resolver list. The overrides sit
 * in one object for the whole process and are looked up on each call, so a change reaches later
 * calls but not values already fetched.
 */
#include "web/webserviceconfig.h"

#include "common/portrange.h"

#include <QDebug>

namespace QVelto {

namespace {

#if VELTO_WEB_TEST_HOOKS
// Built on first use, so it does not depend on the order in which other statics are initialized.
WebServiceConfig::Overrides &overrides()
{
    static WebServiceConfig::Overrides values;
    return values;
}

QString pick(const QString &overridden, const char *builtIn)
{
    return overridden.isEmpty() ? QString::fromUtf8(builtIn) : overridden;
}

// Zero is a real override: pick(0, 80) gives 0, while pick(-1, 80) gives 80.
int pick(int overridden, int builtIn)
{
    return overridden < 0 ? builtIn : overridden;
}
#endif

} // namespace

#if VELTO_WEB_TEST_HOOKS
#define VELTO_WEB_VALUE(field, builtIn) pick(overrides().field, builtIn)
#else
// The field name is dropped here, since neither overrides() nor the Overrides type exists without
// the test hooks.
#define VELTO_WEB_VALUE(field, builtIn) (builtIn)
#endif

QString WebServiceConfig::resourceVmsPath()
{
    return QStringLiteral(":/appres/data/vms.xml");
}

QString WebServiceConfig::fallbackAnchorHost()
{
    return QString(VELTO_WEB_VALUE(fallbackAnchorHost, VELTO_WEB_FALLBACK_ANCHOR_HOST));
}

int WebServiceConfig::fallbackAnchorPort()
{
    return VELTO_WEB_VALUE(fallbackAnchorPort, VELTO_WEB_FALLBACK_ANCHOR_PORT);
}

QString WebServiceConfig::tunnelAnchorAddress()
{
    return QString(VELTO_WEB_VALUE(tunnelAnchorAddress, VELTO_WEB_TUNNEL_ANCHOR_ADDRESS));
}

int WebServiceConfig::tunnelAnchorPort()
{
    return VELTO_WEB_VALUE(tunnelAnchorPort, VELTO_WEB_TUNNEL_ANCHOR_PORT);
}

QString WebServiceConfig::tunnelAnchorCommonName()
{
    return QString(VELTO_WEB_VALUE(tunnelAnchorCommonName, VELTO_WEB_TUNNEL_ANCHOR_COMMON_NAME));
}

QString WebServiceConfig::cloudGatewayKey()
{
    return QString::fromUtf8(VELTO_WEB_CLOUD_GATEWAY_KEY);
}

QList<WebServiceConfig::Resolver> WebServiceConfig::dnsResolvers()
{
#if VELTO_WEB_TEST_HOOKS
    // An empty override list means the built-in resolvers, so having none at all needs its own
    // flag, tested first.
    if (overrides().noDnsResolvers)
        return {};
    if (!overrides().dnsResolvers.isEmpty())
        return overrides().dnsResolvers;
#endif
    return parseResolvers(QString::fromUtf8(VELTO_WEB_DNS_RESOLVERS));
}

QList<WebServiceConfig::Resolver> WebServiceConfig::parseResolvers(const QString &text)
{
    QList<Resolver> result;
    const QStringList entries = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        // The last colon marks the port, because an IPv6 address has colons of its own. In
        // "[v6]:53" it is at index 4, which leaves "[v6]" as host and, without the brackets, "v6".
        // Index 0, as in ":53", means there is no host.
        const int colon = entry.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0) {
            qWarning() << "WebServiceConfig::parseResolvers() - resolver without port skipped:" << entry;
            continue;
        }
        QString host = entry.left(colon);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        const QHostAddress address(host);
        const std::optional<quint16> port = portFromString(entry.mid(colon + 1));
        // A bad entry costs only itself; the usable ones keep their order. Port 0 counts as bad.
        if (address.isNull() || !port || *port == 0) {
            qWarning() << "WebServiceConfig::parseResolvers() - unusable resolver skipped:" << entry;
            continue;
        }
        result.append(qMakePair(address, *port));
    }
    return result;
}

int WebServiceConfig::firstAnchorTimeout()
{
    return VELTO_WEB_VALUE(firstAnchorTimeout, VELTO_WEB_FIRST_ANCHOR_TIMEOUT_MS);
}

int WebServiceConfig::dnsCheckTimeout()
{
    return VELTO_WEB_VALUE(dnsCheckTimeout, VELTO_WEB_DNS_CHECK_TIMEOUT_MS);
}

int WebServiceConfig::otherAnchorTimeout()
{
    return VELTO_WEB_VALUE(otherAnchorTimeout, VELTO_WEB_OTHER_ANCHOR_TIMEOUT_MS);
}

#if VELTO_WEB_TEST_HOOKS
void WebServiceConfig::setOverrides(const Overrides &values)
{
    // Replaces the whole set, so a field the caller left at its default returns to the built-in
    // value.
    overrides() = values;
}

void WebServiceConfig::resetOverrides()
{
    overrides() = Overrides();
}
#endif

} // namespace QVelto
