// CRC-32 engines: the MSB-first package CRC (byte table, slicing-by-16, carry-less-multiply
// folding picked at run time) and the reflected zlib CRC for the boot environments.
#include "package/crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// The x^32 term is implicit: a set bit shifted out at the top stands for x^32 and is replaced by
// an XOR with this value.
constexpr uint32_t kPoly = 0x04C11DB7u;
constexpr uint32_t kReflPoly = 0xEDB88320u;

using Tables = std::array<std::array<uint32_t, 256>, 16>;

// Table k holds the CRC contribution of a byte followed by k zero bytes.
constexpr Tables MakeMsbTables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        // The byte sits in the top bits because this variant consumes the message most significant
        // bit first. Entry 1 starts as 0x01000000, reaches 0x80000000 after seven shifts, and the
        // eighth shifts that bit out and leaves kPoly itself, 0x04C11DB7.
        uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
        }
        t[0][i] = c;
    }
    for (size_t k = 1; k < 16; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = t[k - 1][i];
            // Running one more zero byte through the CRC turns an entry of table k-1 into the
            // entry of table k. For i = 1, k = 1: prev is 0x04C11DB7, so the entry is 0xC11DB700 ^
            // t[0][4] (0x130476DC) = 0xD219C1DC. Table 0 must be complete before this loop starts.
            t[k][i] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr Tables MakeReflTables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b) {
            // This is the mirror image of the other builder: the first message bit is bit 0 and
            // the register shifts right. Entry 0x80 needs seven plain shifts to become 1, and the
            // eighth leaves kReflPoly.
            c = (c & 1u) ? (c >> 1) ^ kReflPoly : c >> 1;
        }
        t[0][i] = c;
    }
    for (size_t k = 1; k < 16; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = t[k - 1][i];
            // The byte about to leave is the low one here, so it picks the table 0 entry, and the
            // rest moves down by eight bits.
            t[k][i] = (prev >> 8) ^ t[0][prev & 0xFFu];
        }
    }
    return t;
}

constexpr Tables kMsb = MakeMsbTables();
constexpr Tables kRefl = MakeReflTables();

inline uint32_t LoadBe32(const uint8_t *p)
{
    // Assembling bytes keeps the result independent of host byte order and of the alignment of p.
    // The widening to uint32_t comes before the shift, since a promoted int would overflow at <<
    // 24 for bytes of 0x80 and up.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint32_t LoadLe32(const uint8_t *p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t MsbByte(uint32_t crc, const uint8_t *p, size_t n)
{
    const auto &t = kMsb[0];
    for (size_t i = 0; i < n; ++i) {
        // Both operands of the index are below 256, so it stays inside the table. With n = 0
        // nothing is read and crc comes back unchanged.
        crc = (crc << 8) ^ t[(crc >> 24) ^ p[i]];
    }
    return crc;
}

uint32_t MsbSlice16(uint32_t crc, const uint8_t *p, size_t n)
{
    while (n >= 16) {
        // The running CRC only overlaps the first four bytes of the block, so it is merged there
        // and the other twelve bytes are looked up as they are.
        uint32_t a = crc ^ LoadBe32(p);
        // Byte j of the block is followed by 15 - j more bytes, hence table 15 - j. The sixteen
        // contributions are independent and XOR together into the CRC after the whole block.
        crc = kMsb[15][a >> 24] ^ kMsb[14][(a >> 16) & 0xFF] ^ kMsb[13][(a >> 8) & 0xFF] ^
              kMsb[12][a & 0xFF] ^ kMsb[11][p[4]] ^ kMsb[10][p[5]] ^ kMsb[9][p[6]] ^ kMsb[8][p[7]] ^
              kMsb[7][p[8]] ^ kMsb[6][p[9]] ^ kMsb[5][p[10]] ^ kMsb[4][p[11]] ^ kMsb[3][p[12]] ^
              kMsb[2][p[13]] ^ kMsb[1][p[14]] ^ kMsb[0][p[15]];
        p += 16;
        n -= 16;
    }
    return MsbByte(crc, p, n);
}

#if defined(__x86_64__) || defined(__aarch64__)

// x^n mod P, MSB-first: the folding constants.
constexpr uint64_t XPowModP(unsigned n)
{
    // Each step multiplies by x and reduces at once, so r stays below 2^32. XPowModP(31) is
    // 0x80000000 and XPowModP(32) is kPoly.
    uint32_t r = 1; // x^0
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
    }
    return r;
}

