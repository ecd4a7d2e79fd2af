/*
 * Builds the server list that the fake web API hands out. loopbackServers() makes entries that
 * differ in country, name and address but share one CA and one SSH key, and serverListJson() turns
 * them into a compact JSON array through FakeServer::toJson().
 */
#include "support/webservice/fakeserverlist.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace VeltoTest {

QJsonObject FakeServer::toJson() const
{
    // The PEM texts are wrapped in base64 once more, so a reader decodes once to get the PEM back.
    return QJsonObject{
        {QStringLiteral("domain"), domain},
        {QStringLiteral("country_code"), countryCode},
        {QStringLiteral("name"), name},
        {QStringLiteral("listen_ip_pool"), QJsonArray::fromStringList(listenIpPool)},
        {QStringLiteral("ca"), QString::fromLatin1(caPem.toBase64())},
        {QStringLiteral("ssh_user_name"), sshUserName},
        {QStringLiteral("ssh_user_key"), QString::fromLatin1(sshKeyPem.toBase64())},
        {QStringLiteral("openvpn_hidden"), hidden},
        {QStringLiteral("openvpn_private"), isPrivate},
    };
}

QByteArray serverListJson(const QList<FakeServer> &servers)
{
    QJsonArray array;
    for (const FakeServer &server : servers)
        array.append(server.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<FakeServer> loopbackServers(int count, const QByteArray &caPem, const QByteArray &sshKeyPem)
{
    static const char *const places[][2] = {
        {"de", "Germany"}, {"nl", "Netherlands"}, {"us", "United States"}, {"jp", "Japan"},
        {"gb", "United Kingdom"}, {"fr", "France"}, {"se", "Sweden"}, {"ca", "Canada"},
    };
    QList<FakeServer> out;
    // The cap keeps the last octet valid: index 249 gives 127.0.0.251.
    for (int i = 0; i < count && i < 250; ++i) {
        const auto &place = places[i % (sizeof(places) / sizeof(places[0]))];
        FakeServer s;
        s.countryCode = QLatin1String(place[0]);
        // The places repeat after eight, but the number keeps names unique: index 8 gives
        // de9.servers.localhost, "Germany 9" and 127.0.0.10.
        s.domain = QStringLiteral("%1%2.servers.localhost").arg(s.countryCode).arg(i + 1);
        s.name = QStringLiteral("%1 %2").arg(QLatin1String(place[1])).arg(i + 1);
        s.listenIpPool = QStringList{QStringLiteral("127.0.0.%1").arg(i + 2)};
        s.caPem = caPem;
        s.sshUserName = QStringLiteral("tunnel");
        s.sshKeyPem = sshKeyPem;
        out.append(s);
    }
    return out;
}

} // namespace VeltoTest
