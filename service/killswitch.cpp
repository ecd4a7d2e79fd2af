/*
 * Renders two switches, a device type and a list of server endpoints into an nftables script and
 * pipes it to the nft program. The setters change only memory, so a new switch or tunnel takes
 * effect at the next apply(), which runs what ruleset() returns. clear() removes the table but
 * leaves the recorded state as it is.
 */
#include "killswitch.h"

#include <QHostAddress>
#include <QProcess>

namespace VeltoService {

namespace {
constexpr int NftTimeoutMs = 10000;
}

KillSwitch::KillSwitch(const QString &nftProgram, bool applyToSystem)
    : nft_(nftProgram)
    , apply_(applyToSystem)
{
}

QString KillSwitch::tableName()
{
    return QStringLiteral("veltovpnserv");
}

void KillSwitch::setTunnel(const QString &device, const QList<Endpoint> &endpoints)
{
    // Anything but "tap" becomes "tun", so the device text put into the script is one of two fixed
    // words.
    device_ = device == QLatin1String("tap") ? device : QStringLiteral("tun");
    endpoints_.clear();
    // Only literal addresses and known protocols reach the rule set.
    for (Endpoint e : endpoints) {
        QHostAddress a;
        if (!a.setAddress(e.address))
            continue;
        e.address = a.toString();
        // Without a known protocol the port is dropped too, and ruleset() then accepts everything
        // sent to that address.
        if (e.protocol != QLatin1String("tcp") && e.protocol != QLatin1String("udp"))
            e = Endpoint{e.address, QString(), 0};
        if (!endpoints_.contains(e))
            endpoints_.append(e);
    }
}

QByteArray KillSwitch::ruleset() const
{
    const QByteArray table = "inet " + tableName().toLatin1();
    // Declaring the table first makes the delete succeed also when it does not exist yet;
    // nft applies the whole script as one transaction.
    QByteArray s = "table " + table + "\ndelete table " + table + "\n";
    if (!killSwitch_ && !ipv6Protection_)
        return s;
    s += "table " + table + " {\n";
    s += "\tchain output {\n";
    s += "\t\ttype filter hook output priority 0; policy accept;\n";
    s += "\t\toifname \"lo\" accept\n";
    // Order matters: a drop is final, so IPv6 is discarded before the tunnel and endpoint accepts
    // can match it, while loopback has already passed above.
    if (ipv6Protection_)
        s += "\t\tmeta nfproto ipv6 drop\n";
    if (killSwitch_) {
        s += "\t\toifname \"" + device_.toLatin1() + "*\" accept\n";
        for (const Endpoint &e : endpoints_) {
            const bool v6 = QHostAddress(e.address).protocol() == QAbstractSocket::IPv6Protocol;
            s += QByteArray("\t\t") + (v6 ? "ip6" : "ip") + " daddr " + e.address.toLatin1();
            // Port 443 over tcp adds "tcp dport 443"; port 0 adds nothing.
            if (e.port != 0)
                s += ' ' + e.protocol.toLatin1() + " dport " + QByteArray::number(e.port);
            s += " accept\n";
        }
        s += "\t\tdrop\n";
    }
    s += "\t}\n}\n";
    return s;
}

bool KillSwitch::runNft(const QByteArray &script)
{
    error_.clear();
    if (!apply_)
        return true;
    QProcess nft;
    nft.setProcessChannelMode(QProcess::MergedChannels);
    nft.start(nft_, {QStringLiteral("-f"), QStringLiteral("-")});
    if (!nft.waitForStarted(NftTimeoutMs)) {
        error_ = QStringLiteral("cannot run %1").arg(nft_);
        return false;
    }
    nft.write(script);
    // nft reads the script from standard input up to its end, so the channel must be closed before
    // waiting.
    nft.closeWriteChannel();
    if (!nft.waitForFinished(NftTimeoutMs)) {
        nft.kill();
        nft.waitForFinished();
        error_ = QStringLiteral("nft did not finish");
        return false;
    }
    if (nft.exitStatus() != QProcess::NormalExit || nft.exitCode() != 0) {
        error_ = QStringLiteral("nft failed: %1").arg(QString::fromLocal8Bit(nft.readAll()).trimmed());
        return false;
    }
    return true;
}

bool KillSwitch::apply()
{
    return runNft(ruleset());
}

bool KillSwitch::clear()
{
    const QByteArray table = "inet " + tableName().toLatin1();
    return runNft("table " + table + "\ndelete table " + table + "\n");
}

} // namespace VeltoService
