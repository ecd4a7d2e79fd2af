/*
 * Builds an anchor list as an XML document in memory and can also store it in a file. The storing
 * method gets its bytes from the document builder, so the saved file and the returned array have
 * the same layout. Names are not matched between the two lists: an anchor may name an authority
 * that is not in the document.
 */
#include "support/webservice/vmsfilewriter.h"

#include <QSaveFile>
#include <QXmlStreamWriter>

namespace VeltoTest {

QByteArray VmsFileWriter::document(const QList<VmsCertificateAuthority> &authorities,
                                   const QList<VmsAnchor> &anchors, int major, int minor)
{
    // The XML writer appends to this array through its pointer, so the array is declared first and
    // outlives the writer.
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("VMS"));
    xml.writeStartElement(QStringLiteral("version"));
    xml.writeTextElement(QStringLiteral("major"), QString::number(major));
    xml.writeTextElement(QStringLiteral("minor"), QString::number(minor));
    xml.writeEndElement();

    xml.writeStartElement(QStringLiteral("certificate_authority_list"));
    for (const VmsCertificateAuthority &ca : authorities) {
        xml.writeStartElement(QStringLiteral("certificate_authority"));
        xml.writeTextElement(QStringLiteral("name"), ca.name);
        // PEM text is ASCII, so Latin-1 turns each byte into one character and keeps the line
        // breaks.
        xml.writeTextElement(QStringLiteral("chain"), QString::fromLatin1(ca.chainPem));
        xml.writeEndElement();
    }
    xml.writeEndElement();

    // Null and empty text both leave the element out. The host name and the encrypted flag do not
    // pass through here and are written for each anchor.
    auto optional = [&xml](const QString &name, const QString &value) {
        if (!value.isEmpty())
            xml.writeTextElement(name, value);
    };
    xml.writeStartElement(QStringLiteral("anchor_list"));
    for (const VmsAnchor &anchor : anchors) {
        xml.writeStartElement(QStringLiteral("anchor"));
        xml.writeTextElement(QStringLiteral("host_name"), anchor.hostName);
        if (anchor.port != 0)
            xml.writeTextElement(QStringLiteral("port"), QString::number(anchor.port));
        xml.writeTextElement(QStringLiteral("encrypted"), anchor.encrypted ? QStringLiteral("true") : QStringLiteral("false"));
        optional(QStringLiteral("certificate_common_name"), anchor.certificateCommonName);
        optional(QStringLiteral("certificate_authority_name"), anchor.certificateAuthorityName);
        optional(QStringLiteral("cloud_gateway_prefix"), anchor.cloudGatewayPrefix);
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

bool VmsFileWriter::write(const QString &path, const QList<VmsCertificateAuthority> &authorities,
                          const QList<VmsAnchor> &anchors, int major, int minor)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(). A failed
    // write makes commit() return false and leaves an earlier file at this path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(document(authorities, anchors, major, minor));
    return file.commit();
}

} // namespace VeltoTest
