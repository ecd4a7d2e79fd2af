/*
 * Keeps one start command per application in a desktop-entry file, which is the only state;
 * nothing is cached between calls. Reading, writing and removing all take their path from
 * entryPath() and give up when it is empty. write() escapes the command and command() undoes this,
 * so the two escape helpers must change together.
 */
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace VeltoPlatform {

namespace {

const QLatin1String kGroup("[Desktop Entry]");
const QLatin1String kExecKey("Exec=");

bool isUsableName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (u == '/' || u == '\\' || u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

// escapeValue() passes line breaks through unchanged, so write() has to refuse them first:
// "a\nHidden=true" would otherwise add a second key.
bool hasLineBreakOrNul(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\r' || u == '\n' || u == 0)
            return true;
    }
    return false;
}

// Desktop-entry string values escape the backslash, space at the start, and control
// characters; the quoted command itself is left as it is.
QString escapeValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    // Doubling the backslash keeps a literal backslash followed by "t" distinct from a tab when
    // read back. Only a space at index 0 is escaped, since blanks after the "=" may be skipped by
    // readers.
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else if (c == QLatin1Char(' ') && i == 0)
            out += QLatin1String("\\s");
        else
            out += c;
    }
    return out;
}

QString unescapeValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A lone backslash at the end has nothing to escape and is kept.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        // Consumes both characters of the pair, so the second backslash of a doubled one can't
        // start another escape.
        const QChar n = value.at(++i);
        switch (n.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default:
            // Unknown escapes keep both characters, so nothing is lost from an entry written by
            // another program.
            out += QLatin1Char('\\');
            out += n;
            break;
        }
    }
    return out;
}

} // namespace

QString Autostart::entryPath(const QString &applicationName)
{
    if (!isUsableName(applicationName))
        return QString();
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config + QLatin1String("/autostart/") + applicationName + QLatin1String(".desktop");
}

QString Autostart::command(const QString &applicationName)
{
    const QString path = entryPath(applicationName);
    if (path.isEmpty())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream in(&file);
    in.setCodec("UTF-8");
    bool inGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith(QLatin1Char('['))) {
            // Each group header switches the state, so an Exec line in another group, such as a
            // desktop action, is ignored. The first match in the main group wins.
            inGroup = line.trimmed() == kGroup;
            continue;
        }
        if (inGroup && line.startsWith(kExecKey))
            return unescapeValue(line.mid(kExecKey.size()));
    }
    return QString();
}

bool Autostart::write(const QString &applicationName, const QString &command)
{
    const QString path = entryPath(applicationName);
    if (path.isEmpty() || command.isEmpty() || hasLineBreakOrNul(command))
        return false;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // QSaveFile writes to a temporary file and replaces the entry on commit(), so an early failure
    // leaves the old entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out.setCodec("UTF-8");
    out << kGroup << '\n'
        << "Type=Application\n"
        << "Name=" << escapeValue(applicationName) << '\n'
        << kExecKey << escapeValue(command) << '\n'
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    // Pushes the stream's buffered text into the file; without it commit() could finish before the
    // text arrives. commit() also reports earlier write errors.
    out.flush();
    return file.commit();
}

bool Autostart::remove(const QString &applicationName)
{
    const QString path = entryPath(applicationName);
    if (path.isEmpty())
        return false;
    // QFile::remove() fails on a missing file, so absence is answered first and repeated removal
    // succeeds.
    if (!QFileInfo::exists(path))
        return true;
    return QFile::remove(path);
}

} // namespace VeltoPlatform
