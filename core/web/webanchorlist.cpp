/*
 * Builds an ordered list of web API addresses from a VMS XML file and walks it with a cursor.
 * Loading tries the given file, then the built-in resource, then a single configured anchor, so
 * construction ends with at least one entry. For each file the version is checked first, then the
 * CA chains are read, then the anchors, because an anchor that names an unknown CA is dropped.
 * readFirstAnchor(), readNextAnchor() and atEnd() move and test the cursor, and currentAnchor()
 * reads it unless tunnel mode puts the separate tunnel anchor in its place.
 */
#include "web/webanchorlist.h"

#include "common/portrange.h"
#include "web/webserviceconfig.h"

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QUrl>
#include <QXmlStreamReader>

namespace QVelto {

namespace {

// A VMS file is a few kilobytes; anything far larger is not one.
constexpr qint64 kMaxVmsFileSize = 8 * 1024 * 1024;

bool readVmsFile(const QString &path, QByteArray &contents)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    if (file.size() > kMaxVmsFileSize) {
        qWarning().noquote() << "WebAnchorList - VMS file too large, ignored: " + path;
        return false;
    }
    // Asks for one byte more than the limit, so a file that grew after the size check, or whose
    // reported size was too small, is still noticed and refused.
    contents = file.read(kMaxVmsFileSize + 1);
    return contents.size() <= kMaxVmsFileSize;
}

// Reads the child elements of the element the reader stands on, up to its end tag, a parse
// error or the end of the document. Children with empty text are left out; a later child of
// the same name replaces an earlier one. Returns false when the element was cut short.
bool readChildTexts(QXmlStreamReader &xml, QHash<QString, QString> &values)
{
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError())
            return false;
        // readElementText() below consumes each child's own end tag, so an end tag seen here is
        // that of the enclosing element.
        if (xml.isEndElement())
            return true;
        if (xml.isStartElement()) {
            const QString name = xml.name().toString();
            const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            if (xml.hasError())
                return false;
            if (!text.isEmpty())
                values.insert(name, text);
        }
    }
    return false;
}

// A host as the URL will carry it: brackets of an IPv6 literal removed; empty when the text
// is no valid host name or address (a scheme, path, port or user part is refused).
QString normalisedHost(const QString &text)
{
    QString host = text;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        return {};
    if (WebAnchorList::isIpAddressLiteral(host))
        return host;
    QUrl url;
    // The URL serves only as a strict test of the name; the host is returned as it was written,
    // not in the form QUrl makes of it.
    url.setHost(host, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    return host;
}

QString describeCertificate(const QSslCertificate &certificate)
{
    return QStringLiteral("[expires %1, issuer %2 / %3]")
        .arg(certificate.expiryDate().toString(Qt::ISODate),
             certificate.issuerInfo(QSslCertificate::Organization).join(QLatin1Char(',')),
             certificate.issuerInfo(QSslCertificate::CommonName).join(QLatin1Char(',')));
}

} // namespace

WebAnchorList::WebAnchorList(const QString &vmsFilePath, bool providingIpAnchors)
    : caMap_(QSharedPointer<CertificateAuthorityMap>::create())
    , providingIpAnchors_(providingIpAnchors)
{
    // The IP-only flag is already set at this point, and readAnchorList() filters by it. The
    // tunnel anchor comes second because loading replaces caMap_, and the anchor should share the
    // final map.
    loadAnchorList(vmsFilePath);
    makeTunnelAnchor();
}

bool WebAnchorList::isIpAddressLiteral(const QString &host)
{
    if (host.isEmpty())
        return false;
    // QHostAddress only parses the text and looks nothing up, so a host name gives a null address.
    const QHostAddress address(host);
    return !address.isNull()
           && (address.protocol() == QAbstractSocket::IPv4Protocol
               || address.protocol() == QAbstractSocket::IPv6Protocol);
}

void WebAnchorList::readFirstAnchor()
{
    cursor_ = 0;
    if (!atEnd())
        logCurrentAnchor("Anchor changed: ");
}

