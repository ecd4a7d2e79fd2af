// murkserver: the Murk protocol's test server on the command line.
//
//   murkserver --client-port P [--port Q] [--generation-size N] [--rows 0,1,2] ...
//
// Prints "port <tunnel port> feed <feed port>" on its first line once it listens, then
// runs until its time or packet limit. Every datagram sent to the feed port reaches the
// client as Murk data packets with forward error correction, sent from the tunnel port.
// Loopback addresses only.
#include "murkserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

// A signal handler gets no context argument, so it finds the server here. Null except from just
// after a successful bind until the totals are printed.
MurkTest::MurkTestServer *g_server = nullptr;

// Handles both SIGTERM and SIGINT.
void onSignal(int)
{
    if (g_server)
        g_server->stop();
}

// Reads a comma separated list: "3, 7,,7" gives {3, 7}, as blanks are trimmed, empty parts skipped
// and duplicates merged by the set. A part that is not a number counts as 0.
template<typename T>
QSet<T> numberSet(const QString &text)
{
    QSet<T> out;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out.insert(T(part.trimmed().toULongLong()));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Murk protocol test server (loopback only)"));
    parser.addHelpOption();
    // The fields are name, description, value name and default. An option with the first two alone
    // is a switch. One without a default reads as an empty string when absent, so where absence
    // has a meaning of its own the code below asks isSet.
    const QList<QCommandLineOption> options = {
        {QStringLiteral("bind"), QStringLiteral("Loopback address to bind."), QStringLiteral("address")},
        {QStringLiteral("port"), QStringLiteral("Tunnel port to bind (0: any)."), QStringLiteral("port"), QStringLiteral("0")},
        {QStringLiteral("feed-port"), QStringLiteral("Feed port to bind (0: any)."), QStringLiteral("port"), QStringLiteral("0")},
        {QStringLiteral("client"), QStringLiteral("Loopback address of the client."), QStringLiteral("address")},
        {QStringLiteral("client-port"), QStringLiteral("Port of the client."), QStringLiteral("port")},
        {QStringLiteral("generation-size"), QStringLiteral("Sources per generation (1-100)."), QStringLiteral("n"), QStringLiteral("10")},
        {QStringLiteral("flush-ms"), QStringLiteral("Longest generation, in ms."), QStringLiteral("ms"), QStringLiteral("5")},
        {QStringLiteral("rows"), QStringLiteral("Repair rows per generation, comma separated."), QStringLiteral("list")},
        {QStringLiteral("no-size"), QStringLiteral("Sources announce size 0.")},
        {QStringLiteral("repairs-first"), QStringLiteral("Send repairs before the sources.")},
        {QStringLiteral("late-repairs"), QStringLiteral("Send repairs after the next generation's sources.")},
        {QStringLiteral("duplicate-every"), QStringLiteral("Send every n-th packet twice."), QStringLiteral("n"), QStringLiteral("0")},
        {QStringLiteral("reorder-seed"), QStringLiteral("Shuffle each generation with this seed."), QStringLiteral("seed")},
        {QStringLiteral("drop"), QStringLiteral("Packet sequence numbers to drop, comma separated."), QStringLiteral("list")},
        {QStringLiteral("loss"), QStringLiteral("Bernoulli loss rate."), QStringLiteral("rate"), QStringLiteral("0")},
        {QStringLiteral("loss-seed"), QStringLiteral("Seed of the loss."), QStringLiteral("seed"), QStringLiteral("1")},
        {QStringLiteral("burst"), QStringLiteral("Rate at which loss bursts start."), QStringLiteral("rate"), QStringLiteral("0")},
        {QStringLiteral("burst-length"), QStringLiteral("Burst length range min-max."), QStringLiteral("range"), QStringLiteral("1-1")},
        {QStringLiteral("burst-seed"), QStringLiteral("Seed of the bursts."), QStringLiteral("seed"), QStringLiteral("1")},
        {QStringLiteral("mask"), QStringLiteral("Fixed mask byte (default: seeded random)."), QStringLiteral("byte")},
        {QStringLiteral("mask-seed"), QStringLiteral("Seed of the masks."), QStringLiteral("seed"), QStringLiteral("1")},
        {QStringLiteral("max-seconds"), QStringLiteral("Time limit."), QStringLiteral("s"), QStringLiteral("10")},
        {QStringLiteral("max-packets"), QStringLiteral("Packet limit, in and out."), QStringLiteral("n"), QStringLiteral("100000")},
    };
    parser.addOptions(options);
    // Ends the program itself on --help or an unknown option, so the code below sees a command
    // line that parsed.
    parser.process(app);

    // The one option that must be given. Exit code 2 means wrong usage, while 1 is kept for a
    // failed bind.
    if (!parser.isSet(QStringLiteral("client-port"))) {
        std::fprintf(stderr, "murkserver: --client-port is required\n");
        return 2;
    }
    MurkTest::MurkTestServerConfig c;
    c.bindAddress = parser.value(QStringLiteral("bind")).toLatin1();
    // Text that is not a number reads as 0, which is also the default and asks for any port.
    c.port = quint16(parser.value(QStringLiteral("port")).toUInt());
    c.feedPort = quint16(parser.value(QStringLiteral("feed-port")).toUInt());
    c.clientAddress = parser.value(QStringLiteral("client")).toLatin1();
    c.clientPort = quint16(parser.value(QStringLiteral("client-port")).toUInt());
    c.generationSize = parser.value(QStringLiteral("generation-size")).toInt();
    c.flushMs = parser.value(QStringLiteral("flush-ms")).toULongLong();
    // A list and not a set, unlike the drop option: the order is kept and a row named twice is
    // added twice.
    for (const QString &r : parser.value(QStringLiteral("rows")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        c.repairRows.append(uint8_t(r.trimmed().toUInt()));
    c.announceSize = !parser.isSet(QStringLiteral("no-size"));
    c.plan.repairsFirst = parser.isSet(QStringLiteral("repairs-first"));
    c.plan.lateRepairs = parser.isSet(QStringLiteral("late-repairs"));
    c.plan.duplicateEvery = parser.value(QStringLiteral("duplicate-every")).toInt();
    // Giving a seed is what turns the shuffle on, so 0 is a usable seed.
    if (parser.isSet(QStringLiteral("reorder-seed"))) {
        c.plan.reorder = true;
        c.plan.reorderSeed = parser.value(QStringLiteral("reorder-seed")).toUInt();
    }
    c.dropSequences = numberSet<quint64>(parser.value(QStringLiteral("drop")));
    c.lossRate = parser.value(QStringLiteral("loss")).toDouble();
    c.lossSeed = parser.value(QStringLiteral("loss-seed")).toUInt();
    c.burstRate = parser.value(QStringLiteral("burst")).toDouble();
    // "2-5" gives 2 and 5. A single number such as "3" has no second part, so the maximum falls
    // back to the first and the length is fixed at 3.
    const QStringList range = parser.value(QStringLiteral("burst-length")).split(QLatin1Char('-'));
    c.burstMin = range.value(0).toInt();
    c.burstMax = range.value(1, range.value(0)).toInt();
    c.burstSeed = parser.value(QStringLiteral("burst-seed")).toUInt();
    // Base 0 takes the base from the prefix: 90, 0x5a and 0132 are the same byte. Just the low 8
    // bits count, so 0x15a also gives 0x5a. Without the option the config keeps its own default.
    if (parser.isSet(QStringLiteral("mask")))
        c.mask = int(parser.value(QStringLiteral("mask")).toUInt(nullptr, 0) & 0xff);
    c.maskSeed = parser.value(QStringLiteral("mask-seed")).toUInt();
    // The option is in seconds, the config in milliseconds: the default 10 becomes 10000.
    c.maxRunMs = parser.value(QStringLiteral("max-seconds")).toULongLong() * 1000;
    c.maxPackets = parser.value(QStringLiteral("max-packets")).toULongLong();

    MurkTest::MurkTestServer server(c);
    QString error;
    // Has to come before the port line is printed, since a port given as 0 has no real number
    // until the bind.
    if (!server.bind(&error)) {
        std::fprintf(stderr, "murkserver: %s\n", qPrintable(error));
        return 1;
    }
    // Set before the handlers are installed, so that the first signal already finds the server.
    g_server = &server;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::printf("port %u feed %u\n", unsigned(server.port()), unsigned(server.feedPort()));
    // Output to a pipe is buffered in blocks, so without the flush a parent waiting for the ports
    // would not see them while the server runs.
    std::fflush(stdout);
    // Blocks until the server is done; the counters printed below are then final.
    server.run();
    // The casts make the arguments fit %llu whatever integer type the counters have.
    std::printf("in %llu tunnel %llu sent %llu dropped %llu\n", static_cast<unsigned long long>(server.datagramsIn()),
                static_cast<unsigned long long>(server.tunnelPacketsIn()),
                static_cast<unsigned long long>(server.packetsSent()),
                static_cast<unsigned long long>(server.packetsDropped()));
    // Cleared before the server goes out of scope, so a late signal finds null and not a destroyed
    // object.
    g_server = nullptr;
    return 0;
}
