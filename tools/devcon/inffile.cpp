/*
 * Turns the INF file of a network driver into a device class and a flat list of models. load() has
 * parse() read the text into a section table that lives just for that call, checks the class, then
 * follows each manufacturer entry to its models sections and resolves the descriptions.
 * findModel() searches what the latest load() left behind, so load() has to come first. A load()
 * that fails leaves error_ set and no models.
 */
#include "inffile.h"

#include <QFile>
#include <QHash>
#include <QTextStream>

namespace {

// Section name (lower case) -> its lines in order, each a key and a value (either may be
// empty). Comments (";" outside quotes) and blank lines are dropped.
using Sections = QHash<QString, QList<QPair<QString, QString>>>;

// The quote state starts afresh on each line. For example, "a;b" ;c keeps the quoted semicolon and
// is cut at the second one.
QString stripComment(const QString &line)
{
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        if (line.at(i) == QLatin1Char('"'))
            quoted = !quoted;
        else if (line.at(i) == QLatin1Char(';') && !quoted)
            return line.left(i);
    }
    return line;
}

QString unquote(QString s)
{
    s = s.trimmed();
    // The length test keeps a lone quote mark from counting as both the opening and the closing
    // one.
    if (s.size() >= 2 && s.startsWith(QLatin1Char('"')) && s.endsWith(QLatin1Char('"')))
        s = s.mid(1, s.size() - 2);
    return s;
}

Sections parse(QTextStream &in)
{
    Sections sections;
    QString current;
    while (!in.atEnd()) {
        const QString line = stripComment(in.readLine()).trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            current = line.mid(1, line.size() - 2).trimmed().toLower();
            // The bare lookup inserts an empty entry, so that contains() in load() also sees a
            // section that has no lines. A section that appears twice goes on filling the same
            // list.
            sections[current];
            continue;
        }
        // Lines before the first header belong to no section and are dropped.
        if (current.isEmpty())
            continue;
        // The first equals sign splits the line, so a = b=c gives the key a and the value b=c. A
        // line without one is stored as a value with an empty key.
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            sections[current].append({QString(), line});
        else
            sections[current].append({line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
    }
    return sections;
}

// The section name must be given in lower case, as parse() stores it, while the key may have any
// case. The first match wins, and a missing section, a missing key and an empty value all come
// back as empty.
QString valueOf(const Sections &sections, const QString &section, const QString &key)
{
    for (const auto &entry : sections.value(section))
        if (entry.first.compare(key, Qt::CaseInsensitive) == 0)
            return entry.second;
    return QString();
}

// Looks up one level only: %Desc% becomes the value of Desc in the strings section, without its
// quotes. An unknown name leaves the text with its percent signs.
QString resolveStrings(const Sections &sections, QString text)
{
    text = unquote(text);
    if (text.size() > 2 && text.startsWith(QLatin1Char('%')) && text.endsWith(QLatin1Char('%'))) {
        const QString resolved = valueOf(sections, QStringLiteral("strings"), text.mid(1, text.size() - 2));
        if (!resolved.isEmpty())
            return unquote(resolved);
    }
    return text;
}

} // namespace

bool InfFile::load(const QString &path)
{
    error_.clear();
    deviceClass_.clear();
    models_.clear();

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error_ = QStringLiteral("cannot open the INF file %1").arg(path);
        return false;
    }
    QTextStream in(&file);
    const Sections sections = parse(in);

    if (!sections.contains(QStringLiteral("version"))) {
        error_ = QStringLiteral("%1 has no [Version] section").arg(path);
        return false;
    }
    deviceClass_ = unquote(valueOf(sections, QStringLiteral("version"), QStringLiteral("Class")));
    if (deviceClass_.compare(QLatin1String("Net"), Qt::CaseInsensitive) != 0) {
        error_ = QStringLiteral("%1 is no network driver package").arg(path);
        return false;
    }

    // [Manufacturer]: name = models-section[, target decorations...]. The models are in
    // the plain section and in every decorated one.
    for (const auto &maker : sections.value(QStringLiteral("manufacturer"))) {
        const QStringList parts = maker.second.split(QLatin1Char(','));
        const QString base = parts.value(0).trimmed().toLower();
        if (base.isEmpty())
            continue;
        // The entry Tap, NTamd64 gives the sections tap and tap.ntamd64. One that the file lacks
        // yields an empty list below and adds nothing.
        QStringList modelSections{base};
        for (int i = 1; i < parts.size(); ++i)
            modelSections.append(base + QLatin1Char('.') + parts.at(i).trimmed().toLower());
        for (const QString &section : modelSections) {
            // description = install-section, hardware-id[, compatible ids...]
            for (const auto &model : sections.value(section)) {
                const QStringList fields = model.second.split(QLatin1Char(','));
                if (fields.size() < 2 || fields.at(1).trimmed().isEmpty())
                    continue;
                models_.append({resolveStrings(sections, model.first), fields.at(1).trimmed()});
            }
        }
    }
    if (models_.isEmpty()) {
        error_ = QStringLiteral("%1 lists no device").arg(path);
        return false;
    }
    return true;
}

// The pointer leads into models_, so it is good only until the next load() or the end of this
// object. If an id is listed in several sections, the first one read is returned.
const InfFile::Model *InfFile::findModel(const QString &hardwareId) const
{
    for (const Model &model : models_)
        if (model.hardwareId.compare(hardwareId, Qt::CaseInsensitive) == 0)
            return &model;
    return nullptr;
}
