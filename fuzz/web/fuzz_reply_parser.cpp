// Every reply parser on the same untrusted body: nothing may crash, hang or read out of
// bounds, and the results must keep their documented shapes.
#include "web/webservicereplyparser.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

using QVelto::WebServiceReplyParser;

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    bool ok = false;

    WebServiceReplyParser::parseIpEcho(body, &ok);
    WebServiceReplyParser::parseLogin(body);
    WebServiceReplyParser::parseProfile(body, &ok);
    WebServiceReplyParser::parseSsApiSsNew(body, &ok);

    bool ready = false;
    const QPair<QString, quint16> session = WebServiceReplyParser::parseSsApiSs(body, &ready, &ok);
    if (ok && session.second == 0)
        std::abort(); // an accepted session always has a usable port
    WebServiceReplyParser::parseSsApiSs(body, nullptr, nullptr);

    const QPair<QString, QUrl> page = WebServiceReplyParser::parseGetUpdateDownloadPage(body, &ok);
    if (ok && (page.second.host().isEmpty()
               || (page.second.scheme() != QLatin1String("https") && page.second.scheme() != QLatin1String("http"))))
        std::abort();

    QList<QList<QVariant>> rows;
    WebServiceReplyParser::parseServerList(body, rows, &ok);
    for (const QList<QVariant> &row : rows) {
        if (row.size() != WebServiceReplyParser::ServerRowColumnCount)
            std::abort();
        // Addresses reach the OpenVPN configuration: only digits, dots and separators.
        for (const QChar c : row.at(WebServiceReplyParser::ListenIpPoolColumn).toString()) {
            if (!(c.isDigit() && c.unicode() < 128) && c != QLatin1Char('.') && c != QLatin1Char(';'))
                std::abort();
        }
    }
    return 0;
}
