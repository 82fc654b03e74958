// CRC engines against bit-at-a-time references: every length 0..4096 at every alignment,
// split runs, and the published table.
#include "package/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds one byte, most significant bit first, and returns the raw register, so a caller hashes a
// run by passing each result back in.
uint32_t BitwiseMpeg2(uint32_t crc, uint8_t byte)
{
    crc ^= uint32_t{byte} << 24;
    for (int i = 0; i < 8; ++i) {
        // For crc 0 and byte 1, seven shifts move the bit up to 0x80000000; the eighth drops it
        // and xors the polynomial in, giving 0x04C11DB7, which is the table's entry 1.
        crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The mirrored form, least significant bit first. It leaves out the inversion at the start and the
// end, so the caller begins with 0xFFFFFFFF and complements the result.
uint32_t BitwiseZlibStep(uint32_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int i = 0; i < 8; ++i) {
        crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// Every engine this CPU runs, then the run-time choice itself.
struct Engine {
    std::string name;
    size_t index; // SIZE_MAX: FUNC_PkgCrc32
    uint32_t operator()(uint32_t crc, const void *p, size_t n) const
    {
        // SIZE_MAX is a marker outside the engine list, so one call syntax reaches both a chosen
        // engine and the dispatcher.
        return index == SIZE_MAX ? FUNC_PkgCrc32(crc, p, n) : FUNC_PkgCrc32With(index, crc, p, n);
    }
};

std::vector<Engine> Engines()
{
    std::vector<Engine> v;
    for (size_t i = 0; i < FUNC_PkgCrc32EngineCount(); ++i) {
        v.push_back({FUNC_PkgCrc32EngineName(i), i});
    }
    v.push_back({"dispatch", SIZE_MAX});
    return v;
}

// The fixed seed makes a failing length or split repeatable from run to run.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(gen());
    }
    return v;
}

} // namespace

TEST(PackageCrc, CheckValuesAndTable)
{
    const char digits[] = "123456789";
    for (const auto &e : Engines()) {
        EXPECT_EQ(e(PKG_CRC_INIT, digits, 9), 0x0376E6E7u) << e.name;
        // An empty run must hand the starting value back unchanged.
        EXPECT_EQ(e(PKG_CRC_INIT, digits, 0), PKG_CRC_INIT) << e.name;
    }
    EXPECT_EQ(FUNC_ReflCrc32(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(PkgCrcTable[1], 0x04C11DB7u);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(PkgCrcTable[i], BitwiseMpeg2(0, static_cast<uint8_t>(i))) << i;
    }
}

TEST(PackageCrc, EveryLengthAndAlignmentMatchesBitwise)
{
    constexpr size_t kMax = 4096;
    const auto data = RandomBytes(kMax, 7);
    // Entry len holds the CRC of the first len bytes, so one pass over the data yields the
    // expected value for every length.
    std::vector<uint32_t> ref(kMax + 1);
    std::vector<uint32_t> zlibRef(kMax + 1);
    ref[0] = PKG_CRC_INIT;
    zlibRef[0] = 0xFFFFFFFFu;
    for (size_t i = 0; i < kMax; ++i) {
        ref[i + 1] = BitwiseMpeg2(ref[i], data[i]);
        zlibRef[i + 1] = BitwiseZlibStep(zlibRef[i], data[i]);
    }
    // The spare bytes leave room for the data at the largest offset, 15.
    std::vector<uint8_t> shifted(kMax + 64);
    for (size_t align = 0; align < 16; ++align) {
        std::copy(data.begin(), data.end(), shifted.begin() + static_cast<long>(align));
        const uint8_t *p = shifted.data() + align;
        for (size_t len = 0; len <= kMax; ++len) {
            for (const auto &e : Engines()) {
                ASSERT_EQ(e(PKG_CRC_INIT, p, len), ref[len])
                    << e.name << " len " << len << " align " << align;
            }
            ASSERT_EQ(FUNC_ReflCrc32(0, p, len), ~zlibRef[len])
                << "reflected len " << len << " align " << align;
        }
    }
}

TEST(PackageCrc, RunsCarryAcrossSplits)
{
    const auto data = RandomBytes(300000, 11);
    // The byte engine over the unsplit data is the yardstick for the other engines here.
    const uint32_t whole = FUNC_PkgCrc32Byte(PKG_CRC_INIT, data.data(), data.size());
    const uint32_t zlibWhole = FUNC_ReflCrc32(0, data.data(), data.size());
    for (size_t split : {size_t{1}, size_t{15}, size_t{255}, size_t{256}, size_t{4097},
                         size_t{262144}, size_t{299999}}) {
        for (const auto &e : Engines()) {
            uint32_t c = e(PKG_CRC_INIT, data.data(), split);
            // The register has no final inversion, so the first part's result is directly the
            // second part's start.
            c = e(c, data.data() + split, data.size() - split);
            EXPECT_EQ(c, whole) << e.name << " split " << split;
        }
        uint32_t z = FUNC_ReflCrc32(0, data.data(), split);
        // The reflected function also continues from its own finished result, although that value
        // is complemented.
        EXPECT_EQ(FUNC_ReflCrc32(z, data.data() + split, data.size() - split), zlibWhole);
    }
}

TEST(PackageCrc, EnginesAreListedFastestLast)
{
    const size_t n = FUNC_PkgCrc32EngineCount();
    ASSERT_GE(n, 2u);
    EXPECT_STREQ(FUNC_PkgCrc32EngineName(0), "byte");
    EXPECT_STREQ(FUNC_PkgCrc32EngineName(1), "slice16");
    EXPECT_STREQ(FUNC_PkgCrc32Engine(), FUNC_PkgCrc32EngineName(n - 1));
    // The two portable engines are listed on every CPU, so a third entry has to mean that folding
    // is available.
    EXPECT_EQ(FUNC_PkgCrc32HasFold(), n > 2);
    EXPECT_EQ(FUNC_PkgCrc32EngineName(n), nullptr);
}
