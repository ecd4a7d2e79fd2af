#pragma once

#include "qvelto_global.h"

#include <QString>

namespace QVelto {

// Keeps a file that holds secrets out of other users' reach: its folder 0700 and the file
// itself 0600.
class QVELTO_EXPORT OwnerOnlyFile
{
public:
    OwnerOnlyFile() = delete;

    // Before a write: creates the folder (0700) and, when the file does not exist yet, an
    // empty file with mode 0600, so that a writer that replaces the file keeps that mode.
    static bool prepare(const QString &filePath);
    // After a write: folder 0700 and file 0600 again.
    static bool restrict(const QString &filePath);
};

} // namespace QVelto
