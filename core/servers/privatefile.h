#pragma once

#include "qvelto_global.h"

#include <QString>

namespace QVelto {

// A file that holds secrets: only its owner may read it. prepareFile() creates the missing
// folders 0700, tightens an existing folder of ours that others could enter to 0700, and
// creates the file 0600 (or tightens it), so that nothing else is ever able to read it, not
// even between its creation and the first write.
class QVELTO_EXPORT PrivateFile
{
public:
    PrivateFile() = delete;

    static bool prepareFile(const QString &filePath, QString *error = nullptr);
    static bool prepareFolder(const QString &folderPath, QString *error = nullptr);
};

} // namespace QVelto
