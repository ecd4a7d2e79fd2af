/*
 * Keeps registry-like keys in one text file per hive and answers key and value queries from a
 * fresh parse of that file. Reads load the hive and search its sections without a lock; writes go
 * through modifyHive(), which locks, loads, applies a change and saves. A Registry object holds
 * only a hive name and a key path, so two objects on one key share state through the file alone.
 * The folder comes from one process-wide SharedFolderSetting.
 */
#include "platform/registry.h"

#include "veltobuildconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#include <algorithm>
#include <optional>
#include <vector>

namespace VeltoPlatform {

namespace {

// Function-local, so the setting is built on first use, whatever the order in which other static
// objects are initialised.
SharedFolderSetting &rootSetting()
{
    static SharedFolderSetting setting("VELTO_REGISTRY_ROOT", QStringLiteral("registry"));
    return setting;
}

// kind selects the member that counts: text for Text, number for the two integer kinds.
struct RegValue {
    enum Kind { Text, Dword, Qword };
    QString name;
    Kind kind = Text;
    QString text;
    quint64 number = 0;
};

struct RegSection {
    QString path; // as created
    std::vector<RegValue> values;

    // The result points into the vector, so adding or erasing values can invalidate it.
    RegValue *find(const QString &name)
    {
        for (RegValue &v : values)
            if (v.name.compare(name, Qt::CaseInsensitive) == 0)
                return &v;
        return nullptr;
    }
};

bool samePath(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// True when path lies at or below key (key empty: the hive root, which holds everything).
bool isAtOrBelow(const QString &path, const QString &key)
{
    if (key.isEmpty())
        return true;
    if (samePath(path, key))
        return true;
    // The separator test keeps siblings apart. With key A\B, the path A\BC has a C at index 3 and
    // is not below it, while A\B\C has a backslash there.
    return path.size() > key.size() && path.at(key.size()) == QLatin1Char('\\')
        && samePath(path.left(key.size()), key);
}

// Escapes line breaks as well as quotes and backslashes, because load() reads one value per line.
// The text C:\new is stored as "C:\\new"; without the doubled backslash, unquote() would read \n
// as a line feed.
QString quote(const QString &s)
{
    QString out;
    out.reserve(s.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default: out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// Reads a quoted string starting at pos; on success pos is just past the closing quote.
std::optional<QString> unquote(const QString &line, int &pos)
{
    if (pos >= line.size() || line.at(pos) != QLatin1Char('"'))
        return std::nullopt;
    QString out;
    for (int i = pos + 1; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('"')) {
            // pos moves only on success; a failed read leaves it where it was.
            pos = i + 1;
            return out;
        }
        if (c == QLatin1Char('\\')) {
            // A backslash at the end of the line escapes nothing, so the string counts as
            // unterminated.
            if (++i >= line.size())
                return std::nullopt;
            switch (line.at(i).unicode()) {
            case 'n': out += QLatin1Char('\n'); break;
            case 'r': out += QLatin1Char('\r'); break;
            case 't': out += QLatin1Char('\t'); break;
            default: out += line.at(i);
            }
            continue;
        }
        out += c;
    }
    return std::nullopt;
}

// Reads one name=value line. The name is consumed by its quoting before the equals sign is looked
// for, so a name may itself contain one.
std::optional<RegValue> parseValueLine(const QString &line)
{
    RegValue v;
    int pos = 0;
    if (line.startsWith(QLatin1Char('@'))) {
        pos = 1; // the key's default value has an empty name
    } else {
        const auto name = unquote(line, pos);
        if (!name)
            return std::nullopt;
        v.name = *name;
    }
    if (pos >= line.size() || line.at(pos) != QLatin1Char('='))
        return std::nullopt;
    ++pos;
    const QString rest = line.mid(pos);
    if (rest.startsWith(QLatin1Char('"'))) {
        int p = 0;
        const auto text = unquote(rest, p);
        // The closing quote must end the line: "a"x is refused, not shortened to a.
        if (!text || p != rest.size())
            return std::nullopt;
        v.kind = RegValue::Text;
        v.text = *text;
        return v;
    }
    bool ok = false;
    if (rest.startsWith(QLatin1String("dword:"))) {
        const QString digits = rest.mid(6);
        v.number = digits.toULongLong(&ok, 16);
        // Eight hex digits hold at most 0xffffffff, so the length test keeps the number within 32
        // bits. Fewer digits are accepted: dword:84 reads as 132.
        if (!ok || digits.size() > 8)
            return std::nullopt;
        v.kind = RegValue::Dword;
        return v;
    }
    if (rest.startsWith(QLatin1String("qword:"))) {
        const QString digits = rest.mid(6);
        v.number = digits.toULongLong(&ok, 16);
        if (!ok || digits.size() > 16)
            return std::nullopt;
        v.kind = RegValue::Qword;
        return v;
    }
    return std::nullopt;
}

// One hive file in memory. Lines that cannot be read are dropped, so a damaged file
// yields what can still be understood of it.
struct Hive {
    std::vector<RegSection> sections;

    RegSection *find(const QString &path)
    {
        for (RegSection &s : sections)
            if (samePath(s.path, path))
                return &s;
        return nullptr;
    }

    // The reference points into sections, so creating another section can invalidate it.
    RegSection &findOrCreate(const QString &path)
    {
        if (RegSection *s = find(path))
            return *s;
        sections.push_back(RegSection{path, {}});
        return sections.back();
    }

    // A file that does not exist yet gives an empty hive, which lets the first write start from
    // nothing.
    static Hive load(const QString &file)
    {
        Hive hive;
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return hive;
        QTextStream in(&f);
        // save() writes UTF-8; without this, the stream would decode by the locale's codec and
        // non-ASCII names could change between a write and the next read.
        in.setCodec("UTF-8");
        RegSection *current = nullptr;
        while (!in.atEnd()) {
            QString line = in.readLine();
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
                continue;
            if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
                const QString path = line.mid(1, line.size() - 2);
                // A repeated header, in whatever case, continues the section already there.
                // current is set anew at each header, so growth of the vector does not leave it
                // pointing at moved storage.
                current = path.isEmpty() ? nullptr : &hive.findOrCreate(path);
                continue;
            }
            if (!current)
                continue;
            if (auto v = parseValueLine(line)) {
                // A name given twice keeps its first place in the order but takes the later value
                // and spelling.
                if (RegValue *old = current->find(v->name))
                    *old = *v;
                else
                    current->values.push_back(*v);
            }
        }
        return hive;
    }

    // Writes the whole hive anew in vector order, which is what preserves creation order from one
    // call to the next. Comment lines and lines that load() dropped are not written back.
    bool save(const QString &file) const
    {
        // QSaveFile fills a temporary file and puts it in place on commit(), so a reader, which
        // takes no lock, sees the old contents or the new ones but no mixture. Returning before
        // commit() leaves the old file as it was.
        QSaveFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        QByteArray out;
        for (const RegSection &s : sections) {
            out += '[' + s.path.toUtf8() + "]\n";
            for (const RegValue &v : s.values) {
                out += v.name.isEmpty() ? QByteArray("@") : quote(v.name).toUtf8();
                out += '=';
                switch (v.kind) {
                case RegValue::Text: out += quote(v.text).toUtf8(); break;
                // The padding fixes the width: 132 is written as dword:00000084.
                case RegValue::Dword: out += "dword:" + QByteArray::number(v.number, 16).rightJustified(8, '0'); break;
                case RegValue::Qword: out += "qword:" + QByteArray::number(v.number, 16).rightJustified(16, '0'); break;
                }
                out += '\n';
            }
            out += '\n';
        }
        if (f.write(out) != out.size())
            return false;
        return f.commit();
    }
};

struct HiveName {
    const char *canonical;
    const char *shortName;
};

constexpr HiveName kHives[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM"},
    {"HKEY_CURRENT_USER", "HKCU"},
    {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_USERS", "HKU"},
    {"HKEY_CURRENT_CONFIG", "HKCC"},
};

// Maps the long or short name, in whatever case, to the long one, so that both spellings reach the
// same file. An unknown name gives an empty string, which the callers take as invalid.
QString canonicalHive(const QString &name)
{
    for (const HiveName &h : kHives) {
        if (name.compare(QLatin1String(h.canonical), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String(h.shortName), Qt::CaseInsensitive) == 0)
            return QLatin1String(h.canonical);
    }
    return QString();
}

// Splits a key path on "\" and "/", dropping empty parts.
QStringList splitPath(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return p.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// Brackets delimit the section header and a control character such as a line feed would split it,
// so a key name with either is refused before it reaches the file.
bool validKeyName(const QString &path)
{
    for (const QChar c : path)
        if (c.unicode() < 0x20 || c == QLatin1Char('[') || c == QLatin1Char(']'))
            return false;
    return true;
}

// Runs one read-modify-write of a hive under its lock file.
template <typename Change>
bool modifyHive(const QString &hive, Change change)
{
    const QString file = Registry::hiveFilePath(hive);
    if (file.isEmpty())
        return false;
    const QString root = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(root))
        return false;
    // Runs on each write, not only when mkpath() creates the folder, so that an existing folder
    // with a looser mode is narrowed to its owner too.
    QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Taken before the load and held until the function returns. If the load came first, two
    // writers could start from the same contents and the later save would undo the earlier one.
    // The lock is a separate file because save() replaces the hive file itself.
    QLockFile lock(file + QLatin1String(".lock"));
    if (!lock.lock())
        return false;
    Hive h = Hive::load(file);
    // change reports whether it altered the hive, not whether it succeeded. On false the file
    // stays untouched and the caller still gets true.
    if (!change(h))
        return true; // nothing to change
    return h.save(file);
}

} // namespace

// An empty path or an unknown hive leaves both members empty. Splitting and joining also
// normalises the path: hklm/SOFTWARE//X/ becomes HKEY_LOCAL_MACHINE with the key path SOFTWARE\X.
Registry::Registry(const QString &path)
{
    QStringList parts = splitPath(path);
    if (parts.isEmpty())
        return;
    hive_ = canonicalHive(parts.takeFirst());
    if (!hive_.isEmpty())
        keyPath_ = parts.join(QLatin1Char('\\'));
}

bool Registry::isValid() const
{
    return !hive_.isEmpty();
}

QString Registry::path() const
{
    if (keyPath_.isEmpty())
        return hive_;
    return hive_ + QLatin1Char('\\') + keyPath_;
}

bool Registry::exists() const
{
    if (!isValid())
        return false;
    const Hive h = Hive::load(hiveFilePath(hive_));
    // Parents get no section of their own: after A\B is created the file holds only [A\B], and A
    // exists through the prefix match.
    for (const RegSection &s : h.sections)
        if (isAtOrBelow(s.path, keyPath_))
            return true;
    return false;
}

QStringList Registry::childGroups() const
{
    QStringList out;
    if (!isValid())
        return out;
    const Hive h = Hive::load(hiveFilePath(hive_));
    // Covers the key and the separator after it. For key A it is 2, so the section A\B\C yields
    // the child B even when B has no section; the key's own section is too short and is passed
    // over.
    const int skip = keyPath_.isEmpty() ? 0 : keyPath_.size() + 1;
    for (const RegSection &s : h.sections) {
        if (!isAtOrBelow(s.path, keyPath_) || s.path.size() <= skip)
            continue;
        const QString child = s.path.mid(skip).section(QLatin1Char('\\'), 0, 0);
        if (child.isEmpty())
            continue;
        // Several sections may lie below one child; the first of them sets its spelling and its
        // place in the list.
        if (!out.contains(child, Qt::CaseInsensitive))
            out.append(child);
    }
    return out;
}

QStringList Registry::childKeys() const
{
    QStringList out;
    if (!isValid())
        return out;
    Hive h = Hive::load(hiveFilePath(hive_));
    // The default value, when set, is listed under its empty name.
    if (const RegSection *s = h.find(keyPath_))
        for (const RegValue &v : s->values)
            out.append(v.name);
    return out;
}

// Relies on stored values giving valid variants, even for empty text, so that an invalid one can
// only be the default.
bool Registry::contains(const QString &name) const
{
    return value(name).isValid();
}

QVariant Registry::value(const QString &name, const QVariant &defaultValue) const
{
    if (!isValid())
        return defaultValue;
    Hive h = Hive::load(hiveFilePath(hive_));
    RegSection *s = h.find(keyPath_);
    const RegValue *v = s ? s->find(name) : nullptr;
    if (!v)
        return defaultValue;
    switch (v->kind) {
    case RegValue::Text: return v->text;
    // The wider signed type keeps the full range positive: 0xffffffff reads as 4294967295, not -1.
    case RegValue::Dword: return QVariant(qint64(v->number));
    case RegValue::Qword: return QVariant(quint64(v->number));
    }
    return defaultValue;
}

bool Registry::setValue(const QString &name, const QVariant &value)
{
    if (!isValid() || !validKeyName(keyPath_))
        return false;
    RegValue v;
    v.name = name;
    switch (value.userType()) {
    case QMetaType::Bool:
        v.kind = RegValue::Dword;
        v.number = value.toBool() ? 1 : 0;
        break;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar: {
        const qint64 n = value.toLongLong();
        // A number that does not fit 32 unsigned bits, negatives included, becomes a qword. -1 is
        // stored as qword:ffffffffffffffff, and value() hands it back unsigned.
        v.kind = (n >= 0 && n <= 0xffffffffLL) ? RegValue::Dword : RegValue::Qword;
        v.number = quint64(n);
        break;
    }
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
        const quint64 n = value.toULongLong();
        v.kind = n <= 0xffffffffULL ? RegValue::Dword : RegValue::Qword;
        v.number = n;
        break;
    }
    default:
        // Doubles, for example, are stored by their text form; a type without one is stored as an
        // empty string.
        v.kind = RegValue::Text;
        v.text = value.toString();
    }
    const QString key = keyPath_;
    return modifyHive(hive_, [&](Hive &h) {
        RegSection &s = h.findOrCreate(key);
        if (RegValue *old = s.find(v.name)) {
            // Copies everything but the name, so a value keeps its first spelling when it is set
            // again in another case.
            old->kind = v.kind;
            old->text = v.text;
            old->number = v.number;
        } else {
            s.values.push_back(v);
        }
        return true;
    });
}

bool Registry::remove(const QString &name)
{
    if (!isValid())
        return false;
    const QString key = keyPath_;
    return modifyHive(hive_, [&](Hive &h) {
        // The default value has an empty name too, but here an empty name means the whole key, so
        // the value search is skipped for it.
        if (!name.isEmpty()) {
            if (RegSection *s = h.find(key)) {
                for (auto it = s->values.begin(); it != s->values.end(); ++it) {
                    if (it->name.compare(name, Qt::CaseInsensitive) == 0) {
                        // Return at once, because erase() invalidates the iterator. The section
                        // stays even when its last value goes, so the key still exists.
                        s->values.erase(it);
                        return true;
                    }
                }
            }
        }
        // No value matched, so name is now a path below this key: key A with name B/C gives the
        // target A\B\C. An empty name leaves the target at the key itself; on a hive root that is
        // the empty path, which matches every section and clears the hive.
        const QStringList sub = splitPath(name);
        QString target = key;
        if (!sub.isEmpty())
            target = key.isEmpty() ? sub.join(QLatin1Char('\\')) : key + QLatin1Char('\\') + sub.join(QLatin1Char('\\'));
        const auto before = h.sections.size();
        h.sections.erase(std::remove_if(h.sections.begin(), h.sections.end(),
                                        [&](const RegSection &s) { return isAtOrBelow(s.path, target); }),
                         h.sections.end());
        return h.sections.size() != before;
    });
}

bool Registry::create()
{
    if (!isValid() || keyPath_.isEmpty() || !validKeyName(keyPath_))
        return false;
    const QString key = keyPath_;
    return modifyHive(hive_, [&](Hive &h) {
        // False only skips the save; create() still returns true for a key that has a section
        // already.
        if (h.find(key))
            return false;
        h.findOrCreate(key);
        return true;
    });
}

Registry Registry::subKey(const QString &relativePath) const
{
    // Without this, the empty path would let the first part of relativePath be taken for a hive:
    // an invalid key asked for HKLM\X would open that key.
    if (!isValid())
        return Registry(QString());
    return Registry(path() + QLatin1Char('\\') + relativePath);
}

void Registry::setRootPath(const QString &path)
{
    rootSetting().set(path);
}

QString Registry::rootPath()
{
    return rootSetting().path();
}

// Built from the canonical name, so HKCU and HKEY_CURRENT_USER both give HKEY_CURRENT_USER.ini in
// the root folder.
QString Registry::hiveFilePath(const QString &hive)
{
    const QString name = canonicalHive(hive);
    if (name.isEmpty())
        return QString();
    return rootPath() + QLatin1Char('/') + name + QLatin1String(".ini");
}

SharedFolderSetting::SharedFolderSetting(const char *envName, const QString &defaultSubfolder)
    : envName_(envName)
    , defaultSubfolder_(defaultSubfolder)
{
}

void SharedFolderSetting::set(const QString &path)
{
    // Only the first call saves the variable. Later the environment may hold a folder that set()
    // itself exported, and saving that would lose the value to return to.
    if (!envSaved_) {
        envSaved_ = true;
        // Recorded apart from the value, since an unset variable and one set to nothing both read
        // as empty but are restored differently.
        envWasSet_ = qEnvironmentVariableIsSet(envName_.constData());
        envValue_ = qgetenv(envName_.constData());
    }
    explicit_ = path;
    if (!path.isEmpty())
        qputenv(envName_.constData(), QFile::encodeName(path));
    else if (envWasSet_)
        qputenv(envName_.constData(), envValue_);
    else
        qunsetenv(envName_.constData());
}

QString SharedFolderSetting::path() const
{
    if (!explicit_.isEmpty())
        return explicit_;
    // Read on each call, so a helper started with the variable set finds its parent's folder
    // without calling set(). A variable set to nothing counts as unset.
    const QString env = qEnvironmentVariable(envName_.constData());
    if (!env.isEmpty())
        return env;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
        + QLatin1String(VELTO_APPLICATION_ID) + QLatin1Char('/') + defaultSubfolder_;
}

} // namespace VeltoPlatform
