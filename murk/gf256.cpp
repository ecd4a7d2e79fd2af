/*
 * Multiplies, divides and XORs byte buffers in GF(2^8) by table lookup. init() has to run before
 * anything else, because the tables start as zeros and wrong products would follow without an
 * error. It fills both tables once and then points g_mulXor at a vector routine if the processor
 * has one. mulXorRegion handles the factors 0 and 1 itself and sends the rest through that
 * pointer, while mulXorRegionWith bypasses the pointer to run a named form.
 */
#include "gf256.h"

#include <jerasure/galois.h>

#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QMURK_GF_X86 1
#endif

namespace QMurk {

uint8_t Gf256::s_mul[256][256];
uint8_t Gf256::s_div[256][256];

namespace {

using MulXorFn = void (*)(uint8_t *, const uint8_t *, uint8_t, size_t);
// Usable from the start, as the portable form needs no processor support; changed only inside the
// once-only initialisation.
MulXorFn g_mulXor = &Gf256::mulXorRegionTable;

#ifdef QMURK_GF_X86
// Split-table form: c * x = c * (x & 0x0f) ^ c * (x & 0xf0), each half looked up in a
// 16-entry table with a byte shuffle. Same bytes as the table form.
__attribute__((target("ssse3"))) void mulXorSsse3(uint8_t *dst, const uint8_t *src, uint8_t c, size_t length)
{
    const uint8_t *row = Gf256::mulRow(c);
    alignas(16) uint8_t lo[16];
    alignas(16) uint8_t hi[16];
    for (int i = 0; i < 16; ++i) {
        // lo holds c * 0..15 and hi holds c * 0x00, 0x10 .. 0xf0. For x = 0xa7 the product is
        // lo[7] ^ hi[10], which is row[0x07] ^ row[0xa0].
        lo[i] = row[i];
        hi[i] = row[i << 4];
    }
    const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i *>(lo));
    const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i *>(hi));
    const __m128i nib = _mm_set1_epi8(0x0f);
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        const __m128i pl = _mm_shuffle_epi8(tlo, _mm_and_si128(s, nib));
        // There is no byte-wise shift, so 64-bit lanes are shifted and bits of the neighbouring
        // byte slide in; the mask removes them. Without it an index with its top bit set would
        // make the shuffle return 0.
        const __m128i ph = _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi64(s, 4), nib));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_xor_si128(d, _mm_xor_si128(pl, ph)));
    }
    // Up to 15 bytes are left for the full row.
    for (; i < length; ++i)
        dst[i] ^= row[src[i]];
}

__attribute__((target("avx2"))) void mulXorAvx2(uint8_t *dst, const uint8_t *src, uint8_t c, size_t length)
{
    const uint8_t *row = Gf256::mulRow(c);
    alignas(16) uint8_t lo[16];
    alignas(16) uint8_t hi[16];
    for (int i = 0; i < 16; ++i) {
        lo[i] = row[i];
        hi[i] = row[i << 4];
    }
    // The 256-bit shuffle looks up within each 128-bit half separately, so both halves need their
    // own copy of the table.
    const __m256i tlo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(lo)));
    const __m256i thi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(hi)));
    const __m256i nib = _mm256_set1_epi8(0x0f);
    size_t i = 0;
    // A length of 57 takes one 32-byte step, one 16-byte step and nine single bytes.
    for (; i + 32 <= length; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dst + i));
        const __m256i pl = _mm256_shuffle_epi8(tlo, _mm256_and_si256(s, nib));
        const __m256i ph = _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi64(s, 4), nib));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_xor_si256(d, _mm256_xor_si256(pl, ph)));
    }
    // The tail in the same (VEX) encoding: mixing in the SSE form here would cost a state
    // transition on every call.
    const __m128i tlo128 = _mm256_castsi256_si128(tlo);
    const __m128i thi128 = _mm256_castsi256_si128(thi);
    const __m128i nib128 = _mm_set1_epi8(0x0f);
    for (; i + 16 <= length; i += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        const __m128i pl = _mm_shuffle_epi8(tlo128, _mm_and_si128(s, nib128));
        const __m128i ph = _mm_shuffle_epi8(thi128, _mm_and_si128(_mm_srli_epi64(s, 4), nib128));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_xor_si128(d, _mm_xor_si128(pl, ph)));
    }
    for (; i < length; ++i)
        dst[i] ^= row[src[i]];
}
#endif