// Folding: a 128-bit block X (first message byte in its top bits) moved D bits further on
// is congruent to hi64(X) * (x^(D+64) mod P) + lo64(X) * (x^D mod P), both below x^96.
constexpr uint64_t kFold1024Hi = XPowModP(1024 + 64);
// The distance is 1024 bits because eight 16-byte accumulators step over 128 bytes a round. The
// 128-bit pair below moves a value by a single block.
constexpr uint64_t kFold1024Lo = XPowModP(1024);
constexpr uint64_t kFold128Hi = XPowModP(128 + 64);
constexpr uint64_t kFold128Lo = XPowModP(128);

// Below this length the folding set-up costs more than it saves.
constexpr size_t kFoldMin = 256;

// The folded remainder R (16 bytes, big-endian) stands for the message so far with a zero
// start value; its CRC is that of R run through the table from 0.
uint32_t FinishFold(const uint8_t *remainder, const uint8_t *tail, size_t tailLen)
{
    uint32_t crc = MsbSlice16(0, remainder, 16);
    // The folding engines arrive here with fewer than 16 bytes of tail, which the byte loop
    // finishes.
    return MsbSlice16(crc, tail, tailLen);
}

#endif

// An engine and its public name. The engines share the signature (running CRC, data, length) and
// can replace one another.
struct FoldChoice {
    uint32_t (*fn)(uint32_t, const uint8_t *, size_t);
    const char *name;
};

#if defined(__x86_64__)

// The attribute enables these instructions for single functions, so the rest of the program still
// runs on CPUs without them. A function marked this way may be called only after CpuHasPclmul has
// returned true.
#define UPDATE_FOLD_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

UPDATE_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i k)
{
    // k carries x^(D+64) mod P in its high half and x^D mod P in its low half. Selector 0x11
    // multiplies the two high halves and 0x00 the two low ones, so swapping the halves of k would
    // give a wrong remainder.
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// One 16-byte block with its first byte in the top bits.
UPDATE_FOLD_TARGET inline __m128i Load(const uint8_t *q, __m128i swap)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), swap);
}

UPDATE_FOLD_TARGET uint32_t MsbFoldPclmul(uint32_t crc, const uint8_t *p, size_t n)
{
    // Short input goes to the tables. The check also guards the code below, which loads 128 bytes
    // without looking at n again.
    if (n < kFoldMin) {
        return MsbSlice16(crc, p, n);
    }
    // This full byte reversal is its own inverse, so the same mask turns the final remainder back
    // into message order.
    const __m128i swap = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    __m128i x[8];
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
        x[i] = Load(p + 16 * i, swap);
    }
    // The start value enters as an XOR onto the first four message bytes.
    x[0] = _mm_xor_si128(x[0], _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    p += 128;
    n -= 128;

    const __m128i k1024 =
        _mm_set_epi64x(static_cast<long long>(kFold1024Hi), static_cast<long long>(kFold1024Lo));
    // With n = 300, the set-up takes 128 bytes and leaves 172, one round here leaves 44, the
    // 16-byte loop takes two blocks, and 12 bytes go to the tables.
    while (n >= 128) {
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i) {
            x[i] = _mm_xor_si128(Fold(x[i], k1024), Load(p + 16 * i, swap));
        }
        p += 128;
        n -= 128;
    }
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    __m128i acc = x[0];
#pragma GCC unroll 8
    for (int i = 1; i < 8; ++i) {
        // x[0] holds the earliest bytes. Each fold moves the sum so far one block on, into line
        // with x[i], so the order of the accumulators matters.
        acc = _mm_xor_si128(Fold(acc, k128), x[i]);
    }
    while (n >= 16) {
        acc = _mm_xor_si128(Fold(acc, k128), Load(p, swap));
        p += 16;
        n -= 16;
    }
    alignas(16) uint8_t remainder[16];
    // FinishFold reads the remainder as message bytes, so the register is reversed back before it
    // is stored.
    _mm_store_si128(reinterpret_cast<__m128i *>(remainder), _mm_shuffle_epi8(acc, swap));
    return FinishFold(remainder, p, n);
}

#define UPDATE_FOLD512_TARGET                                                                      \
    __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,ssse3,sse4.1")))

