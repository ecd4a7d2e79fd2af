#pragma once

#include "qmurk_global.h"

#include <cstddef>
#include <cstdint>

namespace QMurk {

// Arithmetic in GF(2^8) with the primitive polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d).
// The multiplication and division tables are filled once per process from Jerasure's
// single multiply and divide; every operation here reads them, so the region operations
// accept buffers of any alignment.
class QMURK_EXPORT Gf256
{
public:
    // Builds the tables on first use (thread-safe); later calls return at once.
    static void init();

    static uint8_t mul(uint8_t a, uint8_t b) { return s_mul[a][b]; }
    // a / b; b must not be 0.
    static uint8_t div(uint8_t a, uint8_t b) { return s_div[a][b]; }
    static uint8_t inverse(uint8_t b) { return s_div[1][b]; }

    // The 256 products c * x for x = 0..255.
    static const uint8_t *mulRow(uint8_t c) { return s_mul[c]; }

    // dst[i] ^= c * src[i] for i < length.
    static void mulXorRegion(uint8_t *dst, const uint8_t *src, uint8_t c, size_t length);
    // buf[i] = c * buf[i] for i < length.
    static void mulRegion(uint8_t *buf, uint8_t c, size_t length);
    // dst[i] ^= src[i] for i < length.
    static void xorRegion(uint8_t *dst, const uint8_t *src, size_t length);

    // The portable form of mulXorRegion: four bytes at a time through the multiplication
    // table. The vector forms must give the same bytes; tests and benchmarks compare them.
    static void mulXorRegionTable(uint8_t *dst, const uint8_t *src, uint8_t c, size_t length);

    // mulXorRegion picks the widest form the processor has; each can be asked for by name.
    enum class RegionForm { Table, Ssse3, Avx2 };
    static bool hasRegionForm(RegionForm form);
    // False (and nothing done) when the processor lacks the form.
    static bool mulXorRegionWith(RegionForm form, uint8_t *dst, const uint8_t *src, uint8_t c, size_t length);

private:
    static uint8_t s_mul[256][256];
    static uint8_t s_div[256][256];
};

} // namespace QMurk
