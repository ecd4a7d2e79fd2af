#pragma once

#include "qvelto_global.h"

#include <QString>
#include <QUrl>

namespace QVelto {

// The text under which a URL may appear in the log: a URL that carries a password (a
// sign-in) is never logged, only "****AUTH URL****".
QVELTO_EXPORT QString loggableUrl(const QUrl &url);
QVELTO_EXPORT QString loggableUrl(const QString &url);

} // namespace QVelto
