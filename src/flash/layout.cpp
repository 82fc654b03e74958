// The board family's flash layouts and partition tables, the selection of the build's board,
// and the count of MTD devices.
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <span>

#include "flash/flash.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "update_config.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

const FLASH_LAYOUT_S *FlashLayout = nullptr;

namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;

// One slot of a layout, named by its MTD_SLOT_E value.
struct SLOT_VALUE_S {
    MTD_SLOT_E eSlot;
    MTD_SLOT_S stValue;
};

// Reached only when a layout names a slot twice or one outside the table: the call is not
// constant, so that layout does not compile.
void SlotNamedTwiceOrUnknown()
{
}

// Names each slot of slots in stLayout, refusing a slot named before or outside the table.
consteval void NameSlots(FLASH_LAYOUT_S &stLayout, bool (&abNamed)[MTD_SLOT_COUNT],
                         std::span<const SLOT_VALUE_S> slots)
{
    for (const SLOT_VALUE_S &stSlot : slots) {
        if (stSlot.eSlot < MTD_CHIP || stSlot.eSlot >= MTD_SLOT_COUNT || abNamed[stSlot.eSlot]) {
            SlotNamedTwiceOrUnknown();
            continue;
        }
        abNamed[stSlot.eSlot] = true;
        stLayout.Slot[stSlot.eSlot] = stSlot.stValue;
    }
}

// A layout from a group of slots several boards share and the slots of its own, built by
// the compiler; every slot named in neither stays empty ({0, null}).
consteval FLASH_LAYOUT_S MakeLayout(uint32_t ulFlashType, uint32_t ulSupportType,
                                    std::span<const SLOT_VALUE_S> shared,
                                    std::initializer_list<SLOT_VALUE_S> own)
{
    FLASH_LAYOUT_S stLayout = {ulFlashType, ulSupportType, {}, nullptr};
    bool abNamed[MTD_SLOT_COUNT] = {};
    NameSlots(stLayout, abNamed, shared);
    NameSlots(stLayout, abNamed, own);
    return stLayout;
}

// Slots 1 to 5 of the MTD boards: boot loader to application on "/dev/mtd1" to "/dev/mtd5",
// sub-images 0 to 4; most boards add the web client resources on "/dev/mtd6" (sub-image 5).
constexpr SLOT_VALUE_S kMtdSlots[] = {
    {MTD_BOOTLOAD, {0, "/dev/mtd1"}}, {MTD_ENV, {1, "/dev/mtd2"}},
    {MTD_CONFIG, {2, "/dev/mtd3"}},   {MTD_KERNEL, {3, "/dev/mtd4"}},
    {MTD_PROGRAM, {4, "/dev/mtd5"}},
};
constexpr SLOT_VALUE_S kActiveX = {MTD_ACTIVEX, {5, "/dev/mtd6"}};

constexpr FLASH_LAYOUT_S kLayout0 =
    MakeLayout(FLASH_TYPE_NAND, 0xff, kMtdSlots, {kActiveX, {MTD_BACKENV, {9, "/dev/mtd7"}}});

constexpr FLASH_LAYOUT_S kLayout1 =
    MakeLayout(FLASH_TYPE_NAND, 0x1f, kMtdSlots, {{MTD_BACKENV, {9, "/dev/mtd6"}}});

// Key 0's slots on a board that accepts fewer kinds.
constexpr FLASH_LAYOUT_S kLayout2 = [] {
    FLASH_LAYOUT_S stLayout = kLayout0;
    stLayout.SupportType = 0x1f;
    return stLayout;
}();

// The slave-board layout, NOR (key 3) and NAND (key 7).
consteval FLASH_LAYOUT_S MakeSlaveLayout(uint32_t ulFlashType)
{
    return MakeLayout(ulFlashType, 0x7ff, kMtdSlots,
                      {kActiveX,
                       {MTD_BACKENV, {9, "/dev/mtd8"}},
                       {MTD_LOGO_EN, {1, "/dev/mtd2"}},
                       {MTD_LOGO_NON, {7, "/dev/mtd2"}},
                       {MTD_SLAVE_BOOTLOAD, {11, "/dev/mtd9"}},
                       {MTD_SLAVE_KERNEL, {12, "/dev/mtd10"}},
                       {MTD_SLAVE_PROGRAM, {13, "/dev/mtd11"}}});
}
constexpr FLASH_LAYOUT_S kLayout3 = MakeSlaveLayout(FLASH_TYPE_NOR);
constexpr FLASH_LAYOUT_S kLayout7 = MakeSlaveLayout(FLASH_TYPE_NAND);

