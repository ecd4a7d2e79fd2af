/*
 * Keeps a class name with its properties and looks values up by their Latin-1 names.
 */
#include "tapwarden/wmiobject.h"

WmiObject::WmiObject(const QString &className, const QVariantMap &properties, QObject *parent)
    : QObject(parent)
    , className_(className)
    , properties_(properties)
{
}

QVariant WmiObject::dynamicCall(const char *propertyName) const
{
    return properties_.value(QString::fromLatin1(propertyName));
}
