#pragma once

#include "qvelto_global.h"
#include "veltobuildconfig.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

namespace QVelto {

// The built-in endpoints, key and time-outs of the web-service client, taken from the build
// settings (cmake/buildconfig/web.cmake).
//
// Test hooks: in builds with tests (VELTO_WEB_TEST_HOOKS is 1) a test may replace any of
// these values through setOverrides() before it creates the objects that read them, and put
// them back with resetOverrides(). Builds without tests have no such setter.
class QVELTO_EXPORT WebServiceConfig
{
public:
    using Resolver = QPair<QHostAddress, quint16>;

    WebServiceConfig() = delete;

    static QString resourceVmsPath();

    static QString fallbackAnchorHost();
    static int fallbackAnchorPort();
    static QString tunnelAnchorAddress();
    static int tunnelAnchorPort();
    static QString tunnelAnchorCommonName();
    static QString cloudGatewayKey();

    // The resolvers whose TCP port the scanner tries, in order.
    static QList<Resolver> dnsResolvers();
    // "address:port;address:port" ("[v6]:port" for IPv6); unusable entries are dropped.
    static QList<Resolver> parseResolvers(const QString &text);

    static int firstAnchorTimeout();
    static int dnsCheckTimeout();
    static int otherAnchorTimeout();

#if VELTO_WEB_TEST_HOOKS
    // Empty texts, empty lists and negative numbers keep the built-in value.
    struct Overrides
    {
        QString fallbackAnchorHost;
        int fallbackAnchorPort = -1;
        QString tunnelAnchorAddress;
        int tunnelAnchorPort = -1;
        QString tunnelAnchorCommonName;
        QList<Resolver> dnsResolvers;
        bool noDnsResolvers = false;
        int firstAnchorTimeout = -1;
        int dnsCheckTimeout = -1;
        int otherAnchorTimeout = -1;
    };
    static void setOverrides(const Overrides &overrides);
    static void resetOverrides();
#endif
};

} // namespace QVelto
