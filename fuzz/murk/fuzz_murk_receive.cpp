// The receive path of the UDP transport: unscrambling, the receiving rules and the
// forward error correction, fed with packets the fuzzer makes up.
//
// Input: one flags byte, then records of [u8 clock step][u16 little-endian length][bytes].
// Flag bit 0 feeds the records to the receiver directly (skipping the wrapping, so that
// the decoder is reached more often); bits 1 and 2 set the engine's context.
#include "murk/fec.h"
#include "murk/wire.h"

#include <QtGlobal>

#include <cstdlib>
#include <vector>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (qInstallMessageHandler(quiet), true);
    (void)once;
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    QMurk::MurkReceiveContext ctx;
    ctx.established = flags & 2;
    ctx.hopInProgress = flags & 4;
    QMurk::MurkManualClock clock;
    QMurk::MurkFecReceiver::Limits limits;
    limits.decoderGenerations = 8;
    limits.receivedGenerations = 16;
    limits.storedBytes = 1 << 20;
    size_t longest = 0;
    QMurk::MurkFecReceiver receiver(&clock, [&longest](const uint8_t *, size_t n) {
        if (n > longest)
            abort(); // nothing longer than the packets that went in can come out
    }, limits);

    size_t at = 1;
    std::vector<uint8_t> packet;
    while (at + 3 <= size) {
        clock.advance(data[at] & 0x1f);
        const size_t length = std::min<size_t>(size_t(data[at + 1]) | (size_t(data[at + 2]) << 8), size - at - 3);
        at += 3;
        packet.assign(data + at, data + at + length);
        at += length;
        longest = std::max(longest, length);
        if (flags & 1) {
            receiver.receive(packet.data(), packet.size());
        } else {
            QMurk::MurkPacketView view;
            const bool deferred = flags & 8; // the engine's way: the datagram unscrambled as it is stored
            if (deferred ? QMurk::openPacketDeferred(packet.data(), packet.size(), QMurk::MurkTransport::Udp, ctx, &view)
                         : QMurk::openPacket(packet.data(), packet.size(), QMurk::MurkTransport::Udp, ctx, &view)) {
                if (view.payload + view.payloadLength > packet.data() + packet.size())
                    abort();
                if (view.type == QMurk::DataPacket)
                    receiver.receive(view.payload, view.payloadLength, view.datagramMask);
                else if (view.type == QMurk::HandshakeResponsePacket)
                    (void)QMurk::readHandshakeToken(view);
                else if (view.type == QMurk::ReportPacket)
                    (void)QMurk::readReport(view);
            }
        }
        if (receiver.decoderGenerationCount() > limits.decoderGenerations
            || receiver.receivedGenerations().size() > limits.receivedGenerations)
            abort();
        if (data[at - length - 3] & 0x80)
            (void)receiver.receivedGenerations().takeReport(clock.nowMs());
    }
    return 0;
}