constexpr FLASH_LAYOUT_S kLayout4 = MakeLayout(FLASH_TYPE_NOR, 0xff, kMtdSlots,
                                               {{MTD_ACTIVEX, {5, "/dev/mtd7"}},
                                                {MTD_BACKENV, {9, "/dev/mtd8"}},
                                                {MTD_LOGO_EN, {1, "/dev/mtd2"}},
                                                {MTD_LOGO_NON, {7, "/dev/mtd2"}}});

// The eMMC board.
constexpr FLASH_LAYOUT_S kLayout5 = MakeLayout(FLASH_TYPE_NOR, 0x107f, {},
                                               {{MTD_CHIP, {0, "/dev/parttable"}},
                                                {MTD_BOOTLOAD, {1, "/dev/sda1"}},
                                                {MTD_ENV, {10, "/dev/bootlogo_zh"}},
                                                {MTD_CONFIG, {2, "/dev/sda7"}},
                                                {MTD_KERNEL, {3, "/dev/sda3"}},
                                                {MTD_PROGRAM, {4, "/dev/sda8"}},
                                                {MTD_ACTIVEX, {5, "/dev/sda6"}},
                                                {MTD_LOGO_EN, {6, "/dev/bootlogo_en"}},
                                                {MTD_LOGO_NON, {7, "/dev/bootlogo_non"}},
                                                {MTD_SLAVE_KERNEL, {14, "/dev/sda5"}}});

// The board with a TV configuration volume: the MTD slots without the environment.
constexpr FLASH_LAYOUT_S kLayout6 = MakeLayout(FLASH_TYPE_NAND, 0x8ff, {},
                                               {{MTD_BOOTLOAD, {0, "/dev/mtd1"}},
                                                {MTD_CONFIG, {2, "/dev/mtd3"}},
                                                {MTD_KERNEL, {3, "/dev/mtd4"}},
                                                {MTD_PROGRAM, {4, "/dev/mtd5"}},
                                                kActiveX,
                                                {MTD_BACKENV, {9, "/dev/mtd7"}},
                                                {MTD_TVCONFIG, {14, "/dev/mtd9"}}});

constexpr FLASH_LAYOUT_S kLayout8 = kLayout0;

// Positions: 0 chip, 1 boot loader, 2 environment, 3 configuration, 4 kernel, 5 application,
// 6 web client, 7 backup environment, 8 customization, 9-11 slave boot loader, kernel and
// application, 12-14 boot logos, 15 second environment, 16 TV configuration, 17 erase counter.
using PART_TABLE_T = PARTITION_INFO_S[PARTITION_COUNT];

