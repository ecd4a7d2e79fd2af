#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace VeltoTest {

// One server as the web API's server list describes it.
struct FakeServer {
    QString domain;
    QString countryCode;
    QString name;
    QStringList listenIpPool;
    QByteArray caPem;      // sent base64-encoded
    QString sshUserName;
    QByteArray sshKeyPem;  // sent base64-encoded
    bool hidden = false;
    bool isPrivate = false;

    QJsonObject toJson() const;
};

QByteArray serverListJson(const QList<FakeServer> &servers);

// `count` servers on 127.0.0.2, 127.0.0.3, ... named after a few countries.
QList<FakeServer> loopbackServers(int count, const QByteArray &caPem, const QByteArray &sshKeyPem);

} // namespace VeltoTest
