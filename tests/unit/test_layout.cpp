// Flash layouts, partition tables and the MTD count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "flash/flash.h"
#include "sandbox_only.h"
#include "update_config.h"

// Checks the fixed tables that describe each board's flash, and the counting of MTD device lines.
// A board key leads to a layout, whose slots pair a device with an image index, and to a separate
// partition table. Tests that read by key use the two find functions, while the first two go
// through the global FlashLayout, which selecting a board sets. That pointer is shared by the
// whole process, so a test that selects another board has to select the build's own again before
// it ends.
TEST(FlashLayout, BuildKeyIsSelected)
{
    ASSERT_EQ(UPDATE_InitFlashLayout(), 0);
    ASSERT_NE(FlashLayout, nullptr);
    // A layout found by key has a null PartTable, as EveryBoardHasItsKinds expects, so this shows
    // that selecting is what joins the table to the layout.
    EXPECT_EQ(FlashLayout->PartTable, UPDATE_FindPartTable(UPDATE_BOARD_KEY));
    EXPECT_EQ(FlashLayout->SupportType, UPDATE_FindFlashLayout(UPDATE_BOARD_KEY)->SupportType);
}

TEST(FlashLayout, KeyZero)
{
    ASSERT_EQ(UPDATE_SelectFlashLayout(0), 0);
    const FLASH_LAYOUT_S &l = *FlashLayout;
    EXPECT_EQ(l.FlashType, FLASH_TYPE_NAND);
    EXPECT_EQ(l.SupportType, 0xffu);
    EXPECT_STREQ(l.Slot[MTD_KERNEL].MtdDev, "/dev/mtd4");
    EXPECT_EQ(l.Slot[MTD_KERNEL].ImageIndex, 3);
    // 0x800000 is 8388608 bytes, or 64 blocks of 128 KiB.
    EXPECT_EQ(l.PartTable[4].Size, 0x800000u);
    // On this board the slot number is also the MTD number. That does not hold in general: key 4
    // has its activex slot, number 6, on /dev/mtd7.
    for (int s = MTD_BOOTLOAD; s <= MTD_BACKENV; ++s) {
        EXPECT_EQ(l.Slot[s].MtdDev, "/dev/mtd" + std::to_string(s)) << s;
    }
    EXPECT_EQ(l.Slot[MTD_BACKENV].ImageIndex, 9);
    for (int s : {MTD_CHIP, MTD_LOGO_EN, MTD_LOGO_NON, MTD_SLAVE_BOOTLOAD, MTD_SLAVE_KERNEL,
                  MTD_SLAVE_PROGRAM, MTD_TVCONFIG}) {
        EXPECT_EQ(l.Slot[s].MtdDev, nullptr) << s;
    }
    // Rows 9 to 11 are filled just on the boards with slave partitions, keys 3 and 7.
    for (int p : {9, 10, 11}) {
        EXPECT_EQ(l.PartTable[p].Size, 0u) << p;
    }
    (void)UPDATE_InitFlashLayout();
}

// The package tool proves plans against the board's layout without selecting it: the same
// record the device selects, its partition table linked, the selection left alone.
TEST(FlashLayout, BoardLayoutIsTheSelectedOneWithoutSelectingIt)
{
    ASSERT_EQ(UPDATE_SelectFlashLayout(0), 0);
    for (int key = 0; key <= 8; ++key) {
        FLASH_LAYOUT_S l{};
        ASSERT_EQ(UPDATE_BoardLayout(key, &l), 0) << key;
        EXPECT_EQ(l.PartTable, UPDATE_FindPartTable(key)) << key;
        EXPECT_EQ(FlashLayout->PartTable, UPDATE_FindPartTable(0)) << key;
        const FLASH_LAYOUT_S *c = UPDATE_FindFlashLayout(key);
        EXPECT_EQ(c->PartTable, nullptr) << key;
        EXPECT_EQ(l.FlashType, c->FlashType) << key;
        EXPECT_EQ(l.SupportType, c->SupportType) << key;
        EXPECT_EQ(memcmp(l.Slot, c->Slot, sizeof(l.Slot)), 0) << key;
    }
    (void)UPDATE_InitFlashLayout();
}

