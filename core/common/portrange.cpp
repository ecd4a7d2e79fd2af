/*
 * Turns numbers, texts and variants into a 16-bit value or nothing, with 0 accepted as a value.
 * Text and integer variants end in portFromNumber(), while floating-point variants are checked on
 * their own before the cast.
 */
#include "common/portrange.h"

#include <cmath>

namespace QVelto {

std::optional<quint16> portFromNumber(qint64 value)
{
    if (value < 0 || value > 65535)
        return std::nullopt;
    return static_cast<quint16>(value);
}

std::optional<quint16> portFromString(const QString &text)
{
    bool ok = false;
    // Surrounding blanks are allowed: " 443 " gives 443, while "443x" and an empty text fail to
    // parse.
    const qlonglong n = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return portFromNumber(n);
}

std::optional<quint16> portFromVariant(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort: {
        bool ok = false;
        const qlonglong n = value.toLongLong(&ok);
        if (value.userType() == QMetaType::ULongLong && value.toULongLong() > 65535)
            return std::nullopt;
        return ok ? portFromNumber(n) : std::nullopt;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        if (!std::isfinite(d) || std::floor(d) != d)
            return std::nullopt;
        // The range is checked before the cast, because converting a double that does not fit the
        // target type is undefined. 8080.0 gives 8080; 8080.5 was refused above.
        if (d < 0 || d > 65535)
            return std::nullopt;
        return static_cast<quint16>(d);
    }
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return portFromString(value.toString());
    default:
        return std::nullopt;
    }
}

} // namespace QVelto
