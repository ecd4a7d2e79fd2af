/*
 * Builds the text of an OpenVPN configuration from a list of directives, accepting only names from
 * a fixed table whose argument has the form the table sets. validate() takes the remote from the
 * first element, then checks the others in turn and appends the accepted ones to the text. The
 * checks also collect the device, the protocol and the endpoints in a local result, which reaches
 * the caller only after the whole list has passed. The first failure ends the run and leaves its
 * reason in error_.
 */
#include "directivevalidator.h"

#include "common/portrange.h"
#include "settings/directivesafety.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>

#include <sys/stat.h>

namespace VeltoService {

namespace {

// Counts the opening remotes element too, so at most 255 directives can follow it.
constexpr int MaxDirectives = 256;
// Measured in UTF-16 units, not bytes. The cipher list pattern has the same ceiling: one character
// and up to 1023 more.
constexpr int MaxArgumentLength = 1024;

enum class Form {
    Empty,      // no argument
    Number,     // decimal digits
    Exact,      // one fixed text
    Token,      // letters, digits and '-'
    CipherList, // an OpenSSL cipher list: letters, digits, '-', '_', ':', '+'
    DevType,
    RetryCount,  // "infinite" or a number
    Management,
    CaPath,
    Route,
};

// exact is read for Form::Exact only and is null for the other forms.
struct Rule {
    Form form;
    const char *exact;
    // Refused by OpenVPN 2.6 on Linux (Windows-only or long gone): checked, then left out.
    bool dropped = false;
};

// A name that is not here is refused, and names compare with regard to case. A new directive needs
// an entry in this table; a new Form also needs a case in checkArgument().
const QHash<QString, Rule> &rules()
{
    static const QHash<QString, Rule> table = {
        {QStringLiteral("dev"), {Form::DevType, nullptr}},
        {QStringLiteral("client"), {Form::Empty, nullptr}},
        {QStringLiteral("resolv-retry"), {Form::RetryCount, nullptr}},
        {QStringLiteral("nobind"), {Form::Empty, nullptr}},
        {QStringLiteral("persist-key"), {Form::Empty, nullptr}},
        {QStringLiteral("ns-cert-type"), {Form::Exact, "server"}},
        {QStringLiteral("comp-lzo"), {Form::Empty, nullptr}},
        {QStringLiteral("verb"), {Form::Number, nullptr}},
        {QStringLiteral("reneg-sec"), {Form::Number, nullptr}},
        {QStringLiteral("mssfix"), {Form::Number, nullptr}},
        {QStringLiteral("route-delay"), {Form::Number, nullptr}},
        {QStringLiteral("redirect-gateway"), {Form::Empty, nullptr}},
        {QStringLiteral("auth-user-pass"), {Form::Empty, nullptr}},
        {QStringLiteral("hand-window"), {Form::Number, nullptr}},
        {QStringLiteral("block-outside-dns"), {Form::Empty, nullptr, true}},
        {QStringLiteral("auth"), {Form::Token, nullptr}},
        {QStringLiteral("cipher"), {Form::Token, nullptr}},
        {QStringLiteral("keysize"), {Form::Number, nullptr, true}},
        {QStringLiteral("tls-cipher"), {Form::CipherList, nullptr}},
        {QStringLiteral("explicit-exit-notify"), {Form::Empty, nullptr}},
        {QStringLiteral("connect-retry"), {Form::Number, nullptr}},
        {QStringLiteral("connect-timeout"), {Form::Number, nullptr}},
        {QStringLiteral("connect-retry-max"), {Form::Number, nullptr}},
        {QStringLiteral("management"), {Form::Management, nullptr}},
        {QStringLiteral("management-client"), {Form::Empty, nullptr}},
        {QStringLiteral("management-query-passwords"), {Form::Empty, nullptr}},
        {QStringLiteral("management-hold"), {Form::Empty, nullptr}},
        {QStringLiteral("ca"), {Form::CaPath, nullptr}},
        {QStringLiteral("remap-usr1"), {Form::Exact, "SIGTERM"}},
        {QStringLiteral("route-noexec"), {Form::Empty, nullptr}},
        {QStringLiteral("route"), {Form::Route, nullptr}},
        {QStringLiteral("fragment"), {Form::Number, nullptr}},
        {QStringLiteral("sndbuf"), {Form::Number, nullptr}},
        {QStringLiteral("rcvbuf"), {Form::Number, nullptr}},
    };
    return table;
}

bool matches(const QString &text, const char *pattern)
{
    // The pattern has to cover the whole text. Without the anchors, 12;x would pass as a number on
    // the strength of its first two digits.
    const QRegularExpression re(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
    return re.match(text).hasMatch();
}

bool isPlainIpv4(const QString &text)
{
    QHostAddress address;
    // setAddress() also accepts IPv6, so the protocol is tested after it.
    return QVelto::isSafeDirectiveHost(text) && address.setAddress(text)
        && address.protocol() == QAbstractSocket::IPv4Protocol;
}

bool isPort(const QString &text)
{
    // The pattern alone admits 0 to 99999; portFromString() must then return a port, and 0 is
    // refused.
    if (!matches(text, "[0-9]{1,5}"))
        return false;
    const auto port = QVelto::portFromString(text);
    return port && *port != 0;
}

bool isRegularFile(const QString &path)
{
    struct stat st {};
    // lstat() does not follow a symbolic link at the end of the path, so a link is refused even
    // when it leads to a regular file.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Returns false so that a check can record its reason and leave in one statement.
bool DirectiveValidator::fail(const QString &why)
{
    error_ = why;
    return false;
}

bool DirectiveValidator::checkRemote(const QVariant &first, ValidatedConfig *out)
{
    const QVariantMap map = first.toMap();
    if (first.userType() != QMetaType::QVariantMap || map.size() != 1 || !map.contains(QStringLiteral("remotes")))
        return fail(QStringLiteral("the list must open with the remotes"));
    const QVariant remotes = map.value(QStringLiteral("remotes"));
    if (remotes.userType() != QMetaType::QVariantList || remotes.toList().size() != 1)
        return fail(QStringLiteral("exactly one remote is required"));
    const QVariant remote = remotes.toList().first();
    if (remote.userType() != QMetaType::QString)
        return fail(QStringLiteral("the remote must be text"));
    const QString line = remote.toString();
    if (!QVelto::isSafeDirectiveText(line))
        return fail(QStringLiteral("line break in the remote"));
    const QStringList parts = line.split(QLatin1Char(' '));
    if (parts.size() != 3 || !QVelto::isSafeDirectiveHost(parts.at(0)) || !isPort(parts.at(1))
        || (parts.at(2) != QLatin1String("tcp") && parts.at(2) != QLatin1String("udp")))
        return fail(QStringLiteral("the remote must be \"host port tcp|udp\""));
    out->remoteHost = parts.at(0);
    out->remotePort = *QVelto::portFromString(parts.at(1));
    out->protocol = parts.at(2);
    QHostAddress address;
    // Only a literal address outside loopback becomes an endpoint. A host name is not resolved
    // here and adds none.
    if (address.setAddress(out->remoteHost) && !address.isLoopback())
        out->endpoints.append(Endpoint{address.toString(), out->protocol, out->remotePort});
    return true;
}

// Besides judging the argument this fills out: dev sets the device, and a route through
// net_gateway adds an endpoint.
bool DirectiveValidator::checkArgument(const QString &name, const QString &arg, ValidatedConfig *out)
{
    const auto rule = rules().constFind(name);
    if (rule == rules().constEnd())
        return fail(QStringLiteral("directive not allowed: %1").arg(name));
    const auto bad = [this, &name] { return fail(QStringLiteral("bad argument for %1").arg(name)); };
    switch (rule->form) {
    case Form::Empty:
        return arg.isEmpty() ? true : bad();
    case Form::Number:
        return matches(arg, "[0-9]{1,9}") ? true : bad();
    case Form::Exact:
        return arg == QLatin1String(rule->exact) ? true : bad();
    case Form::Token:
        return matches(arg, "[A-Za-z0-9][A-Za-z0-9-]{0,63}") ? true : bad();
    case Form::CipherList:
        return matches(arg, "[A-Za-z0-9][A-Za-z0-9_:+-]{0,1023}") ? true : bad();
    case Form::DevType:
        if (arg != QLatin1String("tun") && arg != QLatin1String("tap"))
            return bad();
        out->device = arg;
        return true;
    case Form::RetryCount:
        return arg == QLatin1String("infinite") || matches(arg, "[0-9]{1,9}") ? true : bad();
    case Form::Management: {
        const QStringList parts = arg.split(QLatin1Char(' '));
        // The address is compared as text, so localhost is refused although it usually means the
        // same.
        if (parts.size() != 2 || parts.at(0) != QLatin1String("127.0.0.1") || !isPort(parts.at(1)))
            return fail(QStringLiteral("management must be \"127.0.0.1 PORT\""));
        return true;
    }
    case Form::CaPath: {
        // Three characters is the least that leaves something between the quotes.
        if (arg.size() < 3 || !arg.startsWith(QLatin1Char('"')) || !arg.endsWith(QLatin1Char('"')))
            return fail(QStringLiteral("ca must be a quoted path"));
        const QString path = arg.mid(1, arg.size() - 2);
        // Inside the quotes, OpenVPN would take a quote as the end of the text and a backslash as
        // an escape, so it could open a path other than the one tested below.
        if (!path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('"')) || path.contains(QLatin1Char('\\')))
            return fail(QStringLiteral("ca must be an absolute path"));
        if (!isRegularFile(path))
            return fail(QStringLiteral("ca is not a regular file"));
        return true;
    }
    case Form::Route: {
        const QStringList parts = arg.split(QLatin1Char(' '));
        // The all-ones mask limits a route to a single host.
        if (parts.size() != 3 || !isPlainIpv4(parts.at(0)) || parts.at(1) != QLatin1String("255.255.255.255")
            || (parts.at(2) != QLatin1String("vpn_gateway") && parts.at(2) != QLatin1String("net_gateway")))
            return fail(QStringLiteral("route must be \"IPv4 255.255.255.255 vpn_gateway|net_gateway\""));
        // A route names neither protocol nor port, so the endpoint carries an empty protocol and
        // port 0. Only routes that bypass the tunnel are recorded, and one equal to an entry
        // already listed is skipped.
        const Endpoint any{parts.at(0), QString(), 0};
        if (parts.at(2) == QLatin1String("net_gateway") && !out->endpoints.contains(any))
            out->endpoints.append(any);
        return true;
    }
    }
    // Reached only by a form that has no case above, so a Form added without a check refuses its
    // directives.
    return bad();
}

bool DirectiveValidator::validate(const QVariantList &list, ValidatedConfig *out)
{
    error_.clear();
    // Filled instead of *out, so the caller's object keeps its old contents on failure.
    ValidatedConfig result;
    if (list.isEmpty())
        return fail(QStringLiteral("empty directive list"));
    if (list.size() > MaxDirectives)
        return fail(QStringLiteral("too many directives"));
    if (!checkRemote(list.first(), &result))
        return false;

    // The line is put together from the parsed parts, with the port printed from its number, not
    // copied from the input.
    QByteArray text = "remote " + QStringLiteral("%1 %2 %3")
                                      .arg(result.remoteHost)
                                      .arg(result.remotePort)
                                      .arg(result.protocol)
                                      .toUtf8()
        + '\n';
    QSet<QString> seen;
    for (int i = 1; i < list.size(); ++i) {
        const QVariant &element = list.at(i);
        if (element.userType() != QMetaType::QVariantMap)
            return fail(QStringLiteral("directive %1 is not an object").arg(i));
        const QVariantMap map = element.toMap();
        if (map.size() != 1)
            return fail(QStringLiteral("directive %1 must hold one name").arg(i));
        const QString name = map.firstKey();
        const QVariant value = map.first();
        if (value.userType() != QMetaType::QString)
            return fail(QStringLiteral("argument of %1 must be text").arg(name));
        const QString arg = value.toString();
        // The file holds one directive per line, so a line break inside an argument would add a
        // second directive that the table was never asked about.
        if (!QVelto::isSafeDirectiveText(name) || !QVelto::isSafeDirectiveText(arg))
            return fail(QStringLiteral("line break or NUL in directive %1").arg(i));
        if (arg.size() > MaxArgumentLength)
            return fail(QStringLiteral("argument of %1 too long").arg(name));
        if (!checkArgument(name, arg, &result))
            return false;
        // route is the one directive that may repeat. A second dev has already overwritten the
        // device by now, which has no effect outside because a failure discards result.
        if (name != QLatin1String("route") && seen.contains(name))
            return fail(QStringLiteral("directive given twice: %1").arg(name));
        seen.insert(name);
        // Skipped only after the checks and the entry in seen, so a bad argument or a repeat of a
        // dropped directive still fails the list.
        if (rules().value(name).dropped) {
            result.dropped.append(name);
            continue;
        }
        // verb with the argument 3 becomes the line "verb 3"; nobind with an empty argument is
        // written as the bare name.
        text += name.toUtf8();
        if (!arg.isEmpty())
            text += ' ' + arg.toUtf8();
        text += '\n';
    }
    // Tested after the loop because the required directives may stand anywhere behind the remote.
    if (!seen.contains(QStringLiteral("dev")))
        return fail(QStringLiteral("no dev directive"));
    if (!seen.contains(QStringLiteral("management")))
        return fail(QStringLiteral("no management directive"));
    result.fileText = text;
    *out = result;
    return true;
}

} // namespace VeltoService