// Moves on by one and, in IP-only mode, past further host names. With the hosts name, name, IP and
// the cursor at 0, it stops at 2. If no literal follows, the cursor ends at the list's size, where
// further calls do nothing.
void WebAnchorList::readNextAnchor()
{
    if (atEnd())
        return;
    ++cursor_;
    if (providingIpAnchors_) {
        while (!atEnd() && !isIpAddressLiteral(anchors_.at(cursor_)->hostName()))
            ++cursor_;
    }
    if (!atEnd())
        logCurrentAnchor("Anchor changed: ");
}

bool WebAnchorList::atEnd()
{
    return cursor_ >= anchors_.size();
}

QSharedPointer<WebAnchor> WebAnchorList::currentAnchor()
{
    // Tunnel mode wins over the cursor, even at the end of the list, and leaves the cursor where
    // it is. Outside it the result is null at the end, so callers have to check it.
    if (tunnelMode_)
        return tunnelAnchor_;
    if (atEnd())
        return {};
    return anchors_.at(cursor_);
}

// Rotates the list so that the anchor with this order number leads and the others keep their
// cyclic order: 1, 2, 3, 4 with 3 chosen becomes 3, 4, 1, 2. The numbers stay with their anchors,
// so a later call finds them again. An unknown number leaves list and cursor untouched.
bool WebAnchorList::setFirstAnchor(int orderNumber)
{
    int index = -1;
    for (int i = 0; i < anchors_.size(); ++i) {
        if (anchors_.at(i)->orderNumber() == orderNumber) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return false;
    QList<QSharedPointer<WebAnchor>> rotated = anchors_.mid(index);
    rotated.append(anchors_.mid(0, index));
    anchors_ = rotated;
    cursor_ = 0;
    logCurrentAnchor("Current anchor changed to: ");
    return true;
}

void WebAnchorList::setProvidingIpAnchors(bool on)
{
    // Nothing is reloaded: turning this off does not bring back host names left out while loading,
    // while turning it on makes readNextAnchor() skip those in the list.
    providingIpAnchors_ = on;
}

void WebAnchorList::loadAnchorList(const QString &path)
{
    if (!path.isEmpty()) {
        qInfo().noquote() << "Started loading anchor list from file: " + path;
        loadFromXmlFile(path);
        // Success is judged by the list alone. A readable file whose anchors were all refused or
        // filtered out, such as one with only host names in IP-only mode, also falls through to
        // the next source.
        if (!anchors_.isEmpty()) {
            qInfo().noquote() << "Anchor list was loaded from file: " + path;
            return;
        }
        qWarning().noquote() << "Failed to load anchor list from file: " + path;
    }
    qInfo().noquote() << "Started loading anchor list from internal resorces.";
    loadFromXmlFile(WebServiceConfig::resourceVmsPath());
    if (!anchors_.isEmpty()) {
        qInfo().noquote() << "Anchor list was loaded from internal resources.";
        return;
    }
    qWarning().noquote() << "Failed to load anchor from internal resources. Added singel default anchor.";
    fillWithSingleAnchor();
}

void WebAnchorList::loadFromXmlFile(const QString &path)
{
    // A fresh map instead of a cleared one, because anchors made earlier may still share the old
    // map and look up their chains in it.
    caMap_ = QSharedPointer<CertificateAuthorityMap>::create();
    anchors_.clear();
    cursor_ = 0;
    // A refused file leaves the list empty, which loadAnchorList() takes as failure.
    if (!checkVmsFileVersion(path))
        return;
    // Must come before readAnchorList(), which drops anchors whose CA name is not yet in the map.
    readCertificateAuthorityMap(path);
    readAnchorList(path);
    cursor_ = 0;
    if (!anchors_.isEmpty())
        logCurrentAnchor("Current anchor: ");
}

// Finds the first "version" element at any depth and reads the text of its "major" and "minor"
// children. Both must be present and be whole decimal numbers once trimmed: " 2 " passes, while
// "2.0" or an empty text does not.
bool WebAnchorList::checkVmsFileVersion(const QString &path)
{
    QByteArray contents;
    if (!readVmsFile(path, contents))
        return false;
    QXmlStreamReader xml(contents);
    bool found = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError())
            return false;
        if (xml.isStartElement() && xml.name() == QLatin1String("version")) {
            found = true;
            break;
        }
    }
    if (!found)
        return false;

    QString majorText;
    QString minorText;
    bool haveMajor = false;
    bool haveMinor = false;
    bool wellFormed = true;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError())
            break;
        if (xml.isEndElement() && xml.name() == QLatin1String("version"))
            break;
        if (!xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        xml.readNext();
        // An element without text, such as an empty "major", yields its end tag here and makes the
        // version unreadable.
        if (!xml.isCharacters()) {
            wellFormed = false;
            break;
        }
        QString text = xml.text().toString();
        // The rest of the element's text, should the reader have split it.
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isCharacters())
                text += xml.text();
            else
                break;
        }
        if (name == QLatin1String("major")) {
            majorText = text;
            haveMajor = true;
        } else if (name == QLatin1String("minor")) {
            minorText = text;
            haveMinor = true;
        }
        if (xml.hasError())
            break;
    }

    bool majorOk = false;
    bool minorOk = false;
    const int major = majorText.trimmed().toInt(&majorOk, 10);
    const int minor = minorText.trimmed().toInt(&minorOk, 10);
    if (!wellFormed || !haveMajor || !haveMinor || !majorOk || !minorOk) {
        qWarning().noquote() << "Failed to detect VMS file version.";
        return false;
    }
    qInfo().noquote() << QStringLiteral("VMS file version: %1.%2").arg(major).arg(minor);
    if (major != 2 && minor != 0) {
        qWarning().noquote() << "VMS File version is not supported.";
        return false;
    }
    return true;
}

