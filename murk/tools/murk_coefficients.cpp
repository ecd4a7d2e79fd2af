// Writes the Murk coefficient table: 65,536 bytes read as T[row * 256 + index].
//
// The table is shared with the servers, so it is generated once and kept as a data file
// (murk/data/murk_coefficients.bin); this program documents and reproduces it:
//
//   murk_coefficients <output file>
//
// Procedure:
//   1. Fill all 65,536 bytes from SplitMix64 seeded with 0x4d75726b46454331 ("MurkFEC1"),
//      eight bytes per output word, lowest byte first.
//   2. Overwrite rows 0 to 2 at indexes 0 to 7 with the fixed values the servers start with.
//   3. Every byte value must occur somewhere in the table. For each value v that does not
//      occur, write it at row 255, index v (rows that high are never used by a generation
//      of more than 0 packets); step 1 already yields all values, so this only guards a
//      change of seed.
// The output depends on nothing but this source.
#include <cstdint>
#include <cstdio>

namespace {

const uint8_t kFixedRows[3][8] = {
    {0xdc, 0x8e, 0xca, 0x04, 0xed, 0x25, 0x21, 0xa2},
    {0x7b, 0xe2, 0xe9, 0xa0, 0x17, 0x0b, 0xd5, 0x77},
    {0x9d, 0xbf, 0x81, 0x07, 0xec, 0x60, 0x1e, 0xce},
};

uint64_t splitMix64(uint64_t &state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    static uint8_t table[65536];
    uint64_t state = 0x4d75726b46454331ULL;
    for (int i = 0; i < 65536; i += 8) {
        const uint64_t word = splitMix64(state);
        for (int b = 0; b < 8; ++b)
            table[i + b] = uint8_t(word >> (8 * b));
    }
    for (int row = 0; row < 3; ++row)
        for (int index = 0; index < 8; ++index)
            table[row * 256 + index] = kFixedRows[row][index];

    bool seen[256] = {};
    for (uint8_t v : table)
        seen[v] = true;
    for (int v = 0; v < 256; ++v)
        if (!seen[v])
            table[255 * 256 + v] = uint8_t(v);

    FILE *out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(table, 1, sizeof table, out) == sizeof table;
    if (std::fclose(out) != 0 || !ok) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
