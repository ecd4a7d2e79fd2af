#pragma once

#include <QAbstractTransition>
#include <QEvent>
#include <QObject>
#include <QSignalTransition>
#include <QState>
#include <QString>
#include <QVariant>

namespace QVelto {

class VeltoOpenVpnMi;
class VeltoVpn;

// The building blocks of the VPN engine's state machine: the state base, the guarded
// transitions, the fatal-error event and the emitter of the user's requests.
namespace VeltoVpnStateMachine {

// Every state of the engine: QState's own entry and exit handling first, then the state's
// action on the engine.
class AbstractVpnState : public QState
{
    Q_OBJECT
public:
    AbstractVpnState(VeltoVpn *engine, QState *parent);

protected:
    void onEntry(QEvent *event) override;
    void onExit(QEvent *event) override;

    virtual void onVpnStateEntry() = 0;
    virtual void onVpnStateExit() {}

    // The status text of the current state, followed by stateUpdated() unless told not to.
    void setStatus(const QString &text, bool announce = true);
    // Ends the attempt with this error text (the first of an attempt is kept).
    void postFatalError(const QString &text);
    // The active tunnel manager's name ("SSH" or "Murk").
    QString tunnelName() const;
    bool viaTunnel() const;

    VeltoVpn *engine_;
};

// A signal transition that fires only while a property of the engine has a given value.
class VSignalCheckPropertyTransition : public QSignalTransition
{
    Q_OBJECT
public:
    VSignalCheckPropertyTransition(const QObject *sender, const char *signal, VeltoVpn *engine,
                                   const QString &propertyName, const QVariant &value);

protected:
    bool eventTest(QEvent *event) override;

private:
    VeltoVpn *engine_;
    QString propertyName_;
    QVariant value_;
};

// Fires on the management interface's stateChanged() when OpenVPN's state (read when the
// transition is tested) is the expected one; optionally also guarded by an engine property.
class VOpenVpnMiCheckStateTransition : public QSignalTransition
{
    Q_OBJECT
public:
    VOpenVpnMiCheckStateTransition(VeltoOpenVpnMi *mi, int expectedState, VeltoVpn *engine = nullptr,
                                   const QString &propertyName = QString(), const QVariant &value = QVariant());

protected:
    bool eventTest(QEvent *event) override;

private:
    VeltoOpenVpnMi *mi_;
    int expectedState_;
    VeltoVpn *engine_;
    QString propertyName_;
    QVariant value_;
};

// The event that ends an attempt with an error text.
class VFatalErrorConnectionEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User + 2);

    explicit VFatalErrorConnectionEvent(const QString &text)
        : QEvent(EventType)
        , text_(text)
    {
    }
    QString text() const { return text_; }

private:
    QString text_;
};

// Takes a connection state to sleep on a fatal error; the first text of an attempt becomes
// the engine's error text.
class VFatalErrorConnectionTransition : public QAbstractTransition
{
    Q_OBJECT
public:
    explicit VFatalErrorConnectionTransition(VeltoVpn *engine);

protected:
    bool eventTest(QEvent *event) override;
    void onTransition(QEvent *) override {}

private:
    VeltoVpn *engine_;
};

// Carries the user's connect and abort requests to the machine.
class VStateMachineSignalEmitter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void connectCalled();
    void abortCalled();
    // The web-service manager's scan ended before the scanning state was entered.
    void scanningAlreadyFinished();
};

} // namespace VeltoVpnStateMachine
} // namespace QVelto
