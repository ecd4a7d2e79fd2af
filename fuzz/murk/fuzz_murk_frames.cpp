// The TCP frame reader under chunking the fuzzer chooses: whatever the chunks, the
// packets must be those of the whole stream read at once.
//
// Input: [u8 count c][c chunk sizes, 1..256 each, used in turn][stream].
#include "murk/wire.h"

#include <cstdlib>
#include <vector>

namespace {

// Reads the stream in one piece, the simple way.
std::vector<std::vector<uint8_t>> wholeStream(const uint8_t *p, size_t n)
{
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at + 2 <= n) {
        const size_t length = (size_t(p[at]) << 8) | p[at + 1];
        at += 2;
        if (length == 0)
            continue;
        if (at + length > n)
            break;
        out.emplace_back(p + at, p + at + length);
        at += length;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t count = std::min<size_t>(data[0], size - 1);
    const uint8_t *sizes = data + 1;
    const uint8_t *stream = data + 1 + count;
    const size_t streamLength = size - 1 - count;

    std::vector<std::vector<uint8_t>> got;
    QMurk::MurkFrameReader reader([&got](uint8_t *p, size_t n) {
        got.emplace_back(p, p + n);
        size_t body = 0;
        QMurk::Wire::unscramble(p, n, &body); // the engine rewrites frames in place
    });
    size_t at = 0;
    size_t turn = 0;
    while (at < streamLength) {
        const size_t chunk = std::min<size_t>(count ? size_t(sizes[turn++ % count]) + 1 : streamLength, streamLength - at);
        // Each chunk in its own allocation, so that reading past it is caught.
        std::vector<uint8_t> copy(stream + at, stream + at + chunk);
        reader.feed(copy.data(), copy.size());
        at += chunk;
    }
    if (got != wholeStream(stream, streamLength))
        abort();
    return 0;
}
