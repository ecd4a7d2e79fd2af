#pragma once

#include "qvelto_global.h"

#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

namespace QVelto {

// One interface for the VPN engine to a local tunnel that OpenVPN connects through.
class QVELTO_EXPORT AbstractTunnelManager : public QObject
{
    Q_OBJECT
public:
    enum ManagerState {
        IdleManagerState,     // no tunnel, or the tunnel was deleted
        StartingManagerState, // a tunnel is being started (or waits for the previous one)
        StartedManagerState,  // the tunnel is up; tunnelStarted() was emitted
        StoppedManagerState   // the tunnel has ended by itself
    };
    Q_ENUM(ManagerState)

    explicit AbstractTunnelManager(QObject *parent = nullptr);

    ManagerState state() const;

public slots:
    virtual void startTunnel(const QStringList &hosts, quint16 port, const QPair<QString, QString> &credentials,
                             bool throttlingProtection) = 0;
    virtual void reconnectTunnel() = 0;
    virtual void deleteTunnel() = 0;
    virtual quint16 tunnelLocalPort() const = 0;
    virtual QString tunnelTypeName() const;

signals:
    void tunnelStarted();
    void tunnelFailedToStart();
    void tunnelStopped();
    void tunnelDeleted();

protected:
    void setState(ManagerState state);
    // A start that cannot begin at all (no server address): the manager stays starting and
    // reports tunnelFailedToStart() from the event loop, entering finalState first, unless
    // another start, a reconnect or a delete comes before.
    void failStartLater(ManagerState finalState);
    // Drops a failure that failStartLater() has scheduled; true when there was one.
    bool cancelPendingFailure();

private:
    ManagerState m_state = IdleManagerState;
    quint64 m_failureGeneration = 0;
    bool m_failurePending = false;
};

} // namespace QVelto