// The stride of the main loop is 512 bytes, or 4096 bits. The 512-bit pair moves a value by one
// 64-byte register.
constexpr uint64_t kFold4096Hi = XPowModP(4096 + 64);
constexpr uint64_t kFold4096Lo = XPowModP(4096);
constexpr uint64_t kFold512Hi = XPowModP(512 + 64);
constexpr uint64_t kFold512Lo = XPowModP(512);

// The same 128-bit value (high and low quadword) in all four lanes.
UPDATE_FOLD512_TARGET inline __m512i Broadcast128(long long hi, long long lo)
{
    return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// Four 128-bit folds at once, per lane of a 512-bit register.
UPDATE_FOLD512_TARGET inline __m512i Fold4(__m512i x, __m512i k, __m512i next)
{
    // The truth table 0x96 is a three-way XOR: both products and the next data are joined in one
    // instruction.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x11),
                                     _mm512_clmulepi64_epi128(x, k, 0x00), next, 0x96);
}

UPDATE_FOLD512_TARGET inline __m512i Load4(const uint8_t *q, __m512i swap)
{
    // The shuffle works inside each 128-bit lane. Lanes therefore stay in memory order, lane 0
    // earliest, while the bytes within each lane are reversed.
    return _mm512_shuffle_epi8(_mm512_loadu_si512(q), swap);
}

// The same folding with VPCLMULQDQ: eight 512-bit accumulators take 512 bytes a round.
UPDATE_FOLD512_TARGET uint32_t MsbFoldAvx512(uint32_t crc, const uint8_t *p, size_t n)
{
    // Shorter input goes to the 128-bit engine, which in turn hands anything below kFoldMin to the
    // tables. The code below needs at least 512 bytes for its first loads.
    if (n < 1024) {
        return MsbFoldPclmul(crc, p, n);
    }
    const __m512i swap = Broadcast128(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    __m512i z[8];
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
        z[i] = Load4(p + 64 * i, swap);
    }
    // The start value goes onto the first four bytes: the top of lane 0.
    z[0] = _mm512_xor_si512(z[0],
                            _mm512_inserti32x4(_mm512_setzero_si512(),
                                               _mm_set_epi32(static_cast<int>(crc), 0, 0, 0), 0));
    p += 512;
    n -= 512;
    const __m512i k4096 =
        Broadcast128(static_cast<long long>(kFold4096Hi), static_cast<long long>(kFold4096Lo));
    // With n = 1100, the set-up leaves 588 bytes, one round leaves 76, one 64-byte step leaves 12,
    // and those go to FinishFold.
    while (n >= 512) {
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i) {
            z[i] = Fold4(z[i], k4096, Load4(p + 64 * i, swap));
        }
        p += 512;
        n -= 512;
    }
    const __m512i k512 =
        Broadcast128(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
    __m512i acc = z[0];
#pragma GCC unroll 8
    for (int i = 1; i < 8; ++i) {
        acc = Fold4(acc, k512, z[i]);
    }
    while (n >= 64) {
        acc = Fold4(acc, k512, Load4(p, swap));
        p += 64;
        n -= 64;
    }
    // Lane 0 holds the earliest bytes; fold the lanes into one in message order.
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    alignas(64) __m128i lanes[4];
    // This store requires 64-byte alignment, which the alignas on lanes provides.
    _mm512_store_si512(lanes, acc);
    __m128i x = lanes[0];
    x = _mm_xor_si128(Fold(x, k128), lanes[1]);
    x = _mm_xor_si128(Fold(x, k128), lanes[2]);
    x = _mm_xor_si128(Fold(x, k128), lanes[3]);
    const __m128i swap1 = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Fewer than 64 bytes are left, so this runs at most three times.
    while (n >= 16) {
        x = _mm_xor_si128(Fold(x, k128), Load(p, swap1));
        p += 16;
        n -= 16;
    }
    alignas(16) uint8_t remainder[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(remainder), _mm_shuffle_epi8(x, swap1));
    return FinishFold(remainder, p, n);
}

bool CpuHasPclmul()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // The three bits match the target attribute of the 128-bit engine; lacking one of them rules
    // it out.
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSSE3) != 0 && (ecx & bit_SSE4_1) != 0;
}

