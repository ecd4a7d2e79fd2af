#pragma once

#include "singleapplication_global.h"

#include <QApplication>
#include <QFlags>

class QLocalServer;
class QLocalSocket;

namespace VeltoPlatform {
class NamedMutex;
}

// A QApplication of which one primary instance runs per user. The first instance takes an
// exclusive lock and listens on a local socket in the user's runtime folder; a later
// instance connects to it, tells it that it started (the primary emits instanceStarted())
// and reports itself as secondary. The lock dies with the primary process, so a primary
// that was killed never blocks the next start, and the socket it left is replaced.
//
// The instance key is made of the program's file name and the user id, plus the program's
// path unless ExcludeAppPath is set and the application version (when one is set before
// construction) unless ExcludeAppVersion is set. The application name is not part of it:
// programs commonly set it only after the base has been constructed.
class SINGLEAPPLICATION_EXPORT SingleApplication : public QApplication
{
    Q_OBJECT

public:
    enum Mode {
        // Both scopes mean one primary per user: an instance shared between users would
        // let one user's process block another's or talk to its socket.
        User = 1 << 0,
        System = 1 << 1,
        // With allowSecondary set, a secondary instance still notifies the primary.
        SecondaryNotification = 1 << 2,
        ExcludeAppVersion = 1 << 3,
        ExcludeAppPath = 1 << 4
    };
    Q_DECLARE_FLAGS(Options, Mode)

    // allowSecondary: a later instance keeps running as a secondary (and notifies the
    // primary only with SecondaryNotification); without it, a later instance always notifies
    // the primary and then reports itself secondary so that the program can end. timeout:
    // the time in ms a later instance spends at most on reaching the primary.
    SingleApplication(int &argc, char **argv, bool allowSecondary = false,
                      Options options = Mode::User, int timeout = 1000);
    ~SingleApplication() override;

    bool isPrimary() const;
    bool isSecondary() const;
    // The secondary instance reached the primary and the primary confirmed the notice.
    bool primaryNotified() const;

    // The key that names this instance group (the lock and the socket are named after it).
    QString instanceKey() const;
    // Full path of the primary's local socket.
    QString serverName() const;

Q_SIGNALS:
    // Emitted in the primary each time a later instance announces its start.
    void instanceStarted();

private:
    void startPrimary();
    bool notifyPrimary(int timeout);
    void onNewConnection();
    void onClientReadyRead(QLocalSocket *socket);

    Options m_options;
    QString m_key;
    QString m_serverName;
    VeltoPlatform::NamedMutex *m_lock = nullptr;
    QLocalServer *m_server = nullptr;
    bool m_primary = false;
    bool m_notified = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SingleApplication::Options)
