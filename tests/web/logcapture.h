/*
 * Hooks the Qt message logger for the lifetime of an object, so a test can search what was logged
 * meanwhile. The constructor installs a static handler that finds the object through a shared
 * pointer, stores the text under a mutex and forwards it to the earlier handler, which the
 * destructor puts back.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every message of the Qt logger while it lives (and still prints it).
class LogCapture
{
public:
    LogCapture()
    {
        instance() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous_);
        instance() = nullptr;
    }

    QStringList messages() const
    {
        QMutexLocker lock(&mutex_);
        return messages_;
    }
    bool contains(const QString &text) const
    {
        for (const QString &message : messages())
            if (message.contains(text))
                return true;
        return false;
    }
    // Returns the position of the first match in logging order, or -1, so two results can be
    // compared to check which message came first.
    int indexOf(const QString &text) const
    {
        const QStringList all = messages();
        for (int i = 0; i < all.size(); ++i)
            if (all.at(i).contains(text))
                return i;
        return -1;
    }
    void clear()
    {
        QMutexLocker lock(&mutex_);
        messages_.clear();
    }

private:
    static LogCapture *&instance()
    {
        static LogCapture *current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (LogCapture *self = instance()) {
            {
                // The inner block ends the lock before forwarding, so the previous handler never
                // runs with the mutex held.
                QMutexLocker lock(&self->mutex_);
                self->messages_ << message;
            }
            if (self->previous_)
                self->previous_(type, context, message);
        }
    }

    mutable QMutex mutex_;
    QStringList messages_;
    QtMessageHandler previous_ = nullptr;
};
