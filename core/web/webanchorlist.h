#pragma once

#include "qvelto_global.h"
#include "web/webanchor.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

class QXmlStreamReader;

namespace QVelto {

// The anchors of the web API in the order they are tried, with a cursor on the current one,
// the CA chains anchors may name and the fixed tunnel anchor used while the VPN is up.
// Read from a VMS file (XML); when no file yields an anchor, one built-in anchor is used, so
// the list is never empty. A copy shares the anchors and the CA map with its original and
// stays valid when the original is gone.
class QVELTO_EXPORT WebAnchorList
{
public:
    explicit WebAnchorList(const QString &vmsFilePath = QString(), bool providingIpAnchors = false);
    WebAnchorList(const WebAnchorList &other) = default;
    WebAnchorList &operator=(const WebAnchorList &other) = default;

    void readFirstAnchor();
    void readNextAnchor();
    bool atEnd();
    QSharedPointer<WebAnchor> currentAnchor();
    bool setFirstAnchor(int orderNumber);
    void setProvidingIpAnchors(bool on);
    void setTunnelMode(bool on) { tunnelMode_ = on; }
    bool tunnelMode() const { return tunnelMode_; }

    // Read-only views for the manager and for diagnostics.
    int count() const { return anchors_.size(); }
    QSharedPointer<WebAnchor> anchorAt(int index) const { return anchors_.value(index); }
    QSharedPointer<WebAnchor> tunnelAnchor() const { return tunnelAnchor_; }
    bool providingIpAnchors() const { return providingIpAnchors_; }

    // True when `host` is an IPv4 or IPv6 address literal.
    static bool isIpAddressLiteral(const QString &host);

private:
    void loadAnchorList(const QString &path);
    void loadFromXmlFile(const QString &path);
    bool checkVmsFileVersion(const QString &path);
    void readCertificateAuthorityMap(const QString &path);
    void readAnchorList(const QString &path);
    void fillWithSingleAnchor();
    void makeTunnelAnchor();
    void logCurrentAnchor(const char *prefix);

    bool tunnelMode_ = false;
    QSharedPointer<WebAnchor> tunnelAnchor_;
    QList<QSharedPointer<WebAnchor>> anchors_;
    int cursor_ = 0;
    QSharedPointer<CertificateAuthorityMap> caMap_;
    bool providingIpAnchors_ = false;
};

} // namespace QVelto