void WebAnchorList::readCertificateAuthorityMap(const QString &path)
{
    QByteArray contents;
    if (!readVmsFile(path, contents))
        return;
    QXmlStreamReader xml(contents);
    while (!xml.atEnd()) {
        xml.readNext();
        // Chains read before the error stay in the map; only the rest of the file is lost.
        if (xml.hasError())
            return;
        if (!xml.isStartElement() || xml.name() != QLatin1String("certificate_authority"))
            continue;
        QHash<QString, QString> values;
        if (!readChildTexts(xml, values))
            return; // cut short by a parse error or the end of the document
        const QString name = values.value(QStringLiteral("name"));
        const QString chain = values.value(QStringLiteral("chain"));
        if (name.isEmpty() || chain.isEmpty())
            continue;
        // One text may hold several PEM blocks, and all certificates found form the chain.
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(chain.toLatin1(), QSsl::Pem);
        // The name is left out of the map, so readAnchorList() drops the anchors that ask for this
        // CA instead of keeping them without it.
        if (certificates.isEmpty()) {
            qWarning().noquote() << "Read certificate authority chain " + name
                                        + "- But this chain does not contain valid certificates. Skiped.";
            continue;
        }
        caMap_->insert(name, certificates);
        QStringList described;
        for (const QSslCertificate &certificate : certificates)
            described << describeCertificate(certificate);
        qDebug().noquote() << "Added Certificate Authority Chain with name " + name + " and certificates "
                                  + described.join(QLatin1Char(' '));
    }
}

