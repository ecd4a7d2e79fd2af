#pragma once

#include "platform/platform_global.h"

namespace VeltoPlatform {

// SIGTERM, SIGINT and SIGHUP end the event loop the way a log-off ends a desktop program:
// QCoreApplication::quit() runs on the event loop, so the program saves and tears down as
// after its own Exit. Install once, after the application object exists.
VELTOPLATFORM_EXPORT bool installQuitSignalHandlers();

} // namespace VeltoPlatform
