#pragma once

#include <QString>
#include <QtGlobal>

namespace QVelto {

// One ShadowSocks session of the web API, handed around in a QSharedPointer.
// The password is a secret: it is never logged.
struct VeltoShadowSocksSession
{
    QString sessionId;
    QString password;
    quint16 port = 0;
};

} // namespace QVelto
