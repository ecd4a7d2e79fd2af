#pragma once

#include "recordingservice.h"

#include "support/webservice/fakeserverlist.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace QVelto {
class VpnConnectionManager;
class WebServiceManager;
} // namespace QVelto

// A connection manager with everything it reaches on loopback: a web-service manager whose
// anchor scan ends quickly (its one anchor never answers), a server table with the given
// servers and a recording stand-in of the VPN system service. The manager is made last, with
// the ShadowSocks setting chosen, and without or with a stored account.
class ManagerRig
{
public:
    struct Options {
        bool proxyType = false;
        bool storedAccount = false;
    };

    ManagerRig();
    ~ManagerRig();

    bool setUp(const QList<VeltoTest::FakeServer> &servers, const Options &options);
    QString errorString() const { return error_; }

    QVelto::VpnConnectionManager *manager() const { return manager_; }
    QVelto::WebServiceManager *web() const { return web_.get(); }
    RecordingService &service() { return *service_; }
    // OpenVPN for every "start" the service receives from now on plays this script on the
    // engine's management port; an empty script starts no OpenVPN.
    void setOpenVpnScript(const QStringList &script) { script_ = script; }
    // The names of the commands the service received, in order.
    QStringList commandNames() const;

    // A real server of the table on a loopback address, and the anonymous-user check fixtures.
    static VeltoTest::FakeServer server(int n, bool isPrivate = false);

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QTcpServer> silentAnchor_;
    std::unique_ptr<RecordingService> service_;
    std::unique_ptr<QVelto::WebServiceManager> web_;
    QTcpServer closedEcho_;
    QVelto::VpnConnectionManager *manager_ = nullptr;
    QStringList script_;
    QList<QObject *> openVpns_;
    QString error_;
};

// Answers the next modal box or dialog: records its title and text and closes it with
// the button of the given text (the first button when empty), or runs a custom action.
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    explicit ModalAnswerer(const QString &buttonText = QString());
    explicit ModalAnswerer(std::function<void(QWidget *)> action);

    int seen() const { return titles_.size(); }
    QStringList titles() const { return titles_; }
    QStringList texts() const { return texts_; }

private:
    void poll();

    QString buttonText_;
    std::function<void(QWidget *)> action_;
    QStringList titles_;
    QStringList texts_;
};