// 128 kMiB NAND, 128 kKiB erase blocks.
constexpr PART_TABLE_T kPart0 = {
    {"chip", 0x0, 0x8000000, 0x20000, 1},
    {"uboot", 0x0, 0xC0000, 0x20000, 1},
    {"env", 0xC0000, 0x80000, 0x20000, 1},
    {"config", 0x200000, 0x800000, 0x20000, 1},
    {"kernel", 0xA00000, 0x800000, 0x20000, 1},
    {"program", 0x1200000, 0x6880000, 0x20000, 1},
    {"ActiveX", 0x7B00000, 0x500000, 0x20000, 1},
    {"backenv", 0x7AA0000, 0x20000, 0x20000, 1},
    {"custom", 0x7AC0000, 0x40000, 0x20000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
    {},
    {},
    {"erasecnt", 0x7A80000, 0x20000, 0x20000, 1},
};

// 128 kMiB NAND without a web client partition; the application takes its room.
constexpr PART_TABLE_T kPart1 = {
    {"chip", 0x0, 128 * kMiB, 128 * kKiB, 1},
    {"uboot", 0x0, 0xC0000, 128 * kKiB, 1},
    {"env", 0xC0000, 0x80000, 128 * kKiB, 1},
    {"config", 0x200000, 0x800000, 128 * kKiB, 1},
    {"kernel", 0xA00000, 0x800000, 128 * kKiB, 1},
    {"program", 0x1200000, 0x6880000, 128 * kKiB, 1},
    {},
    {"backenv", 0x7AA0000, 0x20000, 128 * kKiB, 1},
    {"custom", 0x7AC0000, 0x40000, 128 * kKiB, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 128 * kKiB, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 128 * kKiB, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 128 * kKiB, 0},
    {},
    {},
    {"erasecnt", 0x7A80000, 0x20000, 128 * kKiB, 1},
};

// 16 kMiB NOR, 64 kKiB erase blocks.
constexpr PART_TABLE_T kPart2 = {
    {"chip", 0x0, 16 * kMiB, 64 * kKiB, 1},
    {"uboot", 0x0, 0x40000, 64 * kKiB, 1},
    {"env", 0x40000, 0x10000, 64 * kKiB, 1},
    {"config", 0x100000, 0x100000, 64 * kKiB, 1},
    {"kernel", 0x200000, 0x300000, 64 * kKiB, 1},
    {"program", 0x500000, 0x900000, 64 * kKiB, 1},
    {"ActiveX", 0xE00000, 0x180000, 64 * kKiB, 1},
    {"backenv", 0xF80000, 0x10000, 64 * kKiB, 1},
    {"custom", 0xF90000, 0x40000, 64 * kKiB, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x50000, 0x30000, 64 * kKiB, 0},
    {"bootlogo_en.gz", 0x80000, 0x40000, 64 * kKiB, 0},
    {"bootlogo_non.gz", 0xC0000, 0x40000, 64 * kKiB, 0},
    {},
    {},
    {"erasecnt", 0xFD0000, 0x10000, 64 * kKiB, 1},
};

// 32 kMiB NOR with the slave board's partitions.
constexpr PART_TABLE_T kPart3 = {
    {"chip", 0x0, 32 * kMiB, 64 * kKiB, 1},
    {"uboot", 0x0, 0x40000, 64 * kKiB, 1},
    {"env", 0x40000, 0x10000, 64 * kKiB, 1},
    {"config", 0x100000, 0x100000, 64 * kKiB, 1},
    {"kernel", 0x200000, 0x300000, 64 * kKiB, 1},
    {"program", 0x500000, 0xC00000, 64 * kKiB, 1},
    {"ActiveX", 0x1100000, 0x200000, 64 * kKiB, 1},
    {"backenv", 0x1300000, 0x10000, 64 * kKiB, 1},
    {"custom", 0x1310000, 0x40000, 64 * kKiB, 1},
    {"slaveuboot", 0x1350000, 0x40000, 64 * kKiB, 1},
    {"slavekernel", 0x1390000, 0x300000, 64 * kKiB, 1},
    {"slaveprogram", 0x1690000, 0x900000, 64 * kKiB, 1},
    {"bootlogo_zh.gz", 0x50000, 0x30000, 64 * kKiB, 0},
    {"bootlogo_en.gz", 0x80000, 0x40000, 64 * kKiB, 0},
    {"bootlogo_non.gz", 0xC0000, 0x40000, 64 * kKiB, 0},
    {},
    {},
    {"erasecnt", 0x1F90000, 0x10000, 64 * kKiB, 1},
};

// 8 kMiB NOR, ending after the application.
constexpr PART_TABLE_T kPart4 = {
    {"chip", 0x0, 8 * kMiB, 64 * kKiB, 1},
    {"uboot", 0x0, 0x40000, 64 * kKiB, 1},
    {"env", 0x40000, 0x10000, 64 * kKiB, 1},
    {"config", 0x100000, 0x80000, 64 * kKiB, 1},
    {"kernel", 0x180000, 0x280000, 64 * kKiB, 1},
    {"program", 0x400000, 0x400000, 64 * kKiB, 1},
    {},
    {},
    {},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x50000, 0x30000, 64 * kKiB, 0},
    {"bootlogo_en.gz", 0x80000, 0x40000, 64 * kKiB, 0},
    {"bootlogo_non.gz", 0xC0000, 0x40000, 64 * kKiB, 0},
    {},
    {},
    {},
};

