/*
 * Collects the text of Qt log messages during a test by installing its own message handler. The
 * handler is a plain static function, so it finds the object through the pointer in current(); for
 * that reason only one CapturedLog may live at a time. Messages may come from several threads, and
 * the mutex guards the list.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Every message of the Qt logger while it lives, still passed on to the previous handler.
class CapturedLog
{
public:
    CapturedLog()
    {
        // Set before the handler is installed, so the first message already finds its object.
        current() = this;
        previous_ = qInstallMessageHandler(&CapturedLog::handle);
    }
    ~CapturedLog()
    {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    QStringList messages() const
    {
        QMutexLocker lock(&mutex_);
        return messages_;
    }
    // The first message that contains `text`, or an empty text.
    QString find(const QString &text) const
    {
        // Works on a copy, so the lock is not held while searching.
        for (const QString &message : messages())
            if (message.contains(text))
                return message;
        return QString();
    }
    bool contains(const QString &text) const { return !find(text).isEmpty(); }

private:
    static CapturedLog *&current()
    {
        static CapturedLog *log = nullptr;
        return log;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        CapturedLog *self = current();
        if (!self)
            return;
        {
            // The lock ends with this block, before the previous handler runs, so that handler
            // cannot block readers of the list.
            QMutexLocker lock(&self->mutex_);
            self->messages_ << message;
        }
        if (self->previous_)
            self->previous_(type, context, message);
    }

    mutable QMutex mutex_;
    QStringList messages_;
    QtMessageHandler previous_ = nullptr;
};
