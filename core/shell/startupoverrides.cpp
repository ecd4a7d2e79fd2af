/*
 * Reads its switches from the environment afresh at each call; an unset switch gives an empty path
 * or false.
 */
#include "shell/startupoverrides.h"

namespace QVelto {
namespace StartupOverrides {

QString serviceExecutable()
{
    if (qEnvironmentVariableIsEmpty("VELTO_SERVICE_ROOT"))
        return QString();
    return qEnvironmentVariable("VELTO_SERVICE_EXECUTABLE");
}

bool simulateMissingOpenSsl()
{
    return qEnvironmentVariable("VELTO_SIMULATE_NO_OPENSSL") == QLatin1String("1");
}

} // namespace StartupOverrides
} // namespace QVelto
