#include "engine/veltovpnserverfiles.h"

#include "servers/privatefile.h"
#include "settings/directivesafety.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QList>
#include <QStandardPaths>

namespace QVelto {

QString VpnServerFileStore::folderPath(const QString &folderName)
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
    base.replace(QLatin1Char('/'), QDir::separator());
    return base + QDir::separator() + folderName;
}

QByteArray VpnServerFileStore::fileContent(const QByteArray &decoded)
{
    QList<QByteArray> lines = decoded.split('\n');
    QByteArray &last = lines.last();
    const int nul = last.indexOf('\0');
    if (nul >= 0)
        last.truncate(nul);
    QByteArray content;
    content.reserve(decoded.size() + 1);
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        // The servers send CR LF; a line that ends with a bare LF keeps all of its text.
        if (i + 1 < lines.size() && line.endsWith('\r'))
            line.chop(1);
        content += line;
        content += '\n';
    }
    return content;
}

QString VpnServerFileStore::write(const QString &folderName, const QString &domain, const QString &extension,
                                  const QString &base64Data)
{
    // The domain comes from the web API and names the file: only a host name, which never
    // leaves the folder, is taken.
    if (!isSafeDirectiveHost(domain) || domain.contains(QLatin1Char('/')) || domain.startsWith(QLatin1Char('.'))) {
        qWarning().noquote() << "VpnServerFileStore - no file for a server whose domain is no host name";
        return QString();
    }
    const QString path = folderPath(folderName) + QDir::separator() + domain + extension;
    const QString filePath = QDir::fromNativeSeparators(path);
    QString error;
    if (!PrivateFile::prepareFile(filePath, &error)) {
        qWarning().noquote() << "VpnServerFileStore -" << error;
        return QString();
    }
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    const QByteArray content = fileContent(QByteArray::fromBase64(base64Data.toUtf8()));
    const bool written = file.write(content) == content.size();
    file.close();
    return written ? path : QString();
}

} // namespace QVelto