void chooseRegionForm()
{
#ifdef QMURK_GF_X86
    __builtin_cpu_init();
    // A processor with AVX2 normally reports SSSE3 as well, so the wider form has to be tested
    // first.
    if (__builtin_cpu_supports("avx2"))
        g_mulXor = &mulXorAvx2;
    else if (__builtin_cpu_supports("ssse3"))
        g_mulXor = &mulXorSsse3;
#endif
}

} // namespace

void Gf256::init()
{
    static std::once_flag once;
    // Concurrent first callers wait here until the tables and g_mulXor are complete.
    std::call_once(once, [] {
        // Jerasure's default field for w = 8 is the polynomial 0x11d.
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b)
                s_mul[a][b] = uint8_t(galois_single_multiply(a, b, 8));
            s_div[a][0] = 0; // undefined; callers never divide by zero
            for (int b = 1; b < 256; ++b)
                s_div[a][b] = uint8_t(galois_single_divide(a, b, 8));
        }
        chooseRegionForm();
    });
}

void Gf256::mulXorRegionTable(uint8_t *dst, const uint8_t *src, uint8_t c, size_t length)
{
    const uint8_t *row = s_mul[c];
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        uint8_t s[4];
        uint8_t d[4];
        std::memcpy(s, src + i, 4);
        std::memcpy(d, dst + i, 4);
        d[0] ^= row[s[0]];
        d[1] ^= row[s[1]];
        d[2] ^= row[s[2]];
        d[3] ^= row[s[3]];
        std::memcpy(dst + i, d, 4);
    }
    for (; i < length; ++i)
        dst[i] ^= row[src[i]];
}

bool Gf256::hasRegionForm(RegionForm form)
{
    switch (form) {
    case RegionForm::Table:
        return true;
#ifdef QMURK_GF_X86
    case RegionForm::Ssse3:
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3");
    case RegionForm::Avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

bool Gf256::mulXorRegionWith(RegionForm form, uint8_t *dst, const uint8_t *src, uint8_t c, size_t length)
{
    // Running a form the processor lacks would raise an illegal instruction, so support is checked
    // before the switch.
    if (!hasRegionForm(form))
        return false;
    switch (form) {
    case RegionForm::Table:
        mulXorRegionTable(dst, src, c, length);
        break;
#ifdef QMURK_GF_X86
    case RegionForm::Ssse3:
        mulXorSsse3(dst, src, c, length);
        break;
    case RegionForm::Avx2:
        mulXorAvx2(dst, src, c, length);
        break;
#endif
    default:
        return false;
    }
    return true;
}

void Gf256::mulXorRegion(uint8_t *dst, const uint8_t *src, uint8_t c, size_t length)
{
    // A product with 0 is 0 and XORing it changes nothing, so dst is left as it is.
    if (c == 0 || length == 0)
        return;
    if (c == 1) {
        xorRegion(dst, src, length);
        return;
    }
    g_mulXor(dst, src, c, length);
}

void Gf256::mulRegion(uint8_t *buf, uint8_t c, size_t length)
{
    // Only 1 is skipped. A factor of 0 must go through the loop, where row 0 turns the whole
    // buffer into zeros.
    if (c == 1)
        return;
    const uint8_t *row = s_mul[c];
    for (size_t i = 0; i < length; ++i)
        buf[i] = row[buf[i]];
}

void Gf256::xorRegion(uint8_t *dst, const uint8_t *src, size_t length)
{
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t a;
        uint64_t b;
        // memcpy allows any alignment, and since XOR works bit by bit the byte order of the words
        // does not matter.
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < length; ++i)
        dst[i] ^= src[i];
}

} // namespace QMurk
