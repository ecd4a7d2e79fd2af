/*
 * Settles at construction whether this process is the primary of its group. It hashes the
 * program's identity into a key and tries the lock of that name; the winner listens on a local
 * socket, while a loser may announce itself there. The exchange is one line each way, kHello and
 * then kAck. The primary's side runs on signals, so it answers only while its event loop runs;
 * notifyPrimary() blocks instead and needs no event loop. The socket file may be touched only by
 * the holder of the lock.
 */
#include "singleapplication.h"

#include "platform/namedmutex.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace {

// The notice a later instance sends, and the primary's answer. A connection that sends
// anything else, or nothing within the idle time, is dropped without a signal.
const QByteArray kHello = QByteArrayLiteral("velto-instance-started\n");
const QByteArray kAck = QByteArrayLiteral("ok\n");
// Must stay at least as long as kHello, which is 23 bytes with its newline.
constexpr int kMaxNoticeBytes = 64;
// Counted once from the moment a connection is accepted; arriving data does not restart it.
constexpr int kClientIdleMs = 2000;
constexpr int kRetryPauseMs = 5;

} // namespace

SingleApplication::SingleApplication(int &argc, char **argv, bool allowSecondary, Options options, int timeout)
    : QApplication(argc, argv)
    , m_options(options)
{
    const QString filePath = QCoreApplication::applicationFilePath();
    QByteArray material = QFileInfo(filePath).fileName().toUtf8();
    material += '\n' + QByteArray::number(static_cast<qulonglong>(::geteuid()));
    if (!m_options.testFlag(ExcludeAppPath))
        material += '\n' + filePath.toUtf8();
    if (!m_options.testFlag(ExcludeAppVersion))
        material += '\n' + QCoreApplication::applicationVersion().toUtf8();
    // Key and suffix make a 32-character file name, which leaves room for the folder within the
    // short limit of Unix socket paths (108 bytes on Linux).
    m_key = QStringLiteral("sa-")
          + QString::fromLatin1(QCryptographicHash::hash(material, QCryptographicHash::Sha256).toHex().left(24));

    const QString runtimeDir = VeltoPlatform::NamedMutex::runtimeDirectory();
    if (runtimeDir.isEmpty()) {
        // Without a private folder there is nowhere safe for the lock and the socket:
        // run on alone rather than refuse to start.
        qWarning("SingleApplication: no private runtime folder; the single-instance guard is off.");
        // On this path the server name stays empty and the lock and server stay null, which the
        // destructor accepts.
        m_primary = true;
        return;
    }
    m_serverName = runtimeDir + QLatin1Char('/') + m_key + QStringLiteral(".sock");

    m_lock = new VeltoPlatform::NamedMutex(m_key);
    if (m_lock->tryAcquire()) {
        m_primary = true;
        startPrimary();
        return;
    }

    // Another instance is the primary.
    if (!allowSecondary || m_options.testFlag(SecondaryNotification))
        m_notified = notifyPrimary(timeout);
}

SingleApplication::~SingleApplication()
{
    // The server goes before the lock. Closing it removes the socket file, and once the lock is
    // free a new primary may already have put its own file there.
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    delete m_lock;
}

bool SingleApplication::isPrimary() const
{
    return m_primary;
}

bool SingleApplication::isSecondary() const
{
    return !m_primary;
}

bool SingleApplication::primaryNotified() const
{
    return m_notified;
}

QString SingleApplication::instanceKey() const
{
    return m_key;
}

QString SingleApplication::serverName() const
{
    return m_serverName;
}

void SingleApplication::startPrimary()
{
    // The lock is ours, so a socket file that exists was left by a primary that died.
    QLocalServer::removeServer(m_serverName);
    m_server = new QLocalServer;
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_serverName)) {
        // The process stays primary and keeps the lock; later instances then fail to connect and
        // give up when their time is over.
        qWarning("SingleApplication: cannot listen for later instances: %s",
                 qPrintable(m_server->errorString()));
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleApplication::onNewConnection);
}

void SingleApplication::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onClientReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kClientIdleMs, socket, [socket] { socket->abort(); socket->deleteLater(); });
        // Data that came before readyRead was connected raises no new signal, so it is read here.
        if (socket->bytesAvailable() > 0)
            onClientReadyRead(socket);
    }
}

void SingleApplication::onClientReadyRead(QLocalSocket *socket)
{
    if (socket->property("veltoDone").toBool())
        return;
    QByteArray buffer = socket->property("veltoBuffer").toByteArray();
    // Reads one byte past the limit at most: with 60 bytes buffered it takes up to 5, and 65
    // without a newline end the connection.
    buffer += socket->read(kMaxNoticeBytes + 1 - buffer.size());
    const int newline = buffer.indexOf('\n');
    if (newline < 0) {
        if (buffer.size() > kMaxNoticeBytes)
            socket->abort();
        else
            socket->setProperty("veltoBuffer", buffer);
        return;
    }
    socket->setProperty("veltoDone", true);
    if (buffer.left(newline + 1) != kHello) {
        socket->abort();
        return;
    }
    socket->write(kAck);
    socket->flush();
    socket->disconnectFromServer();
    // Emitted after the answer is sent, so a slow slot does not use up the waiting instance's
    // time.
    emit instanceStarted();
}

bool SingleApplication::notifyPrimary(int timeout)
{
    // The primary may have taken the lock a moment ago and not be listening yet: retry the
    // connection until the time is up.
    QDeadlineTimer deadline(qMax(timeout, 0));
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(m_serverName);
        // One deadline covers connecting, writing and reading. The lower bound of 0 matters
        // because a negative wait means no time limit; a timeout of 0 still makes one attempt.
        if (socket.waitForConnected(qMax(0, int(deadline.remainingTime()))))
            break;
        socket.abort();
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kRetryPauseMs);
    }
    socket.write(kHello);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(qMax(0, int(deadline.remainingTime()))))
            return false;
    }
    QByteArray answer;
    while (answer.size() < kAck.size()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(qMax(0, int(deadline.remainingTime()))))
            return false;
        answer += socket.read(kAck.size() - answer.size());
    }
    return answer == kAck;
}
