// Fuzz target: the install planner over arbitrary layouts, package tables and device facts.
// Whatever it is given, a plan it accepts never reads outside the CRC-covered payload and
// never writes an image outside its partition.
#include "fuzz_common.h"
#include "install/plan.h"

#include <cstdint>
#include <cstring>

namespace {

// Hands out the fuzz input front to back without ever failing: once the bytes run out, every
// further read yields zero, so a short input still decodes into a complete, mostly zero scenario.
// It only borrows the buffer, which must outlive it.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            // The first byte becomes the highest one, and missing bytes shift in as zeros: with
            // only 01 02 left the result is 0x01020000.
            v = (v << 8) | (m_pos < m_size ? m_data[m_pos++] : 0);
        }
        return v;
    }
    uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }

  private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

const char *const kDevs[] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4",
                             "/dev/mtd5", "/dev/mtd6", "/dev/mtd7", "/dev/mtd8", "/dev/mtd9",
                             "/dev/mtd17", "/dev/mtd18", "/dev/sda1", "/dev/mtdx"};

// The sum is taken in 64 bits because offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits
// and pass as inside the package.
bool InPayload(const FILE_STRUCT_S &e, uint64_t pkgSize)
{
    return e.FileOffset >= PKG_HEADER_SIZE &&
           static_cast<uint64_t>(e.FileOffset) + e.FileLength <= pkgSize;
}

// Some row of the table holds the whole flash range.
bool InSomeRow(const PARTITION_INFO_S *table, const FILE_STRUCT_S &e)
{
    const uint64_t end = static_cast<uint64_t>(e.FlashOffset) + e.FileLength;
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        // One row must hold both ends, so a range running across two adjacent rows does not count.
        // Rows of size zero are skipped, otherwise an empty image could match one.
        if (table[i].Size != 0 && e.FlashOffset >= table[i].Offset &&
            end <= static_cast<uint64_t>(table[i].Offset) + table[i].Size) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzQuietConsole();
    return 0;
}

