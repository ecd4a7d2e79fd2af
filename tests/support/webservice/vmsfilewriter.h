#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace VeltoTest {

// One anchor of an anchor list file; an empty text or port 0 leaves its element out.
struct VmsAnchor {
    QString hostName;
    int port = 0;
    bool encrypted = true;
    QString certificateCommonName;
    QString certificateAuthorityName;
    QString cloudGatewayPrefix;
};

struct VmsCertificateAuthority {
    QString name;
    QByteArray chainPem; // one or more PEM certificates
};

// Writes anchor list files (the VMS XML format the client reads) for tests and the demo.
class VmsFileWriter
{
public:
    static QByteArray document(const QList<VmsCertificateAuthority> &authorities,
                               const QList<VmsAnchor> &anchors, int major = 2, int minor = 0);
    static bool write(const QString &path, const QList<VmsCertificateAuthority> &authorities,
                      const QList<VmsAnchor> &anchors, int major = 2, int minor = 0);
};

} // namespace VeltoTest
