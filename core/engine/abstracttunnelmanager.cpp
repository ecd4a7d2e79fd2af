/*
 * Holds the state that tunnel managers share and lets a start that cannot begin fail from the
 * event loop, so the caller returns before it hears of the failure.
 */
#include "engine/abstracttunnelmanager.h"

#include <QTimer>

namespace QVelto {

AbstractTunnelManager::AbstractTunnelManager(QObject *parent)
    : QObject(parent)
{
}

AbstractTunnelManager::ManagerState AbstractTunnelManager::state() const
{
    return m_state;
}

QString AbstractTunnelManager::tunnelTypeName() const
{
    return tr("Abstract Tunnel");
}

void AbstractTunnelManager::setState(ManagerState state)
{
    m_state = state;
}

void AbstractTunnelManager::failStartLater(ManagerState finalState)
{
    const quint64 generation = ++m_failureGeneration;
    m_failurePending = true;
    setState(StartingManagerState);
    QTimer::singleShot(0, this, [this, generation, finalState] {
        // A cancelled failure followed by a new one leaves the flag set, so the number decides:
        // the first call takes 1, the cancel makes it 2, the second call takes 3, and the timer
        // holding 1 does nothing.
        if (!m_failurePending || generation != m_failureGeneration)
            return;
        m_failurePending = false;
        setState(finalState);
        emit tunnelFailedToStart();
    });
}

bool AbstractTunnelManager::cancelPendingFailure()
{
    ++m_failureGeneration;
    const bool was = m_failurePending;
    m_failurePending = false;
    return was;
}

} // namespace QVelto
