#pragma once

#include "qmurk_global.h"

#include <QObject>
#include <QString>
#include <QStringList>

// What a connection engine hands to the Murk tunnel.
struct MurkTunnelInfo
{
    QStringList servers;         // IPv4 addresses; the first is the primary server
    quint16 serverPort = 0;      // kept for the caller, not used by the engine
    quint16 localTunnelPort = 0; // local UDP port on 127.0.0.1; 0 lets the system choose
    quint16 requestPacketSize = 0;
    bool hopEnabled = false;
    int transportMode = 0;       // 0 UDP, 1 TCP, any other value hybrid
    bool fragment = false;       // only honoured with UDP
    bool hopIpOnly = false;      // hop between addresses only, each at the fixed port
};

namespace QMurk {

class murk;

// Timings and ports a test build may shorten or move; the defaults are the real ones.
struct MurkTunnelTestSettings
{
    int handshakeTimeoutMs = 6000;
    int handshakeAttempts = 5;
    int connectionLostTimeoutMs = 3000;
    int hopIntervalMs = 1200000;
    int reportIntervalMs = 1000;
    int udpPort = 8080;
    int tcpPort = 443;
    int udpHopFirstPort = 20001;
    int udpHopLastPort = 30000;
    int tcpHopFirstPort = 15001;
    int tcpHopLastPort = 20000;
};

// Test-only: tunnels created from now on use these settings; reset restores the real ones.
QMURK_EXPORT void setMurkTunnelTestSettings(const MurkTunnelTestSettings &settings);
QMURK_EXPORT void resetMurkTunnelTestSettings();

class QMURK_EXPORT MurkTunnel : public QObject
{
    Q_OBJECT
public:
    enum TunnelState { StartingTunnelState = 0, EstablishedTunnelState = 1, FinishedTunnelState = 2 };
    Q_ENUM(TunnelState)
    enum TunnelError { NoTunnelError = 0, ConnectionLostTunnelError = 2, HandshakeFailedTunnelError = 3 };
    Q_ENUM(TunnelError)

    // Builds the engine's configuration from info and starts it at once.
    MurkTunnel(const MurkTunnelInfo &info, QObject *parent = nullptr);
    // Stops and waits for an engine thread that still runs.
    ~MurkTunnel() override;

    TunnelState tunnelState() const { return m_tunnelState; }
    TunnelError tunnelError() const { return m_tunnelError; }
    quint16 localTunnelPort() const { return m_info.localTunnelPort; }
    QString murkServerIp() const;
    quint16 murkServerPort() const { return m_info.serverPort; }
    // One line for the log with the engine's transport, hosts and buffer settings.
    QString murkTunnelPortsConfiguration() const;

    // The engine, for inspection; its settings do not change after construction.
    const murk *engine() const { return m_engine; }

public slots:
    void stop();

signals:
    void established();
    void localConnected();
    void finished();

private slots:
    void connection_established(int port);
    void connection_refused();
    void connection_timeout();
    void murk_finished();

private:
    TunnelError m_tunnelError = NoTunnelError;
    TunnelState m_tunnelState = StartingTunnelState;
    MurkTunnelInfo m_info;
    murk *m_engine = nullptr;
};

} // namespace QMurk
