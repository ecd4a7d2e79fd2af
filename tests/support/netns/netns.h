#pragma once

#include <QList>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace VeltoTest {

// A named network namespace of this test process. The name carries the process id and a
// counter, so tests running side by side never meet; namespaces left behind by a test
// process that died are removed when the next one is created. The destructor kills every
// process inside (by pid) and deletes the namespace, also when the test failed.
class NetNamespace
{
public:
    explicit NetNamespace(const QString &tag);
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    // Creates the namespace with its loopback up. False with errorString().
    bool create();
    void destroy();
    QString name() const { return name_; }
    bool isCreated() const { return created_; }
    QString errorString() const { return error_; }

    // Runs a command inside and waits for it; false when it fails or times out.
    bool run(const QStringList &command, QByteArray *output = nullptr, int timeoutMs = 15000);
    // Starts a long-running command inside; the namespace keeps it and its pid.
    QProcess *start(const QStringList &command, QProcess::ProcessChannelMode mode = QProcess::MergedChannels);
    // SIGTERM to every process inside, SIGKILL to those still there after a grace time.
    void killAll();
    // The pids of every process in the namespace.
    QList<qint64> pids() const;

    // Moves the calling thread (sockets it creates and processes it starts) into the
    // namespace, or back to the namespace the process started in.
    bool enter();
    static bool leave();

    // A short interface name (at most 15 characters) unique to this process.
    static QString uniqueInterfaceName(const QString &tag);

private:
    static void removeStale();

    QString name_;
    bool created_ = false;
    QString error_;
    QList<QPointer<QProcess>> processes_;
};

// Switches the calling thread into a namespace for the life of the object.
class NamespaceScope
{
public:
    explicit NamespaceScope(NetNamespace &ns) { ok_ = ns.enter(); }
    ~NamespaceScope() { NetNamespace::leave(); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A veth pair joining two namespaces with the given addresses ("10.99.0.1/24"); optional
// IPv6 addresses are set without duplicate address detection.
bool joinWithVeth(NetNamespace &a, const QString &addressA, NetNamespace &b, const QString &addressB,
                  const QString &ipv6A = QString(), const QString &ipv6B = QString(), QString *error = nullptr);

// Runs a program outside any namespace switch and waits; true on exit code 0.
bool runProgram(const QString &program, const QStringList &args, QByteArray *output = nullptr,
                int timeoutMs = 15000);

} // namespace VeltoTest
