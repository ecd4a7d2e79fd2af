#pragma once

#include "qvelto_global.h"

#include <QString>

namespace QVelto {

// No CR, LF or NUL anywhere in the text.
QVELTO_EXPORT bool isSafeDirectiveText(const QString &text);
// An IPv4/IPv6 literal or a valid DNS host name (letters, digits, '-', dots; labels 1..63, total <= 253), and safe text.
QVELTO_EXPORT bool isSafeDirectiveHost(const QString &text);

} // namespace QVelto