// Turns each "anchor" element that passes the checks into a WebAnchor. A missing or invalid host,
// a prefix that is no path or an unknown CA name skips that anchor only; a parse error ends the
// reading but keeps the anchors already added.
void WebAnchorList::readAnchorList(const QString &path)
{
    QByteArray contents;
    if (!readVmsFile(path, contents))
        return;
    QXmlStreamReader xml(contents);
    int counter = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError())
            return;
        if (!xml.isStartElement() || xml.name() != QLatin1String("anchor"))
            continue;
        QHash<QString, QString> values;
        if (!readChildTexts(xml, values))
            return; // cut short by a parse error or the end of the document

        const QString hostText = values.value(QStringLiteral("host_name"));
        if (hostText.isEmpty())
            continue;
        const QString host = normalisedHost(hostText);
        if (host.isEmpty()) {
            qWarning().noquote() << "Anchor host name " + hostText + " is not a valid host. Skiped";
            continue;
        }
        const QString prefix = values.value(QStringLiteral("cloud_gateway_prefix"));
        // WebAnchor::baseUrl() puts the prefix straight after the port. Without the slash "api"
        // would give "443api", and a "?" or "#" would start a query or fragment in the middle of
        // the URL.
        if (!prefix.isEmpty()
            && (!prefix.startsWith(QLatin1Char('/')) || prefix.contains(QLatin1Char('?'))
                || prefix.contains(QLatin1Char('#')) || prefix.contains(QLatin1Char(' ')))) {
            qWarning().noquote() << "Anchor " + host + " has cloud gateway prefix " + prefix
                                        + " that is not a path. Skiped";
            continue;
        }
        const QString caName = values.value(QStringLiteral("certificate_authority_name"));
        if (!caName.isEmpty() && !caMap_->contains(caName)) {
            qDebug().noquote() << "Anchor " + host + " has CA name " + caName
                                      + " but CA with this name does not exist. Skiped";
            continue;
        }

        // Counted after the checks but before the IP filter, so an anchor has the same number in
        // both modes. With the hosts name, IP, IP, the IP-only list holds numbers 2 and 3.
        ++counter;
        // The constructor is protected and open to this class as a friend, so
        // QSharedPointer::create() could not call it.
        QSharedPointer<WebAnchor> anchor(new WebAnchor(caMap_));
        anchor->hostName_ = host;
        anchor->orderNumber_ = counter;
        // An absent or empty port keeps the default 443, since readChildTexts() leaves out empty
        // values; a text that gives no port becomes 0 instead.
        if (values.contains(QStringLiteral("port")))
            anchor->port_ = portFromString(values.value(QStringLiteral("port"))).value_or(0);
        // The comparison is exact: "True", "1" or a missing element all give plain HTTP.
        anchor->encrypted_ = values.value(QStringLiteral("encrypted")) == QLatin1String("true");
        anchor->certificateCommonName_ = values.value(QStringLiteral("certificate_common_name"));
        anchor->certificateAuthorityName_ = caName;
        anchor->cloudGatewayPrefix_ = prefix;
        if (!anchor->cloudGatewayPrefix_.isEmpty())
            anchor->cloudGatewayKey_ = WebServiceConfig::cloudGatewayKey();

        if (providingIpAnchors_ && !isIpAddressLiteral(host))
            continue;
        anchors_.append(anchor);
        qDebug().noquote() << "Loaded anchor " + anchor->description();
        if (!anchor->encrypted_)
            qWarning().noquote() << "Anchor " + anchor->description()
                                        + " uses plain HTTP: sign-in and session requests are refused on it.";
    }
}

// The last resort when neither file gave an anchor. The configured host is added without the IP
// filter, whatever the mode. No CA name is set, so certificateAuthority() is empty for this
// anchor.
void WebAnchorList::fillWithSingleAnchor()
{
    caMap_ = QSharedPointer<CertificateAuthorityMap>::create();
    anchors_.clear();
    QSharedPointer<WebAnchor> anchor(new WebAnchor(caMap_));
    anchor->hostName_ = WebServiceConfig::fallbackAnchorHost();
    anchor->port_ = WebServiceConfig::fallbackAnchorPort();
    anchor->encrypted_ = true;
    anchor->orderNumber_ = 1;
    anchors_.append(anchor);
    cursor_ = 0;
    logCurrentAnchor("Current anchor: ");
}

// Keeps the tunnel anchor outside anchors_, so the cursor never reaches it. Its order number 0
// cannot be picked by setFirstAnchor(), as the numbers in the list start at 1.
void WebAnchorList::makeTunnelAnchor()
{
    tunnelAnchor_.reset(new WebAnchor(caMap_));
    tunnelAnchor_->hostName_ = WebServiceConfig::tunnelAnchorAddress();
    tunnelAnchor_->port_ = WebServiceConfig::tunnelAnchorPort();
    tunnelAnchor_->encrypted_ = true;
    tunnelAnchor_->orderNumber_ = 0;
    tunnelAnchor_->certificateCommonName_ = WebServiceConfig::tunnelAnchorCommonName();
}

// The cursor must stand on an entry, as at() does not allow an index past the end; callers make
// sure of that first. It logs the list's anchor even in tunnel mode.
void WebAnchorList::logCurrentAnchor(const char *prefix)
{
    qInfo().noquote() << QString::fromLatin1(prefix) + anchors_.at(cursor_)->description();
}

} // namespace QVelto
