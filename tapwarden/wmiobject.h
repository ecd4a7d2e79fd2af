#pragma once

#include "tapwarden/tapwarden_global.h"

#include <QObject>
#include <QVariant>
#include <QVariantMap>

// A management object (a WMI instance such as Win32_NetworkAdapter, or a connection to a
// WMI namespace): a class name and a set of named properties.
class TAPWARDEN_EXPORT WmiObject : public QObject
{
    Q_OBJECT

public:
    explicit WmiObject(const QString &className, const QVariantMap &properties = QVariantMap(),
                       QObject *parent = nullptr);

    // True when the object stands for nothing (no class).
    bool isNull() const { return className_.isEmpty(); }
    QString className() const { return className_; }
    // The property's value; an invalid QVariant when the object has no such property.
    QVariant dynamicCall(const char *propertyName) const;
    QVariantMap properties() const { return properties_; }

private:
    QString className_;
    QVariantMap properties_;
};
