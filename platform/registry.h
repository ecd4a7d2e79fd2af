#pragma once

#include "platform/platform_global.h"

#include <QString>
#include <QStringList>
#include <QVariant>

namespace VeltoPlatform {

// A folder that a process and the helper programs it starts must agree on. set() also
// exports the folder to the environment variable envName, which children inherit; an
// empty path returns to the default: the variable as the process found it, else
// <per-user data folder>/<application id>/<defaultSubfolder>.
class VELTOPLATFORM_EXPORT SharedFolderSetting
{
public:
    SharedFolderSetting(const char *envName, const QString &defaultSubfolder);
    void set(const QString &path);
    QString path() const;

private:
    QByteArray envName_;
    QString defaultSubfolder_;
    QString explicit_;
    bool envSaved_ = false;
    bool envWasSet_ = false;
    QByteArray envValue_;
};

// A stand-in for the Windows registry, kept in a folder: one INI-like file per hive
// ("HKEY_LOCAL_MACHINE.ini", ...), one section per key, named by the key's backslash
// path below the hive. Values are strings or numbers (DWORD/QWORD):
//
//   [SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}\0001]
//   "ComponentId"="tapkivo"
//   "Characteristics"=dword:00000084
//
// Key and value names compare without regard to case, as in the registry, and keep the
// spelling they were created with. Subkeys are listed in the order they were created.
// Every call reads the hive file again; writes replace it atomically under a lock file,
// so several processes can share one registry.
//
// A Registry object is an open key, used like a QSettings in native format:
//   Registry key("HKEY_LOCAL_MACHINE\\SYSTEM\\...");
//   for (const QString &sub : key.childGroups()) { Registry child = key.subKey(sub); ... }
class VELTOPLATFORM_EXPORT Registry
{
public:
    // path: hive name (HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER, HKCU, HKEY_CLASSES_ROOT,
    // HKCR, HKEY_USERS, HKU, HKEY_CURRENT_CONFIG, HKCC) followed by the key path; "\" and
    // "/" both separate keys.
    explicit Registry(const QString &path);

    // False when the path names no known hive; such a key reads empty and ignores writes.
    bool isValid() const;
    // The key's full path, hive spelled out, backslash-separated.
    QString path() const;
    // True when the key itself (or any key below it) exists.
    bool exists() const;

    // Names of the direct subkeys, in creation order.
    QStringList childGroups() const;
    // Names of the key's values, in the order they were first set.
    QStringList childKeys() const;
    bool contains(const QString &name) const;
    // A string value as QString, a number as qint64 (DWORD) or quint64 (QWORD).
    QVariant value(const QString &name, const QVariant &defaultValue = QVariant()) const;

    // Creates the key when needed. Integers are stored as numbers, everything else as text.
    // Returns false when the hive could not be written.
    bool setValue(const QString &name, const QVariant &value);
    // Removes the value name, or the subkey name with everything below it when there is
    // no value of that name; an empty name removes this key with everything below it.
    bool remove(const QString &name);
    // Creates the key (and its parents) without values.
    bool create();

    Registry subKey(const QString &relativePath) const;

    // The folder that holds the hive files, a SharedFolderSetting on VELTO_REGISTRY_ROOT
    // (default: "registry" in the per-user data folder), so that helper programs started
    // afterwards share the same registry.
    static void setRootPath(const QString &path);
    static QString rootPath();
    // The file of a hive, or empty when the name is no hive.
    static QString hiveFilePath(const QString &hive);

private:
    QString hive_;    // canonical hive name, empty when invalid
    QString keyPath_; // below the hive, backslash-separated, no leading or trailing "\"
};

} // namespace VeltoPlatform