// AVX-512 needs the CPU bits and the operating system saving the wide registers.
bool CpuHasAvx512Clmul()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // OSXSAVE has to be tested first: without it the xgetbv below is an illegal instruction. It
    // must also be read here, because the leaf 7 query overwrites ecx.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) {
        return false;
    }
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    bool cpu = (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 && (ebx & bit_AVX512VL) != 0 &&
               (ecx & bit_VPCLMULQDQ) != 0;
    if (!cpu) {
        return false;
    }
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    // Every bit of the mask must be set, so a plain non-zero test would not do. A value of 0x07
    // gives 0x06 after masking, which means no ZMM state, and the result is false.
    return (lo & 0xE6u) == 0xE6u; // SSE, AVX, opmask, ZMM upper halves, ZMM16-31
}

// The folding engines this CPU runs, slowest first.
size_t ListFolds(FoldChoice *pstOut)
{
    size_t n = 0;
    if (CpuHasPclmul()) {
        pstOut[n++] = {MsbFoldPclmul, "fold-pclmul"};
        // The test is nested because the 512-bit engine also uses the 128-bit Fold and passes
        // short input to MsbFoldPclmul.
        if (CpuHasAvx512Clmul()) {
            pstOut[n++] = {MsbFoldAvx512, "fold-vpclmul512"};
        }
    }
    return n;
}

#elif defined(__aarch64__)

#define UPDATE_FOLD_TARGET __attribute__((target("+crypto")))

UPDATE_FOLD_TARGET inline uint8x16_t LoadSwapped(const uint8_t *q)
{
    // The first step reverses the bytes in each 64-bit half and the second swaps the halves, which
    // together reverse all 16 bytes.
    uint8x16_t v = vrev64q_u8(vld1q_u8(q));
    return vextq_u8(v, v, 8);
}

UPDATE_FOLD_TARGET inline uint8x16_t Fold(uint8x16_t x, poly64_t kHi, poly64_t kLo)
{
    uint64x2_t v = vreinterpretq_u64_u8(x);
    // Lane 1 is the high half after LoadSwapped and holds the earlier bytes, so it takes the
    // constant for the longer distance.
    poly128_t hi = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(v, 1)), kHi);
    poly128_t lo = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(v, 0)), kLo);
    return veorq_u8(vreinterpretq_u8_p128(hi), vreinterpretq_u8_p128(lo));
}

UPDATE_FOLD_TARGET uint32_t MsbFoldPmull(uint32_t crc, const uint8_t *p, size_t n)
{
    if (n < kFoldMin) {
        return MsbSlice16(crc, p, n);
    }
    uint8x16_t x[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        x[i] = LoadSwapped(p + 16 * i);
    }
    // Lane 3 is the top of the register, where LoadSwapped puts the first four message bytes.
    uint32x4_t start = {0, 0, 0, crc};
    x[0] = veorq_u8(x[0], vreinterpretq_u8_u32(start));
    p += 128;
    n -= 128;
    while (n >= 128) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            x[i] = veorq_u8(Fold(x[i], kFold1024Hi, kFold1024Lo), LoadSwapped(p + 16 * i));
        }
        p += 128;
        n -= 128;
    }
    uint8x16_t acc = x[0];
#pragma GCC unroll 8
    for (int i = 1; i < 8; ++i) {
        acc = veorq_u8(Fold(acc, kFold128Hi, kFold128Lo), x[i]);
    }
    while (n >= 16) {
        acc = veorq_u8(Fold(acc, kFold128Hi, kFold128Lo), LoadSwapped(p));
        p += 16;
        n -= 16;
    }
    uint8_t remainder[16];
    uint8x16_t back = vrev64q_u8(acc);
    vst1q_u8(remainder, vextq_u8(back, back, 8));
    return FinishFold(remainder, p, n);
}

size_t ListFolds(FoldChoice *pstOut)
{
    // The kernel reports the instruction in the hardware capabilities. Without it the list gets no
    // fold and slicing stays the best engine.
    if ((getauxval(AT_HWCAP) & HWCAP_PMULL) != 0) {
        pstOut[0] = {MsbFoldPmull, "fold-pmull"};
        return 1;
    }
    return 0;
}

#else

size_t ListFolds(FoldChoice *)
{
    return 0;
}

#endif

// Indexes into this list are the public engine numbers. Four places hold the two table engines and
// at most two folds.
struct EngineList {
    FoldChoice astEngine[4]; // byte, slice16, then the folds, fastest last
    size_t ulCount;
};