// The eMMC board, 2 GiB, 512 kKiB erase groups.
constexpr PART_TABLE_T kPart5 = {
    {"ssd_or_emmc", 0x0, 0x80000000, 512 * kKiB, 1},
    {"boot", 0x0, 0x100000, 512 * kKiB, 1},
    {"env", 0x100000, 0x80000, 512 * kKiB, 1},
    {"cfg", 0x200000, 0x1000000, 512 * kKiB, 1},
    {"kernel", 0x1200000, 0x1000000, 512 * kKiB, 1},
    {"program", 0x2200000, 0x10000000, 512 * kKiB, 1},
    {"ActiveX", 0x12200000, 0x2000000, 512 * kKiB, 1},
    {"backenv", 0x14200000, 0x80000, 512 * kKiB, 1},
    {"custom", 0x14280000, 0x400000, 512 * kKiB, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x14680000, 0x100000, 512 * kKiB, 0},
    {"bootlogo_en.gz", 0x14780000, 0x100000, 512 * kKiB, 0},
    {"bootlogo_non.gz", 0x14880000, 0x100000, 512 * kKiB, 0},
    {},
    {},
    {},
};

// 128 kMiB NAND whose usable area starts at 0x1C0000, with a TV configuration volume.
constexpr PART_TABLE_T kPart6 = {
    {"chip", 0x1C0000, 0x7E40000, 128 * kKiB, 1},
    {"uboot", 0x1C0000, 0xC0000, 128 * kKiB, 1},
    {"fenv", 0x280000, 0x20000, 128 * kKiB, 1},
    {"config", 0x300000, 0x800000, 128 * kKiB, 1},
    {"kernel", 0xB00000, 0x800000, 128 * kKiB, 1},
    {"program", 0x1300000, 0x5A00000, 128 * kKiB, 1},
    {"ActiveX", 0x6D00000, 0x500000, 128 * kKiB, 1},
    {"backenv", 0x7200000, 0x20000, 128 * kKiB, 1},
    {"custom", 0x7220000, 0x40000, 128 * kKiB, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x7260000, 0x40000, 128 * kKiB, 0},
    {"bootlogo_en.gz", 0x72A0000, 0x40000, 128 * kKiB, 0},
    {"bootlogo_non.gz", 0x72E0000, 0x40000, 128 * kKiB, 0},
    {"env", 0x2A0000, 0x20000, 128 * kKiB, 1},
    {"tvconfig", 0x7320000, 0x800000, 128 * kKiB, 1},
    {"erasecnt", 0x7B20000, 0x20000, 128 * kKiB, 1},
};

// 128 kMiB NAND with the slave board's partitions.
constexpr PART_TABLE_T kPart7 = {
    {"chip", 0x0, 128 * kMiB, 128 * kKiB, 1},
    {"uboot", 0x0, 0xC0000, 128 * kKiB, 1},
    {"env", 0xC0000, 0x80000, 128 * kKiB, 1},
    {"config", 0x200000, 0x800000, 128 * kKiB, 1},
    {"kernel", 0xA00000, 0x800000, 128 * kKiB, 1},
    {"program", 0x1200000, 0x4000000, 128 * kKiB, 1},
    {"ActiveX", 0x5200000, 0x500000, 128 * kKiB, 1},
    {"backenv", 0x5700000, 0x20000, 128 * kKiB, 1},
    {"custom", 0x5720000, 0x40000, 128 * kKiB, 1},
    {"slaveuboot", 0x5760000, 0x100000, 128 * kKiB, 1},
    {"slavekernel", 0x5860000, 0x800000, 128 * kKiB, 1},
    {"slaveprogram", 0x6060000, 0x1A00000, 128 * kKiB, 1},
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 128 * kKiB, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 128 * kKiB, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 128 * kKiB, 0},
    {},
    {},
    {"erasecnt", 0x7A80000, 0x20000, 128 * kKiB, 1},
};

