/*
 * Configures the engine from a MurkTunnelInfo and the process-wide settings, and turns the
 * engine's signals into tunnel state. The constructor fills in the engine's settings and host
 * lists, connects the signals and only then starts the thread, because the settings must not
 * change once it runs. The refused and timeout slots just record an error, while the end of the
 * thread moves the tunnel to its finished state and tells the owner. An error recorded by then can
 * therefore be read from a finished() handler.
 */
#include "murktunnel.h"

#include "murkengine.h"

#include "platform/osinfo.h"

#include <QMetaObject>

#include <mutex>

namespace QMurk {

namespace {

// Older systems got larger socket buffers than their small defaults.
constexpr int LegacySocketBufferSize = 0x60000;

// Guards g_settings. Readers take a copy under the lock, so a tunnel under construction never sees
// a half-written set.
std::mutex g_settingsMutex;
MurkTunnelTestSettings g_settings;

MurkTunnelTestSettings currentSettings()
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

void appendHosts(QString &line, const QList<RemoteHost> &hosts)
{
    // Single ports print as an equal pair, for example "host:443:443", and each entry ends with a
    // space.
    for (const RemoteHost &h : hosts)
        line += h.host + QLatin1Char(':') + QString::number(h.firstPort) + QLatin1Char(':') + QString::number(h.lastPort) + QLatin1Char(' ');
}

} // namespace

void setMurkTunnelTestSettings(const MurkTunnelTestSettings &settings)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = settings;
}

void resetMurkTunnelTestSettings()
{
    setMurkTunnelTestSettings(MurkTunnelTestSettings());
}

MurkTunnel::MurkTunnel(const MurkTunnelInfo &info, QObject *parent)
    : QObject(parent), m_info(info)
{
    const MurkTunnelTestSettings s = currentSettings();
    m_engine = new murk;
    m_engine->local_port = info.localTunnelPort;

    QList<RemoteHost> udp;
    QList<RemoteHost> tcp;
    if (!info.servers.isEmpty()) {
        const QString first = info.servers.first();
        const bool hop = info.hopEnabled;
        // Builds one transport's list. For servers A and B with the default UDP ports, no hopping
        // gives A:8080; hopping gives A:8080, A:20001-30000 and B:20001-30000; hopIpOnly gives
        // A:8080 and B:8080.
        auto fill = [&](QList<RemoteHost> &list, int fixedPort, int rangeFirst, int rangeLast) {
            if (hop && info.hopIpOnly) {
                for (const QString &server : info.servers)
                    list.append({server, fixedPort, fixedPort});
                return;
            }
            list.append({first, fixedPort, fixedPort});
            if (hop)
                for (const QString &server : info.servers)
                    list.append({server, rangeFirst, rangeLast});
        };
        // Mode 0 fills only the UDP list, mode 1 only the TCP list, and any other value fills
        // both.
        if (info.transportMode != 1)
            fill(udp, s.udpPort, s.udpHopFirstPort, s.udpHopLastPort);
        if (info.transportMode != 0)
            fill(tcp, s.tcpPort, s.tcpHopFirstPort, s.tcpHopLastPort);
    }
    m_engine->udp_remote_hosts = udp;
    m_engine->tcp_remote_hosts = tcp;

    m_engine->request_big_packets = info.requestPacketSize;
    m_engine->hop_interval = s.hopIntervalMs;
    m_engine->handshake_timeout = s.handshakeTimeoutMs;
    m_engine->handshake_attempts = s.handshakeAttempts;
    m_engine->report_interval = s.reportIntervalMs;
    m_engine->hop_enabled = info.hopEnabled;
    // Fragmentation is allowed only when it is requested and the transport is pure UDP; TCP and
    // hybrid keep no_fragment set.
    m_engine->no_fragment = !(info.fragment && info.transportMode == 0);
    m_engine->connection_lost_timeout = s.connectionLostTimeoutMs;
    const int bufferSize = VeltoPlatform::OsInfo::isWindows8OrGreater() ? 0 : LegacySocketBufferSize;
    m_engine->sndbuf = bufferSize;
    m_engine->rcvbuf = bufferSize;
    m_engine->transport_mode = info.transportMode == 0 ? 0 : info.transportMode == 1 ? 1 : 2;
    m_engine->parallel_requests = 2;

    // Connected before start(), so an early signal is not lost. Signals emitted on the engine
    // thread are queued to the thread this object lives in, which therefore needs a running event
    // loop.
    connect(m_engine, SIGNAL(finished()), this, SLOT(murk_finished()));
    connect(m_engine, SIGNAL(connection_timeouted()), this, SLOT(connection_timeout()));
    connect(m_engine, SIGNAL(connection_refused()), this, SLOT(connection_refused()));
    connect(m_engine, SIGNAL(connection_establishedsg(int)), this, SLOT(connection_established(int)));

    if (info.servers.isEmpty()) {
        // Nothing to shake hands with: the tunnel fails as a handshake without an answer.
        m_tunnelError = HandshakeFailedTunnelError;
        // Queued so that the caller can connect to finished() after the constructor returns. The
        // engine thread is never started on this path.
        QMetaObject::invokeMethod(this, "murk_finished", Qt::QueuedConnection);
        return;
    }
    m_engine->start(QThread::InheritPriority);
}

MurkTunnel::~MurkTunnel()
{
    // A thread that was never started or has already ended needs no stop. A running one must be
    // waited for, because a QThread may not be destroyed while it runs.
    if (m_engine->isRunning()) {
        m_engine->close_murk();
        m_engine->wait();
    }
    delete m_engine;
}

QString MurkTunnel::murkServerIp() const
{
    return m_info.servers.isEmpty() ? QString() : m_info.servers.first();
}

QString MurkTunnel::murkTunnelPortsConfiguration() const
{
    static const char *const modes[] = {"udp", "tcp", "hybrid"};
    const murk &e = *m_engine;
    QString line = QStringLiteral("transport_mode: ") + QLatin1String(modes[qBound(0, e.transport_mode, 2)]);
    line += QStringLiteral(", no_fragment: ") + QString::number(e.no_fragment ? 1 : 0);
    line += QStringLiteral(", hop_enabled: ") + QString::number(e.hop_enabled ? 1 : 0);
    line += QStringLiteral(", sndbuf: ") + QString::number(e.sndbuf);
    line += QStringLiteral(", rcvbuf: ") + QString::number(e.rcvbuf);
    line += QStringLiteral(", request_big_packets: ") + QString::number(e.request_big_packets);
    line += QStringLiteral(", udp_remote_hosts: ");
    appendHosts(line, e.udp_remote_hosts);
    line += QStringLiteral(", tcp_remote_hosts: ");
    appendHosts(line, e.tcp_remote_hosts);
    return line;
}

void MurkTunnel::stop()
{
    // Only requests the stop and does not wait; the end is reported later through murk_finished().
    m_engine->close_murk();
}

void MurkTunnel::connection_established(int port)
{
    // Replaces the requested port, which may be 0, with the port reported by the engine before
    // established() is emitted, so handlers can read it from localTunnelPort().
    m_info.localTunnelPort = quint16(port);
    m_tunnelState = EstablishedTunnelState;
    emit established();
}

void MurkTunnel::connection_refused()
{
    // The state stays as it is here; only murk_finished() moves it to finished.
    m_tunnelError = HandshakeFailedTunnelError;
}

void MurkTunnel::connection_timeout()
{
    m_tunnelError = ConnectionLostTunnelError;
}

void MurkTunnel::murk_finished()
{
    m_tunnelState = FinishedTunnelState;
    emit finished();
}

} // namespace QMurk
