// The boot environment's CRC-32 (reflected polynomial 0xEDB88320, zlib's), by slicing-by-8:
// eight table look-ups per 8-byte step instead of one per byte, same value as the byte form.
#include <array>
#include <cstring>

#include "bootenv/bootenv.h"

namespace
{
constexpr uint32_t kPoly = 0xEDB88320u;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeTables()
{
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) != 0 ? kPoly ^ (c >> 1) : c >> 1;
        }
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (size_t k = 1; k < 8; ++k) {
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xffu];
        }
    }
    return t;
}

constexpr CrcTables kTables = MakeTables();
static_assert(kTables[0][1] == 0x77073096u);

inline uint32_t LoadLe32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
} // namespace

uint32_t FUNC_EnvCrc32(uint32_t ulCrc, const void *pData, size_t ulLen)
{
    const auto *p = static_cast<const unsigned char *>(pData);
    uint32_t c = ~ulCrc;
    // Single bytes up to an 8-byte boundary, so the word loads below are aligned.
    while (ulLen != 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
        c = kTables[0][(c ^ *p++) & 0xffu] ^ (c >> 8);
        --ulLen;
    }
    while (ulLen >= 8) {
        uint32_t lo = LoadLe32(p) ^ c;
        uint32_t hi = LoadLe32(p + 4);
        c = kTables[7][lo & 0xffu] ^ kTables[6][(lo >> 8) & 0xffu] ^
            kTables[5][(lo >> 16) & 0xffu] ^ kTables[4][lo >> 24] ^ kTables[3][hi & 0xffu] ^
            kTables[2][(hi >> 8) & 0xffu] ^ kTables[1][(hi >> 16) & 0xffu] ^ kTables[0][hi >> 24];
        p += 8;
        ulLen -= 8;
    }
    while (ulLen-- != 0) {
        c = kTables[0][(c ^ *p++) & 0xffu] ^ (c >> 8);
    }
    return ~c;
}