// Every slot of every board, as "SLOT=index:device" for the slots that name a device; an
// empty slot must also keep image index 0. Catches a slot written into its neighbour.
TEST(FlashLayout, EverySlotOfEveryBoard)
{
    // Indexed by slot number, so the order must follow the slot constants. A slot added without a
    // name here would leave a null pointer at the end of the array.
    static const char *const names[MTD_SLOT_COUNT] = {
        "chip",    "boot",    "env",      "config",     "kernel",       "program",       "activex",
        "backenv", "logo_en", "logo_non", "slave_boot", "slave_kernel", "slave_program", "tv"};
    // The loop below visits slots in rising order and ends each entry with a space, so the pieces
    // must keep that order and their trailing space. These five follow the chip slot directly and
    // can start the string of several boards.
    const std::string nandSlots = "boot=0:/dev/mtd1 env=1:/dev/mtd2 config=2:/dev/mtd3 "
                                  "kernel=3:/dev/mtd4 program=4:/dev/mtd5 ";
    // Several slots may name one device: env, logo_en and logo_non all sit on /dev/mtd2 and differ
    // by image index alone.
    const std::string slaveSlots = nandSlots + "activex=5:/dev/mtd6 backenv=9:/dev/mtd8 "
                                               "logo_en=1:/dev/mtd2 logo_non=7:/dev/mtd2 "
                                               "slave_boot=11:/dev/mtd9 slave_kernel=12:/dev/mtd10 "
                                               "slave_program=13:/dev/mtd11 ";
    const std::string key0 = nandSlots + "activex=5:/dev/mtd6 backenv=9:/dev/mtd7 ";
    const std::string key4 = nandSlots + "activex=5:/dev/mtd7 backenv=9:/dev/mtd8 "
                                         "logo_en=1:/dev/mtd2 logo_non=7:/dev/mtd2 ";
    // This board's image indexes are its own: boot is 1 and env is 10, where the other boards have
    // 0 and 1.
    const std::string emmc =
        "chip=0:/dev/parttable boot=1:/dev/sda1 env=10:/dev/bootlogo_zh config=2:/dev/sda7 "
        "kernel=3:/dev/sda3 program=4:/dev/sda8 activex=5:/dev/sda6 logo_en=6:/dev/bootlogo_en "
        "logo_non=7:/dev/bootlogo_non slave_kernel=14:/dev/sda5 ";
    const std::string tv = "boot=0:/dev/mtd1 config=2:/dev/mtd3 kernel=3:/dev/mtd4 "
                           "program=4:/dev/mtd5 activex=5:/dev/mtd6 backenv=9:/dev/mtd7 "
                           "tv=14:/dev/mtd9 ";
    // The position in this array is the board key. A new board needs an entry here and a higher
    // bound in the loop below.
    const std::string expected[] = {
        key0, nandSlots + "backenv=9:/dev/mtd6 ", key0, slaveSlots, key4, emmc, tv, slaveSlots,
        key0,
    };
    for (int key = 0; key <= 8; ++key) {
        const FLASH_LAYOUT_S *l = UPDATE_FindFlashLayout(key);
        ASSERT_NE(l, nullptr);
        std::string got;
        for (int s = 0; s < MTD_SLOT_COUNT; ++s) {
            // The skip also keeps a null device out of the string concatenation below. Index 0 is
            // a real package position, the boot loader's on key 0, so a slot counts as used by its
            // device and not by its index.
            if (l->Slot[s].MtdDev == nullptr) {
                EXPECT_EQ(l->Slot[s].ImageIndex, 0) << key << " " << names[s];
                continue;
            }
            got += std::string(names[s]) + "=" + std::to_string(l->Slot[s].ImageIndex) + ":" +
                   l->Slot[s].MtdDev + " ";
        }
        EXPECT_EQ(got, expected[key]) << "key " << key;
    }
}

TEST(FlashLayout, KeysOutsideTheTablesFail)
{
    for (int key : {-1, 9, 100}) {
        EXPECT_EQ(UPDATE_FindFlashLayout(key), nullptr);
        EXPECT_EQ(UPDATE_FindPartTable(key), nullptr);
        EXPECT_EQ(UPDATE_SelectFlashLayout(key), -1);
        FLASH_LAYOUT_S l{};
        EXPECT_EQ(UPDATE_BoardLayout(key, &l), -1);
    }
}