// Chosen once: the CPU does not change under a running process.
const EngineList &Engines()
{
    // A function-local static is initialised once even when several threads make the first call
    // together, and later calls only read it.
    static const EngineList list = [] {
        EngineList l{};
        l.astEngine[l.ulCount++] = {MsbByte, "byte"};
        l.astEngine[l.ulCount++] = {MsbSlice16, "slice16"};
        l.ulCount += ListFolds(l.astEngine + l.ulCount);
        return l;
    }();
    return list;
}

const FoldChoice &Best()
{
    const EngineList &l = Engines();
    // The two table engines are always present, so ulCount is at least 2 and the index is valid.
    // Best relies on the list being ordered by speed.
    return l.astEngine[l.ulCount - 1];
}

} // namespace

const std::array<uint32_t, 256> PkgCrcTable = kMsb[0];

uint32_t FUNC_PkgCrc32Byte(uint32_t ulCrc, const void *pBuf, size_t ulLen)
{
    return MsbByte(ulCrc, static_cast<const uint8_t *>(pBuf), ulLen);
}

uint32_t FUNC_PkgCrc32Slice16(uint32_t ulCrc, const void *pBuf, size_t ulLen)
{
    return MsbSlice16(ulCrc, static_cast<const uint8_t *>(pBuf), ulLen);
}

uint32_t FUNC_PkgCrc32Fold(uint32_t ulCrc, const void *pBuf, size_t ulLen)
{
    return Best().fn(ulCrc, static_cast<const uint8_t *>(pBuf), ulLen);
}

bool FUNC_PkgCrc32HasFold()
{
    // The first two entries are the table engines, so a count above 2 means a fold was added.
    return Engines().ulCount > 2;
}

const char *FUNC_PkgCrc32Engine()
{
    return Best().name;
}

uint32_t FUNC_PkgCrc32(uint32_t ulCrc, const void *pBuf, size_t ulLen)
{
    return Best().fn(ulCrc, static_cast<const uint8_t *>(pBuf), ulLen);
}

size_t FUNC_PkgCrc32EngineCount()
{
    return Engines().ulCount;
}

const char *FUNC_PkgCrc32EngineName(size_t ulEngine)
{
    const EngineList &l = Engines();
    // A number past the end gives nullptr here, whereas FUNC_PkgCrc32With falls back to the
    // fastest engine for the same number.
    return ulEngine < l.ulCount ? l.astEngine[ulEngine].name : nullptr;
}

uint32_t FUNC_PkgCrc32With(size_t ulEngine, uint32_t ulCrc, const void *pBuf, size_t ulLen)
{
    const EngineList &l = Engines();
    const FoldChoice &e = l.astEngine[ulEngine < l.ulCount ? ulEngine : l.ulCount - 1];
    return e.fn(ulCrc, static_cast<const uint8_t *>(pBuf), ulLen);
}

uint32_t FUNC_ReflCrc32(uint32_t ulCrc, const void *pBuf, size_t ulLen)
{
    const auto *p = static_cast<const uint8_t *>(pBuf);
    // The inversion undoes the one applied on return, so a previous result can be passed straight
    // in. With ulLen = 0 the two cancel and ulCrc comes back unchanged.
    uint32_t c = ~ulCrc;
    while (ulLen >= 16) {
        uint32_t a = c ^ LoadLe32(p);
        // The lowest byte of a is the first message byte in this bit order, so it takes table 15
        // and the highest byte takes table 12.
        c = kRefl[15][a & 0xFF] ^ kRefl[14][(a >> 8) & 0xFF] ^ kRefl[13][(a >> 16) & 0xFF] ^
            kRefl[12][a >> 24] ^ kRefl[11][p[4]] ^ kRefl[10][p[5]] ^ kRefl[9][p[6]] ^
            kRefl[8][p[7]] ^ kRefl[7][p[8]] ^ kRefl[6][p[9]] ^ kRefl[5][p[10]] ^ kRefl[4][p[11]] ^
            kRefl[3][p[12]] ^ kRefl[2][p[13]] ^ kRefl[1][p[14]] ^ kRefl[0][p[15]];
        p += 16;
        ulLen -= 16;
    }
    for (size_t i = 0; i < ulLen; ++i) {
        c = (c >> 8) ^ kRefl[0][(c ^ p[i]) & 0xFF];
    }
    return ~c;
}