// 128 kMiB NAND with a factory environment and a second environment.
constexpr PART_TABLE_T kPart8 = {
    {"chip", 0x0, 128 * kMiB, 128 * kKiB, 1},
    {"uboot", 0x0, 0xC0000, 128 * kKiB, 1},
    {"fenv", 0xC0000, 0x40000, 128 * kKiB, 1},
    {"config", 0x200000, 0x800000, 128 * kKiB, 1},
    {"kernel", 0xA00000, 0x800000, 128 * kKiB, 1},
    {"program", 0x1200000, 0x6880000, 128 * kKiB, 1},
    {"ActiveX", 0x7B00000, 0x500000, 128 * kKiB, 1},
    {"backenv", 0x7AA0000, 0x20000, 128 * kKiB, 1},
    {"custom", 0x7AC0000, 0x40000, 128 * kKiB, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 128 * kKiB, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 128 * kKiB, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 128 * kKiB, 0},
    {"env", 0x100000, 0x40000, 128 * kKiB, 1},
    {},
    {"erasecnt", 0x7A80000, 0x20000, 128 * kKiB, 1},
};

struct BOARD_ENTRY_S {
    int iKey;
    const FLASH_LAYOUT_S *pstLayout;
};

struct PART_ENTRY_S {
    int iKey;
    const PARTITION_INFO_S *pstTable;
};

constexpr BOARD_ENTRY_S kBoardTable[9] = {
    {0, &kLayout0}, {1, &kLayout1}, {2, &kLayout2}, {3, &kLayout3}, {4, &kLayout4},
    {5, &kLayout5}, {6, &kLayout6}, {7, &kLayout7}, {8, &kLayout8},
};

constexpr PART_ENTRY_S kPartTableIndex[9] = {
    {0, kPart0}, {1, kPart1}, {2, kPart2}, {3, kPart3}, {4, kPart4},
    {5, kPart5}, {6, kPart6}, {7, kPart7}, {8, kPart8},
};

// The selected layout with its partition table linked in; the tables stay constant.
FLASH_LAYOUT_S SelectedLayout;

} // namespace

const FLASH_LAYOUT_S *UPDATE_FindFlashLayout(int iKey)
{
    for (const auto &entry : kBoardTable) {
        if (entry.iKey == iKey) {
            return entry.pstLayout;
        }
    }
    return nullptr;
}

const PARTITION_INFO_S *UPDATE_FindPartTable(int iKey)
{
    for (const auto &entry : kPartTableIndex) {
        if (entry.iKey == iKey) {
            return entry.pstTable;
        }
    }
    return nullptr;
}

int UPDATE_BoardLayout(int iKey, FLASH_LAYOUT_S *pstLayout)
{
    const FLASH_LAYOUT_S *pstConst = UPDATE_FindFlashLayout(iKey);
    const PARTITION_INFO_S *pstTable = UPDATE_FindPartTable(iKey);
    if (pstConst == nullptr || pstTable == nullptr) {
        return -1;
    }
    *pstLayout = *pstConst;
    pstLayout->PartTable = pstTable;
    return 0;
}

int UPDATE_SelectFlashLayout(int iKey)
{
    if (UPDATE_BoardLayout(iKey, &SelectedLayout) != 0) {
        return -1;
    }
    FlashLayout = &SelectedLayout;
    return 0;
}

int UPDATE_InitFlashLayout()
{
    return UPDATE_SelectFlashLayout(UPDATE_BOARD_KEY);
}

int FUNC_CountMtdLines(FILE *pFile)
{
    char szLine[512];
    int iCount = 0;
    bool bLineStart = true;
    while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        // Only the start of a line names a device; the rest of an over-long line is skipped.
        if (bLineStart && strncmp(szLine, "mtd", 3) == 0) {
            ++iCount;
        }
        bLineStart = strchr(szLine, '\n') != nullptr;
    }
    return iCount;
}

int FUNC_CountMtd()
{
    UniqueFile file(fopen("/proc/mtd", "re"));
    if (!file) {
        LOG_PRINT("Failed to open %s", strerror(errno));
        return 0;
    }
    return FUNC_CountMtdLines(file.get());
}
