#pragma once

#include <QPointer>
#include <QState>
#include <QStringList>

#include "qicmppingreply.h"

class QIcmpPing;

namespace QVelto {

class ProxyIpDetector;
class VeltoProxy;

namespace VeltoProxyStateMachine {

// A state of the proxy engine: QState's entry and exit, then the state's own actions.
class AbstractProxyState : public QState
{
    Q_OBJECT

public:
    AbstractProxyState(VeltoProxy *engine, QState *parent = nullptr);

protected:
    void onEntry(QEvent *event) override;
    void onExit(QEvent *event) override;

    virtual void onProxyStateEntry() = 0;
    virtual void onProxyStateExit() = 0;

    // Asks for the next server with automatic server selection on, else ends the attempt
    // with the (already translated) text.
    void switchOrFail(const QString &text);

    VeltoProxy *proxy_;
};

// Waits for the anchor scan.
class VProxyNetScanningState : public AbstractProxyState
{
    Q_OBJECT

public:
    VProxyNetScanningState(VeltoProxy *engine, QState *parent = nullptr);

protected:
    void onProxyStateEntry() override;
    void onProxyStateExit() override;
};

// Disconnected: waits for a start request.
class VProxySleepState : public AbstractProxyState
{
    Q_OBJECT

public:
    VProxySleepState(VeltoProxy *engine, bool active, QState *parent = nullptr);

protected:
    void onProxyStateEntry() override;
    void onProxyStateExit() override;

private:
    bool firstEntry_ = true;
    bool active_;
};

// One connection attempt; its children are the attempt's steps.
class VProxyConnectionState : public AbstractProxyState
{
    Q_OBJECT

public:
    VProxyConnectionState(VeltoProxy *engine, QState *parent = nullptr);

protected:
    void onProxyStateEntry() override;
    void onProxyStateExit() override;
};

// Chooses the server, gets a ready session for it and builds the profile.
class VProxyGettingSessionState : public AbstractProxyState
{
    Q_OBJECT

public:
    // How long one ping of a server address may take.
    static constexpr int kPingTimeoutMs = 5000;

    VProxyGettingSessionState(VeltoProxy *engine, QState *parent = nullptr);

protected:
    void onProxyStateEntry() override;
    void onProxyStateExit() override;

private slots:
    void onSessionUpdated();
    void onPingRequestCompleted(QIcmpPingCompletedArgs args);

private:
    void useAddress(const QString &address);
    void endPingRun();

    QIcmpPing *ping_ = nullptr;
    QStringList pendingAddresses_;
};

// Starts the local proxy and tests the server.
class VProxySSInitConnectState : public AbstractProxyState
{
    Q_OBJECT

public:
    static constexpr int kTestTimeoutMs = 3000;

    VProxySSInitConnectState(VeltoProxy *engine, QState *parent = nullptr);

protected:
    void onProxyStateEntry() override;
    void onProxyStateExit() override;

private slots:
    void onConnectivityTestFinished(bool ok);
    void onTestErrorString(const QString &text);
};

// Waits before the next server is tried.
class VProxySwitchingServerState : public AbstractProxyState
{
    Q_OBJECT

public:
    VProxySwitchingServerState(VeltoProxy *engine, QState *parent = nullptr);

protected:
    void onProxyStateEntry() override;
    void onProxyStateExit() override;
};

// Finds the public address seen through the local proxy.
class VProxyCheckingConnectionState : public AbstractProxyState
{
    Q_OBJECT

public:
    VProxyCheckingConnectionState(VeltoProxy *engine, QState *parent = nullptr);

protected:
    void onProxyStateEntry() override;
    void onProxyStateExit() override;

private slots:
    void onProxyIpDetected(bool ok);

private:
    void releaseDetector();

    ProxyIpDetector *detector_ = nullptr;
};

// Connected: the browsers' proxy points at the local proxy while it lasts.
class VProxySSConnectedState : public AbstractProxyState
{
    Q_OBJECT

public:
    VProxySSConnectedState(VeltoProxy *engine, QState *parent = nullptr);

protected:
    void onProxyStateEntry() override;
    void onProxyStateExit() override;
};

} // namespace VeltoProxyStateMachine
} // namespace QVelto
