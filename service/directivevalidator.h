#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace VeltoService {

// A server address OpenVPN has to reach outside the tunnel; a port of 0 stands for any
// port (the server end of an SSH or Murk tunnel, whose port the list does not carry).
struct Endpoint {
    QString address;
    QString protocol; // "tcp", "udp", or empty with port 0
    quint16 port = 0;
    bool operator==(const Endpoint &o) const { return address == o.address && protocol == o.protocol && port == o.port; }
};

// A directive list that passed the checks, ready to be written for OpenVPN.
struct ValidatedConfig {
    QString remoteHost;
    quint16 remotePort = 0;
    QString protocol;      // "tcp" or "udp"
    QString device;        // "tun" or "tap"
    QList<Endpoint> endpoints;
    QStringList dropped;   // directives left out because OpenVPN on this system refuses them
    QByteArray fileText;   // the configuration file, one directive per line
};

// Checks a directive list as the client builds it: the remote line first, then maps of
// one directive each. Only the directives the client produces are taken, each with an
// argument of the form the client gives it; anything else refuses the whole list. The
// service runs as root, so nothing here may name a script, a plug-in or a file to read
// beyond the CA certificate.
class DirectiveValidator
{
public:
    bool validate(const QVariantList &list, ValidatedConfig *out);
    QString errorString() const { return error_; }

private:
    bool fail(const QString &why);
    bool checkRemote(const QVariant &first, ValidatedConfig *out);
    bool checkArgument(const QString &name, const QString &arg, ValidatedConfig *out);

    QString error_;
};

} // namespace VeltoService
