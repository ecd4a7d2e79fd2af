#include "settings/directivesafety.h"

#include <QHostAddress>

namespace QVelto {

bool isSafeDirectiveText(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\r' || u == '\n' || u == 0)
            return false;
    }
    return true;
}

namespace {

bool isLabelChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
}

bool isIpLiteral(const QString &text)
{
    // QHostAddress also accepts scope ids ("fe80::1%eth0") and shorthand IPv4 forms
    // ("127.1"); only plain dotted quads and IPv6 literals without a scope are taken here.
    // Only hex digits, colons and dots: QHostAddress itself forgives surrounding blanks.
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex && u != ':' && u != '.')
            return false;
    }
    QHostAddress address;
    if (!address.setAddress(text))
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return text.count(QLatin1Char('.')) == 3 && address.toString() == text;
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return text.contains(QLatin1Char(':'));
    return false;
}

bool isDnsHostName(const QString &text)
{
    QString name = text;
    // A single trailing dot marks a fully qualified name.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name.isEmpty() || name.size() > 253)
        return false;
    const QStringList labels = name.split(QLatin1Char('.'));
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63)
            return false;
        if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            if (!isLabelChar(c))
                return false;
        }
    }
    // An all-numeric last label would be a malformed address ("256.1.1.1", "127.1"), not a name.
    const QString &last = labels.last();
    for (const QChar c : last) {
        if (!c.isDigit())
            return true;
    }
    return false;
}

} // namespace

bool isSafeDirectiveHost(const QString &text)
{
    if (text.isEmpty() || !isSafeDirectiveText(text))
        return false;
    return isIpLiteral(text) || isDnsHostName(text);
}

} // namespace QVelto