// Decodes the bytes into planner input, plans, then checks the result independently of the
// planner's own reasoning. A broken rule traps, which the fuzzer records as a crash. The order of
// the reads defines the input format, so changing it gives saved inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    FLASH_LAYOUT_S layout{};
    PARTITION_INFO_S table[PARTITION_COUNT] = {};
    layout.FlashType = (in.U8() & 1) != 0 ? FLASH_TYPE_NOR : FLASH_TYPE_NAND;
    layout.SupportType = in.U32() & 0xFFF;
    for (int s = 0; s < MTD_SLOT_COUNT; ++s) {
        uint8_t b = in.U8();
        // The signed remainder gives -19 to 19, so negative image indexes are tried too: byte 0xFF
        // becomes -1, 0x80 becomes -8.
        layout.Slot[s].ImageIndex = static_cast<int8_t>(in.U8()) % 20;
        // Bit 7 leaves the slot without a device; otherwise the byte picks one of the 14 names, 16
        // giving index 2, "/dev/mtd2". Several slots may share a device.
        layout.Slot[s].MtdDev = (b & 0x80) != 0 ? nullptr : kDevs[b % (sizeof(kDevs) / sizeof(kDevs[0]))];
    }
    // When the bit is clear, PartTable stays null from the initialisation above, which covers
    // layouts without a table.
    if ((in.U8() & 1) != 0) {
        for (auto &row : table) {
            row.Offset = in.U32();
            row.Size = in.U32();
        }
        layout.PartTable = table;
    }
    FILE_STRUCT_S entries[PKG_MAX_ENTRIES] = {};
    const uint32_t count = in.U8() % (PKG_MAX_ENTRIES + 1);
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].FileLength = in.U32();
        entries[i].FileOffset = in.U32();
        entries[i].FlashOffset = in.U32();
    }
    PLAN_FACTS_S facts{};
    facts.ullPkgSize = (static_cast<uint64_t>(in.U8()) << 32) | in.U32();
    for (auto &fact : facts.astSlot) {
        uint8_t b = in.U8();
        fact.iKnown = b & 1;
        fact.iHasChipOffset = (b >> 1) & 1;
        fact.ulSize = in.U32();
        fact.ulGoodSize = in.U32();
        fact.ulChipOffset = in.U32();
    }
    const uint32_t type = in.U32() & 0xFFF;

    facts.ulRootFs = in.U8() & 7;
    PLAN_INPUT_S input{type, &layout, entries, count, &facts, "/tmp/Program.bin"};
    INSTALL_PLAN_S plan;
    char reason[PLAN_REASON_LEN];
    if (UPDATE_BuildInstallPlan(&input, &plan, reason, sizeof(reason)) != 0) {
        // The length is bounded because the reason might lack a terminator.
        if (strnlen(reason, sizeof(reason)) == 0) {
            __builtin_trap(); // a refusal always says why
        }
        return 0;
    }
    // Counts are checked before they bound a loop, so a bad count traps here instead of sending
    // the checks past the array.
    if (plan.ulPassCount > PLAN_MAX_PASSES) {
        __builtin_trap();
    }
    for (uint32_t p = 0; p < plan.ulPassCount; ++p) {
        const PLAN_PASS_S &pass = plan.astPass[p];
        // A custom image of length zero means the pass has none.
        if ((pass.iHandOver == 1 && !InPayload(pass.stUpdater, facts.ullPkgSize)) ||
            (pass.stCustom.FileLength != 0 && !InPayload(pass.stCustom, facts.ullPkgSize)) ||
            pass.ulWriteCount > PLAN_MAX_WRITES) {
            __builtin_trap();
        }
        // A step that puts package bytes into flash (not an erase alone) writes one of the
        // proven ranges.
        if (pass.ulStepCount > PLAN_MAX_STEPS) {
            __builtin_trap();
        }
        for (uint32_t i = 0; i < pass.ulStepCount; ++i) {
            const PLAN_STEP_S &step = pass.astStep[i];
            const FLASH_WRITE_PLAN_S &w = step.stWrite;
            const bool writes = (w.ulKind == FLASH_WRITE_NAND && w.szWrite[0] != '\0') ||
                                (w.ulKind == FLASH_WRITE_NOR && strstr(w.szWrite, " flashcp ") != nullptr);
            if (step.iRuns != 1 || !writes) {
                continue;
            }
            bool proven = false;
            for (uint32_t k = 0; k < pass.ulWriteCount; ++k) {
                const PLAN_WRITE_S &pw = pass.astWrite[k];
                // Devices are compared by pointer, not text, so the planner has to carry the
                // layout's own pointer through to both the step and the write record.
                proven = proven || (pw.pszMtdDev == w.pszMtdDev &&
                                    pw.stEntry.FileOffset == w.ulFileOffset &&
                                    pw.stEntry.FileLength == w.ulFileLength);
            }
            if (!proven) {
                __builtin_trap();
            }
        }
        for (uint32_t w = 0; w < pass.ulWriteCount; ++w) {
            const PLAN_WRITE_S &write = pass.astWrite[w];
            const FILE_STRUCT_S &e = write.stEntry;
            const PLAN_PART_FACT_S &fact = facts.astSlot[write.enSlot];
            if (!InPayload(e, facts.ullPkgSize) || write.pszMtdDev == nullptr) {
                __builtin_trap();
            }
            if (layout.FlashType == FLASH_TYPE_NOR) {
                const uint64_t end = static_cast<uint64_t>(e.FlashOffset) + e.FileLength;
                // The range must lie inside the slot's window on the chip. With chip offset
                // 0x100000 and size 0x80000, an image at 0x160000 of length 0x20000 ends at
                // 0x180000 and just fits.
                bool inFact = fact.iKnown == 1 && fact.iHasChipOffset == 1 &&
                              e.FlashOffset >= fact.ulChipOffset &&
                              end <= static_cast<uint64_t>(fact.ulChipOffset) + fact.ulSize;
                bool inTable = layout.PartTable != nullptr && InSomeRow(table, e);
                // Either source is enough proof; a NOR write backed by neither traps, even when
                // the slot's facts are unknown.
                if (!inFact && !inTable) {
                    __builtin_trap();
                }
            } else if (fact.iKnown == 1 &&
                       (e.FileLength > fact.ulSize || e.FileLength > fact.ulGoodSize)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
