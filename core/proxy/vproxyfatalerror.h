#pragma once

#include <QAbstractTransition>
#include <QEvent>
#include <QString>

namespace QVelto {

class VeltoProxy;

namespace VeltoProxyStateMachine {

// Ends the current connection attempt with an error text.
class VProxyFatalErrorConnectionEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User + 3);

    explicit VProxyFatalErrorConnectionEvent(const QString &text)
        : QEvent(EventType)
        , text_(text)
    {
    }

    QString text() const { return text_; }

private:
    QString text_;
};

// Fires on every fatal-error event; the first error text of an attempt is kept.
class VProxyFatalErrorConnectionTransition : public QAbstractTransition
{
    Q_OBJECT

public:
    explicit VProxyFatalErrorConnectionTransition(VeltoProxy *engine, QState *sourceState = nullptr);

protected:
    bool eventTest(QEvent *event) override;
    void onTransition(QEvent *event) override;

private:
    VeltoProxy *proxy_;
};

} // namespace VeltoProxyStateMachine
} // namespace QVelto