TEST(FlashLayout, EveryBoardHasItsKinds)
{
    struct Case {
        int key;
        // Raw FlashType values: 2 is FLASH_TYPE_NAND, as KeyZero expects for the same board. Key 5
        // shares 1 with keys 3 and 4 although its slots name /dev/sda devices.
        uint32_t type, support;
        bool slaves, tvconfig;
    } cases[] = {
        {0, 2, 0xff, false, false}, {1, 2, 0x1f, false, false}, {2, 2, 0x1f, false, false},
        {3, 1, 0x7ff, true, false}, {4, 1, 0xff, false, false}, {5, 1, 0x107f, false, false},
        {6, 2, 0x8ff, false, true}, {7, 2, 0x7ff, true, false}, {8, 2, 0xff, false, false},
    };
    for (const auto &c : cases) {
        const FLASH_LAYOUT_S *l = UPDATE_FindFlashLayout(c.key);
        const PARTITION_INFO_S *t = UPDATE_FindPartTable(c.key);
        ASSERT_NE(l, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(l->FlashType, c.type) << c.key;
        EXPECT_EQ(l->SupportType, c.support) << c.key;
        // Whoever uses a found layout without selecting it must set PartTable first.
        EXPECT_EQ(l->PartTable, nullptr) << c.key;
        for (int p : {9, 10, 11}) {
            EXPECT_EQ(t[p].Size != 0, c.slaves) << c.key << " " << p;
        }
        // Table rows and slots are numbered separately: the tvconfig partition is row 16 but its
        // slot is number 13.
        EXPECT_EQ(t[16].Size != 0, c.tvconfig) << c.key;
        EXPECT_EQ(l->Slot[MTD_TVCONFIG].MtdDev != nullptr, c.tvconfig) << c.key;
        EXPECT_EQ(l->Slot[MTD_SLAVE_BOOTLOAD].MtdDev != nullptr, c.slaves) << c.key;
    }
}

// Partitions lie inside the chip, start and end on erase blocks, and do not overlap.
TEST(FlashLayout, PartitionTablesAreSound)
{
    for (int key = 0; key <= 8; ++key) {
        const PARTITION_INFO_S *t = UPDATE_FindPartTable(key);
        ASSERT_NE(t, nullptr);
        // Row 0 describes the whole chip and bounds the other rows. The sums are made in 64 bits
        // because a 32-bit end could wrap: 0x80000000 + 0x80000000 would give 0.
        const uint64_t chipStart = t[0].Offset;
        const uint64_t chipEnd = chipStart + t[0].Size;
        ASSERT_GT(t[0].Size, 0u) << key;
        for (int p = 1; p < PARTITION_COUNT; ++p) {
            const PARTITION_INFO_S &a = t[p];
            // Size 0 marks an unused row, which must then have no name either. Skipping it keeps
            // its erase size out of the modulo checks.
            if (a.Size == 0) {
                EXPECT_EQ(a.Name[0], '\0') << key << " " << p;
                continue;
            }
            EXPECT_NE(a.Name[0], '\0') << key << " " << p;
            EXPECT_EQ(a.EraseSize, t[0].EraseSize) << key << " " << p;
            EXPECT_EQ(a.Offset % a.EraseSize, 0u) << key << " " << p;
            EXPECT_EQ(a.Size % a.EraseSize, 0u) << key << " " << p;
            EXPECT_GE(a.Offset, chipStart) << key << " " << p;
            EXPECT_LE(uint64_t{a.Offset} + a.Size, chipEnd) << key << " " << p;
            // Starting at p + 1 compares each pair once and no row with itself.
            for (int q = p + 1; q < PARTITION_COUNT; ++q) {
                const PARTITION_INFO_S &b = t[q];
                if (b.Size == 0) {
                    continue;
                }
                // Ends are exclusive, so neighbours may touch: a partition at 0 of size 0x20000
                // and one starting at 0x20000 are apart.
                bool apart = uint64_t{a.Offset} + a.Size <= b.Offset ||
                             uint64_t{b.Offset} + b.Size <= a.Offset;
                EXPECT_TRUE(apart) << "key " << key << ": " << a.Name << " and " << b.Name;
            }
        }
    }
}

TEST(FlashLayout, PositionNames)
{
    // Key 4 has an empty name in row 6: its activex slot names a device, but the table holds no
    // partition for it.
    struct Case {
        int key, pos;
        const char *name;
    } cases[] = {
        {0, 7, "backenv"}, {0, 17, "erasecnt"}, {5, 0, "ssd_or_emmc"},
        {5, 1, "boot"},    {5, 3, "cfg"},       {6, 2, "fenv"},
        {6, 15, "env"},    {6, 16, "tvconfig"}, {8, 2, "fenv"},
        {8, 15, "env"},    {4, 6, ""},          {4, 5, "program"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(UPDATE_FindPartTable(c.key)[c.pos].Name, c.name) << c.key << " " << c.pos;
    }
}

TEST(CountMtd, CountsDeviceLines)
{
    const std::string header = "dev:    size   erasesize  name\n";
    std::string eight = header;
    for (int i = 0; i < 8; ++i) {
        eight += "mtd" + std::to_string(i) + ": 00100000 00020000 \"part\"\n";
    }
    // The rest of an over-long line is not a device of its own.
    const std::string longLine = "mtd0: " + std::string(505, 'x') + "mtd9\nmtd1: x\n";
    struct Case {
        std::string text;
        // A device line starts with lower-case "mtd" in its first column, so a leading space or
        // capitals do not count, while a last line without a line end does.
        int count;
    } cases[] = {
        {"", 0}, {header, 0}, {eight, 8}, {"mtd0: x", 1}, {" mtd0: x\nMTD1\n", 0}, {longLine, 2},
    };
    for (const auto &c : cases) {
        FILE *f = fmemopen(const_cast<char *>(c.text.data()), c.text.size(), "r");
        // An empty buffer may make fmemopen fail, so the empty list is read from /dev/null.
        if (c.text.empty()) {
            f = fopen("/dev/null", "r");
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(FUNC_CountMtdLines(f), c.count) << c.text.substr(0, 40);
        fclose(f);
    }
}

TEST(SandboxCountMtd, ReadsTheKernelList)
{
    SANDBOX_ONLY();
    FILE *f = fopen("/proc/mtd", "r");
    if (f == nullptr) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(FUNC_CountMtd(), 0);
        // Finding the text at position 0 makes this a prefix test, which leaves the rest of the
        // message free.
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Failed to open ", 0), 0u);
        return;
    }
    // The expected number comes from the same line counter, so this checks that FUNC_CountMtd
    // reads the right list; the counting rules are covered by CountsDeviceLines.
    int expected = FUNC_CountMtdLines(f);
    fclose(f);
    EXPECT_EQ(FUNC_CountMtd(), expected);
}
