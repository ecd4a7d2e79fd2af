#pragma once

#include <QString>

namespace QVelto {

// Environment switches through which the start-up tests run the real program against a
// service folder and service program of their own, and simulate a missing TLS library.
// Outside such a run none of them is set and the program behaves as installed.
namespace StartupOverrides {

// VELTO_SERVICE_EXECUTABLE: the service program to install; honoured only together with
// VELTO_SERVICE_ROOT, so a test never registers its stand-in with the real service records.
QString serviceExecutable();
// VELTO_SIMULATE_NO_OPENSSL=1: behave as if no TLS library could be loaded.
bool simulateMissingOpenSsl();

} // namespace StartupOverrides
} // namespace QVelto
