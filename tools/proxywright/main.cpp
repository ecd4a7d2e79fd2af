// proxywright: points the browsers of this desktop at the local proxy, or stops that.
//
//   proxywright -e <port> [-s]   set the proxy to 127.0.0.1:<port> (SOCKS with -s, else HTTP)
//   proxywright -d [-s]          remove the proxy setting
//
// Exit code 0 on success, 1 for a wrong command line, 2 when a setting could not be made.

#include "desktopproxy.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

namespace {

int usage(const QString &problem)
{
    QTextStream err(stderr);
    err << "proxywright: " << problem << "\n"
        << "usage: proxywright -e <port> [-s] | proxywright -d [-s]\n";
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);

    bool socks = false;
    if (!args.isEmpty() && args.last() == QLatin1String("-s")) {
        socks = true;
        args.removeLast();
    }

    DesktopProxy proxy;
    bool ok = false;
    if (args.size() == 2 && args.at(0) == QLatin1String("-e")) {
        bool numeric = false;
        const uint port = args.at(1).toUInt(&numeric, 10);
        if (!numeric || port == 0 || port > 65535)
            return usage(QStringLiteral("the port must be a number from 1 to 65535"));
        ok = proxy.set(quint16(port), socks);
    } else if (args.size() == 1 && args.at(0) == QLatin1String("-d")) {
        ok = proxy.unset();
    } else {
        return usage(QStringLiteral("unknown command line"));
    }

    QTextStream out(stdout);
    QTextStream err(stderr);
    for (const QString &error : proxy.errors())
        err << "proxywright: " << error << "\n";
    if (ok)
        out << "proxywright: done\n";
    return ok ? 0 : 2;
}
