#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace QVelto {
class ServerListDb;
class ServerListModel;
} // namespace QVelto

// A small server catalogue for the views: a database in a folder of its own and a model
// whose measurement is paused, so that round-trip times are exactly what a test writes.
class ServerListFixture
{
public:
    struct Server {
        QString domain;
        QString countryCode;
        int rtt = -1;
        bool isPrivate = false;
    };

    ServerListFixture();
    ~ServerListFixture();

    // The catalogue: a green, an amber and a red server around each colour's limits, one
    // never measured, one private and one with a country the flag sets lack.
    static QList<Server> standardServers();

    bool build(const QList<Server> &servers = standardServers());
    QVelto::ServerListModel *model() const { return model_.get(); }

    // The model's row of a domain, -1 when there is none.
    int rowOf(const QString &domain) const;
    int randomRow() const;
    // Writes a round-trip time straight into the table and re-reads it.
    bool setRtt(const QString &domain, int rtt);

private:
    QTemporaryDir dir_;
    std::unique_ptr<QVelto::ServerListDb> db_;
    std::unique_ptr<QVelto::ServerListModel> model_;
};
