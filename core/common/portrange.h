#pragma once

#include "qvelto_global.h"

#include <QString>
#include <QVariant>

#include <optional>

namespace QVelto {

// One range check for every port and 16-bit size the client reads from settings, JSON or
// the user: a value outside 0..65535 (or not a whole number) is refused instead of being
// cut to its low 16 bits.
QVELTO_EXPORT std::optional<quint16> portFromNumber(qint64 value);
QVELTO_EXPORT std::optional<quint16> portFromString(const QString &text);
// Numbers, numeric strings and whole doubles; anything else is refused.
QVELTO_EXPORT std::optional<quint16> portFromVariant(const QVariant &value);

} // namespace QVelto
