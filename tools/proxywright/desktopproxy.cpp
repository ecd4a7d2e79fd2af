/*
 * Switches the desktop to the local proxy and back through two separate channels, the GNOME
 * settings and a file of environment variables. set() and unset() carry out all their steps even
 * after one has failed, and return true only if each succeeded. The helpers add a line to errors_
 * for each failure; the list is not cleared between calls, so it covers the whole life of the
 * object.
 */
#include "desktopproxy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
const char Schema[] = "org.gnome.system.proxy";
// Written as a GVariant string array, the form in which gsettings expects a list value.
const char NoProxyHosts[] = "['localhost', '127.0.0.0/8', '::1']";
} // namespace

QString DesktopProxy::environmentFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("environment.d/60-kivo-proxy.conf"));
}

bool DesktopProxy::runGsettings(const QStringList &arguments)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (program.isEmpty())
        return true; // no GNOME settings on this desktop: nothing to do there
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QIODevice::ReadOnly);
    // waitForFinished() comes first because the exit status and code mean something only once the
    // process has ended. It also returns false if the program did not start or ran longer than 15
    // seconds; kill() is there for the latter case.
    if (!process.waitForFinished(15000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        errors_ << QStringLiteral("gsettings %1 failed").arg(arguments.join(QLatin1Char(' ')));
        return false;
    }
    return true;
}

bool DesktopProxy::writeEnvironmentFile(quint16 port, bool socks)
{
    const QString path = environmentFilePath();
    if (!QDir().mkpath(QFileInfo(path).path())) {
        errors_ << QStringLiteral("cannot create %1").arg(QFileInfo(path).path());
        return false;
    }
    const QByteArray endpoint = QByteArray(kLocalHost) + ':' + QByteArray::number(port);
    QByteArray body = "# Written by proxywright while the ShadowSocks proxy is connected.\n";
    if (socks) {
        body += "all_proxy=socks5://" + endpoint + "\nALL_PROXY=socks5://" + endpoint + "\n";
    } else {
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
            body += QByteArray(name) + "=http://" + endpoint + "\n";
    }
    body += "no_proxy=localhost,127.0.0.0/8,::1\nNO_PROXY=localhost,127.0.0.0/8,::1\n";
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failed write
    // leaves the earlier file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit()) {
        errors_ << QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

bool DesktopProxy::removeEnvironmentFile()
{
    const QString path = environmentFilePath();
    // A file that is already gone counts as success, so unset() can be repeated.
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        errors_ << QStringLiteral("cannot remove %1").arg(path);
        return false;
    }
    return true;
}

bool DesktopProxy::set(quint16 port, bool socks)
{
    const QString schema = QString::fromLatin1(Schema);
    const QString host = QString::fromLatin1(kLocalHost);
    const QString portText = QString::number(port);
    bool ok = true;
    // The &= operator, unlike &&, still runs the call on its right when ok is already false.
    if (socks) {
        ok &= runGsettings({QStringLiteral("set"), schema + QStringLiteral(".socks"), QStringLiteral("host"), host});
        ok &= runGsettings({QStringLiteral("set"), schema + QStringLiteral(".socks"), QStringLiteral("port"), portText});
    } else {
        for (const QString &sub : {QStringLiteral(".http"), QStringLiteral(".https")}) {
            ok &= runGsettings({QStringLiteral("set"), schema + sub, QStringLiteral("host"), host});
            ok &= runGsettings({QStringLiteral("set"), schema + sub, QStringLiteral("port"), portText});
        }
    }
    ok &= runGsettings({QStringLiteral("set"), schema, QStringLiteral("ignore-hosts"), QString::fromLatin1(NoProxyHosts)});
    // The mode is switched after host and port are written, so that programs following the
    // settings do not go to an old address in between.
    ok &= runGsettings({QStringLiteral("set"), schema, QStringLiteral("mode"), QStringLiteral("manual")});
    ok &= writeEnvironmentFile(port, socks);
    return ok;
}

// For GNOME the mode alone is enough, as host and port are not used while it is none.
bool DesktopProxy::unset()
{
    // Both kinds go: whatever this program set before is removed.
    bool ok = runGsettings({QStringLiteral("set"), QString::fromLatin1(Schema), QStringLiteral("mode"),
                            QStringLiteral("none")});
    ok &= removeEnvironmentFile();
    return ok;
}
