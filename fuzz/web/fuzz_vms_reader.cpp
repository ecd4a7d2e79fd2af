// Feeds arbitrary bytes to the anchor list reader as a VMS file. Whatever the file holds,
// the list must load without crashing and hold at least one usable anchor.

#include "web/webanchorlist.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

QString vmsPath()
{
    static QTemporaryDir dir;
    return dir.filePath(QStringLiteral("fuzz-vms.xml"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = vmsPath();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    for (bool ipOnly : {false, true}) {
        QVelto::WebAnchorList list(path, ipOnly);
        if (list.count() < 1 || !list.currentAnchor())
            std::abort();
        for (int i = 0; i < list.count(); ++i) {
            const QSharedPointer<QVelto::WebAnchor> anchor = list.anchorAt(i);
            if (anchor->hostName().isEmpty() || anchor->orderNumber() < 1)
                std::abort();
            (void)anchor->certificateAuthority();
            if (!QUrl(anchor->baseUrl()).isValid())
                std::abort();
        }
        list.setFirstAnchor(2);
        while (!list.atEnd())
            list.readNextAnchor();
    }
    return 0;
}
