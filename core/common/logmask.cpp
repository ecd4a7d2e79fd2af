/*
 * Replaces the whole URL when its text holds "password" in any letter case, and passes other URLs
 * through.
 */
#include "common/logmask.h"

namespace QVelto {

QString loggableUrl(const QString &url)
{
    if (url.contains(QLatin1String("password"), Qt::CaseInsensitive))
        return QStringLiteral("****AUTH URL****");
    return url;
}

QString loggableUrl(const QUrl &url)
{
    return loggableUrl(url.toString(QUrl::FullyEncoded));
}

} // namespace QVelto
