#pragma once

#include <QByteArray>
#include <QString>

namespace VeltoService {

// The service's private folder: owned by the service's user, mode 0700, never a symbolic
// link. Files in it are written whole (0600) and replaced atomically.
class StateFolder
{
public:
    explicit StateFolder(const QString &path);

    // Creates the folder when it is missing and checks owner, type and mode. False with
    // errorString() when the folder cannot be trusted.
    bool prepare();
    QString path() const { return path_; }
    QString filePath(const QString &name) const;
    // Writes the file under a temporary name with mode 0600 and renames it into place.
    bool writePrivateFile(const QString &name, const QByteArray &contents);
    QString errorString() const { return error_; }

private:
    QString path_;
    QString error_;
};

} // namespace VeltoService
