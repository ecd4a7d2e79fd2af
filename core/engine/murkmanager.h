#pragma once

#include "engine/abstracttunnelmanager.h"

#include <QSharedPointer>

struct MurkTunnelInfo;

namespace QMurk {
class MurkTunnel;
}

namespace QVelto {

// Runs a Murk tunnel (QMurk::MurkTunnel) for the VPN engine. A tunnel object is deleted
// only after it has reported finished(), so at most one engine thread runs per manager; a
// start or reconnect that comes while the previous tunnel is stopping waits for it.
class QVELTO_EXPORT MurkManager : public AbstractTunnelManager
{
    Q_OBJECT
public:
    explicit MurkManager(QObject *parent = nullptr);
    // Stops a tunnel that still runs and waits for its engine thread.
    ~MurkManager() override;

    void startTunnel(const QStringList &hosts, quint16 port, const QPair<QString, QString> &credentials,
                     bool throttlingProtection) override;
    void reconnectTunnel() override;
    void deleteTunnel() override;
    quint16 tunnelLocalPort() const override;
    QString tunnelTypeName() const override;

private slots:
    void onMurkTunnelEstablished();
    void onMurkTunnelFinished();

private:
    // Drops the records and removes the tunnel: at once when it has finished, else stops it
    // and waits for finished(). Nothing while a removal is under way.
    void dropTunnel();
    // Starts the tunnel of the pending record, if there is one.
    void startNewTunnel();

    QMurk::MurkTunnel *m_tunnel = nullptr;          // owned; no QObject parent
    QSharedPointer<MurkTunnelInfo> m_currentInfo;   // record of the tunnel object now existing
    QSharedPointer<MurkTunnelInfo> m_pendingInfo;   // record of the tunnel to start next
    bool m_removing = false;                        // stopped; waiting for its finished()
};

} // namespace QVelto
