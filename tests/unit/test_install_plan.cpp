// The install planner against tables of packages and device facts, the partition
// measurement against the in-memory flash model, and the watched fetch command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "flash/flash.h"
#include "install/plan.h"
#include "mtd_model.h"
#include "runtime/exec.h"
#include "temp_log.h"

namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t kBlock = 128 * KiB;

struct Fixture {
    FLASH_LAYOUT_S layout{};
    FILE_STRUCT_S table[PKG_MAX_ENTRIES] = {};
    uint32_t count = 11;
    PLAN_FACTS_S facts{};
};

void Put(Fixture &f, int pos, uint32_t offset, uint32_t length, uint32_t flashOffset = 0)
{
    FILE_STRUCT_S &e = f.table[pos];
    snprintf(e.FileName, sizeof(e.FileName), "img%d.bin", pos);
    e.FileOffset = offset;
    e.FileLength = length;
    e.FlashOffset = flashOffset;
}

// A sound package for a board: each image of the four main kinds and the boot loader behind
// the header, every partition measured as the layout's table says (NAND: all blocks good).
Fixture Sound(int key)
{
    Fixture f;
    f.layout = *UPDATE_FindFlashLayout(key);
    f.layout.PartTable = UPDATE_FindPartTable(key);
    uint32_t at = PKG_HEADER_SIZE;
    for (int pos : {0, 3, 4, 5}) {
        uint32_t flashOffset = 0;
        for (int s = 1; s < MTD_SLOT_COUNT; ++s) {
            if (f.layout.Slot[s].ImageIndex == pos && f.layout.Slot[s].MtdDev != nullptr) {
                flashOffset = f.layout.PartTable[s].Offset;
            }
        }
        Put(f, pos, at, 1000, flashOffset);
        at += 1000;
    }
    f.facts.ullPkgSize = at;
    for (int s = 1; s < MTD_SLOT_COUNT; ++s) {
        const PARTITION_INFO_S &row = f.layout.PartTable[s];
        if (f.layout.Slot[s].MtdDev != nullptr && row.Size != 0) {
            f.facts.astSlot[s] = {1, row.Size, row.Size, 1, row.Offset, 0, 0};
        }
    }
    return f;
}

// The application image of a yaffs2 device, length bytes with their out-of-band bytes, into
// an application partition of 8 blocks of 64 pages of 2048 + 64 bytes.
void OobImage(Fixture &f, uint32_t length)
{
    f.facts.ulRootFs = ROOT_FS_YAFFS2;
    f.facts.astSlot[MTD_PROGRAM] = {1, 8 * kBlock, 8 * kBlock, 0, 0, 2048, 64};
    f.table[4].FileLength = length;
    f.facts.ullPkgSize = f.table[4].FileOffset + uint64_t{length};
}

int Plan(Fixture &f, uint32_t type, INSTALL_PLAN_S *plan, std::string *reason)
{
    PLAN_INPUT_S in{type, &f.layout, f.table, f.count, &f.facts, "/tmp/Program.bin"};
    char text[PLAN_REASON_LEN] = {};
    int ret = UPDATE_BuildInstallPlan(&in, plan, text, sizeof(text));
    *reason = text;
    return ret;
}

} // namespace

TEST(InstallPlan, RefusesRangesOutsideThePayloadAndImagesThatDoNotFit)
{
    struct Case {
        const char *name;
        int key;
        uint32_t type;
        std::function<void(Fixture &)> change;
        const char *reason; // null: the plan holds
    } cases[] = {
        {"sound NAND package", 0, 0xE3, [](Fixture &) {}, nullptr},
        {"sound NOR package", 4, 0x03, [](Fixture &) {}, nullptr},
        {"NOR kernel over the boot loader", 4, 0x01,
         [](Fixture &f) { f.table[3].FlashOffset = 0; },
         "image img3.bin at 0..1000 lies outside /dev/mtd4 (1572864..4194304)"},
        {"NOR kernel spilling into the program", 4, 0x01,
         [](Fixture &f) { f.table[3].FlashOffset = 0x400000 - 999; },
         "lies outside /dev/mtd4"},
        {"NOR kernel starting inside the config", 4, 0x01,
         [](Fixture &f) { f.table[3].FlashOffset = 0x100000; }, "lies outside /dev/mtd4"},
        {"NOR offset from the kernel wins over the table", 4, 0x01,
         [](Fixture &f) { f.facts.astSlot[MTD_KERNEL].ulChipOffset = 0x200000; },
         "lies outside /dev/mtd4 (2097152..4718592)"},
        {"NOR table used where the kernel names no offset", 4, 0x01,
         [](Fixture &f) {
             f.facts.astSlot[MTD_KERNEL].iHasChipOffset = 0;
             f.facts.astSlot[MTD_KERNEL].ulChipOffset = 0;
         },
         nullptr},
        {"NOR table row bounds a partition the kernel measures larger", 4, 0x01,
         [](Fixture &f) {
             f.facts.astSlot[MTD_KERNEL] = {1, 0x400000, 0x400000, 0, 0, 0, 0};
             f.table[3].FlashOffset = 0x400000 - 500;
         },
         "lies outside /dev/mtd4 (1572864..4194304)"},
        {"NAND image one block larger than its partition", 0, 0x01,
         [](Fixture &f) {
             f.facts.astSlot[MTD_KERNEL] = {1, 64 * kBlock, 64 * kBlock, 0, 0, 0, 0};
             f.table[3].FileLength = 65 * kBlock;
             f.facts.ullPkgSize = f.table[3].FileOffset + 65ull * kBlock;
         },
         "image img3.bin of 8519680 bytes does not fit /dev/mtd4 (8388608 bytes)"},
        {"NAND image that fits the size but not the good blocks", 0, 0x01,
         [](Fixture &f) {
             f.facts.astSlot[MTD_KERNEL] = {1, 64 * kBlock, 62 * kBlock, 0, 0, 0, 0};
             f.table[3].FileLength = 63 * kBlock;
             f.facts.ullPkgSize = f.table[3].FileOffset + 63ull * kBlock;
         },
         "does not fit the good blocks of /dev/mtd4 (8126464 bytes)"},
        // On a yaffs2 root the application is written with its out-of-band bytes ("-o"):
        // 64 pages of 2048 + 64 bytes fill a block of 128 KiB.
        {"NAND image with its out-of-band bytes that fills its partition", 0, 0x02,
         [](Fixture &f) { OobImage(f, 8 * 64 * (2048 + 64)); }, nullptr},
        {"NAND image with its out-of-band bytes one page too long", 0, 0x02,
         [](Fixture &f) { OobImage(f, 8 * 64 * (2048 + 64) + 1); },
         "image img4.bin of 1081345 bytes does not fit /dev/mtd5 (1048576 bytes)"},
        {"NAND image with its out-of-band bytes, a bad block", 0, 0x02,
         [](Fixture &f) {
             OobImage(f, 8 * 64 * (2048 + 64));
             f.facts.astSlot[MTD_PROGRAM].ulGoodSize = 7 * kBlock;
         },
         "does not fit the good blocks of /dev/mtd5"},
        {"NAND partition that cannot be measured", 0, 0x01,
         [](Fixture &f) { f.facts.astSlot[MTD_KERNEL] = {}; }, nullptr},
        {"image starting in the header", 0, 0x02, [](Fixture &f) { f.table[4].FileOffset = 4095; },
         "image img4.bin at 4095 length 1000 lies outside the checked payload"},
        {"image past the end of the file", 0, 0x02,
         [](Fixture &f) { f.table[4].FileLength += static_cast<uint32_t>(f.facts.ullPkgSize); },
         "lies outside the checked payload"},
        {"range whose end wraps 32 bits", 0, 0x02,
         [](Fixture &f) { f.table[4].FileLength = 0xFFFFFFFFu; }, "lies outside the checked payload"},
        {"bad entry of the second pass refuses the first", 0, 0x03,
         [](Fixture &f) { f.table[4].FileOffset = 0; }, "image img4.bin at 0 length 1000"},
        {"customization archive in the header", 0, 0x02,
         [](Fixture &f) { Put(f, 10, 3636, 500); }, "customization archive img10.bin at 3636"},
        {"boot-loader pass leaves the archive unread", 0, 0x04,
         [](Fixture &f) { Put(f, 10, 3636, 500); }, nullptr},
        {"updater in the header", 0, 0x43, [](Fixture &f) { Put(f, 8, 0, 500); },
         "updater img8.bin at 0 length 500"},
        {"updater unread without the updater kind", 0, 0x03, [](Fixture &f) { Put(f, 8, 0, 500); },
         nullptr},
        // Key 1 has no web-client slot: positions 3 and 5 after it would be the kernel's.
        {"no web-client slot, no updater and no archive", 1, 0x43,
         [](Fixture &f) {
             Put(f, 3, 0, 500);
             Put(f, 5, 0, 500);
             Put(f, 4, PKG_HEADER_SIZE, 1000);
         },
         "image img3.bin at 0 length 500"},
        {"requested kind without its partition", 0, 0x800, [](Fixture &) {},
         "no flash partition for TvConfig.bin"},
        // Key 4's web client has no row in the table: where it sits is the kernel's word alone.
        {"NOR partition the kernel does not know", 4, 0x20, [](Fixture &) {},
         "image img5.bin: the chip range of /dev/mtd7 is unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f = Sound(c.key);
        c.change(f);
        INSTALL_PLAN_S plan{};
        std::string reason;
        int ret = Plan(f, c.type, &plan, &reason);
        if (c.reason == nullptr) {
            EXPECT_EQ(ret, 0) << reason;
        } else {
            EXPECT_EQ(ret, PLAN_REFUSED);
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

TEST(InstallPlan, PassesRangesAndTheBootLoaderMark)
{
    Fixture f = Sound(0);
    Put(f, 8, static_cast<uint32_t>(f.facts.ullPkgSize), 100);
    Put(f, 10, static_cast<uint32_t>(f.facts.ullPkgSize) + 100, 50);
    f.facts.ullPkgSize += 150;
    INSTALL_PLAN_S plan{};
    std::string reason;

    // Main kinds and the boot loader, direct: "All.bin" with its three writes and the archive,
    // then "Uboot.bin" without the archive.
    ASSERT_EQ(Plan(f, 0xA7, &plan, &reason), 0) << reason;
    ASSERT_EQ(plan.ulPassCount, 2u);
    EXPECT_STREQ(plan.astPass[0].szJobName, "All.bin");
    EXPECT_EQ(plan.astPass[0].ulJobType, 0xA3u);
    EXPECT_EQ(plan.astPass[0].stCustom.FileOffset, f.table[10].FileOffset);
    EXPECT_EQ(plan.astPass[0].iKillGc, 1);
    ASSERT_EQ(plan.astPass[0].ulWriteCount, 3u);
    const char *devs[] = {"/dev/mtd4", "/dev/mtd5", "/dev/mtd6"};
    const int positions[] = {3, 4, 5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(plan.astPass[0].astWrite[i].pszMtdDev, devs[i]);
        EXPECT_EQ(plan.astPass[0].astWrite[i].stEntry.FileOffset, f.table[positions[i]].FileOffset);
    }
    EXPECT_STREQ(plan.astPass[1].szJobName, "Uboot.bin");
    EXPECT_EQ(plan.astPass[1].stCustom.FileLength, 0u);
    EXPECT_EQ(plan.iWritesBootLoader, 1);

    // With the updater kind every pass hands over: nothing is written here, so the
    // environments are the package updater's business.
    ASSERT_EQ(Plan(f, 0xA7 | IMAGE_UPDATE, &plan, &reason), 0) << reason;
    EXPECT_EQ(plan.astPass[0].iHandOver, 1);
    EXPECT_EQ(plan.astPass[0].ulJobType, 0xE3u);
    EXPECT_EQ(plan.astPass[0].ulWriteCount, 0u);
    EXPECT_EQ(plan.iWritesBootLoader, 0);

    // A boot-loader request on a package that carries no boot loader writes none.
    f.table[0] = {};
    ASSERT_EQ(Plan(f, 0x04, &plan, &reason), 0) << reason;
    EXPECT_EQ(plan.iWritesBootLoader, 0);
}

TEST(InstallPlan, MeasuresSizeGoodBlocksAndUnknownDevices)
{
    MtdModel model;
    model.Add("/dev/mtd4", MTD_TYPE_NAND, 8 * kBlock, kBlock, 2048);
    model.Get("/dev/mtd4").badBlocks = {2 * kBlock, 5 * kBlock};
    model.Add("/dev/mtd5", MTD_TYPE_NOR, 4 * 64 * KiB, 64 * KiB);
    model.Add("/dev/mtd6", MTD_TYPE_NAND, 2 * kBlock, kBlock, 2048).badBlockErrno = EIO;

    FLASH_PART_FACT_S fact{};
    UPDATE_MeasurePartition("/dev/mtd4", &fact);
    EXPECT_EQ(fact.iKnown, 1);
    EXPECT_EQ(fact.ulSize, 8 * kBlock);
    EXPECT_EQ(fact.ulGoodSize, 6 * kBlock);
    UPDATE_MeasurePartition("/dev/mtd5", &fact);
    EXPECT_EQ(fact.ulGoodSize, 4 * 64 * KiB);
    // A block whose state cannot be read is no room.
    UPDATE_MeasurePartition("/dev/mtd6", &fact);
    EXPECT_EQ(fact.ulGoodSize, 0u);
    UPDATE_MeasurePartition("/dev/mtd9", &fact);
    EXPECT_EQ(fact.iKnown, 0);
}

TEST(WatchedCommand, EndsOnlyWhenTheFileStopsGrowing)
{
    char dirName[] = "/tmp/watched.XXXXXX";
    ASSERT_NE(mkdtemp(dirName), nullptr);
    const std::string file = std::string(dirName) + "/image";
    auto realSleep = [](unsigned ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    // Growing for longer than the limit in all, never stalling that long: it runs to its end.
    std::string grow = "for i in 1 2 3 4 5 6; do echo x >>" + file + "; sleep 0.1; done";
    EXPECT_EQ(FUNC_RunShellWatched(grow.c_str(), file.c_str(), 400, realSleep), 0);
    EXPECT_EQ(FUNC_RunShellWatched("exit 3", file.c_str(), 400, realSleep), 3);
    // Silent: ended after the limit, the child included, not after the command's 30 s; the
    // record names the program only, never the rest of the line (an FTP password).
    TempLog log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FUNC_RunShellWatched("sleep 30 || ftpget -p Pa55word", file.c_str(), 300, realSleep),
              UPDATE_CMD_STALLED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(log.Text().find("no progress for 0 s, command sleep ended"), std::string::npos);
    EXPECT_EQ(log.Text().find("Pa55word"), std::string::npos);
    (void)unlink(file.c_str());
    (void)rmdir(dirName);
}

namespace {

// One step as the driver will carry it out: "start text|runs|erase|write|rate", the lines of a
// step that does not run, or only empties, left empty.
std::vector<std::string> Steps(const PLAN_PASS_S &pass)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pass.ulStepCount; ++i) {
        const PLAN_STEP_S &s = pass.astStep[i];
        std::string start = s.pstRow->pszStart;
        start.pop_back();
        out.push_back(start + "|" + std::to_string(s.iRuns) + "|" + s.stWrite.szErase + "|" +
                      s.stWrite.szWrite + "|" + std::to_string(s.pstRow->ulRate));
    }
    return out;
}

} // namespace

// The driver's steps are the plan's: every step in the order it runs, with the command lines
// of the partition writer for this device's root file system, and those that only publish
// their progress mark.
TEST(InstallPlan, PassStepsCarryTheWritersCommandLines)
{
    const std::string erase = "/tmp/busybox flash_eraseall /dev/mtd";
    const std::string write = "/usr/sbin/nandwrite -p /dev/mtd";
    const std::string pkg = " -m /tmp/Program.bin";
    struct Case {
        const char *name;
        int key;
        uint32_t type;
        uint32_t root;
        std::vector<std::string> steps;
    } cases[] = {
        {"all on key 0, plain root",
         0,
         0xA3,
         0,
         {"update uImage......|1|" + erase + "4|" + write + "4 -g 5096 -l 1000" + pkg + "|60",
          "update program......|1|" + erase + "5|" + write + "5 -g 6096 -l 1000" + pkg + "|65",
          "update tvconfig......|0|||70",
          "update web oem activex & logo......|1|" + erase + "6|" + write + "6 -g 7096 -l 1000" +
              pkg + "|80",
          "loading u-boot.bin....|0|||85", "loading config....|0|||0",
          "update slave uImage......|0|||90", "update slave program......|0|||95",
          "loading slave u-boot.bin....|0|||0"}},
        {"configuration and boot loader on key 0, yaffs2 root",
         0,
         0x0C,
         ROOT_FS_YAFFS2,
         {"update uImage......|0|||60", "update program......|0|||65",
          "update tvconfig......|0|||70", "update web oem activex & logo......|0|||80",
          "loading u-boot.bin....|1|" + erase + "1|" + write + "1 -g 4096 -l 1000" + pkg + "|85",
          "loading config....|1|" + erase + "3||0", "update slave uImage......|0|||90",
          "update slave program......|0|||95", "loading slave u-boot.bin....|0|||0"}},
        {"kernel on the slave board, plain root",
         7,
         0x01,
         0,
         {"update uImage......|1|" + erase + "4|" + write + "4 -g 5096 -l 1000" + pkg + "|60",
          "update program......|0|||65", "update tvconfig......|0|||70",
          "update web oem activex & logo......|0|||80", "loading u-boot.bin....|0|||85",
          "loading config....|0|||0",
          "update slave uImage......|1|" + erase + "10|" + write + "10 -g 8096 -l 500" + pkg +
              "|90",
          "update slave program......|0|||95", "loading slave u-boot.bin....|0|||0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f = Sound(c.key);
        Put(f, 12, static_cast<uint32_t>(f.facts.ullPkgSize), 500);
        f.facts.ullPkgSize += 500;
        f.count = 14;
        f.facts.ulRootFs = c.root;
        PLAN_INPUT_S in{c.type, &f.layout, f.table, f.count, &f.facts, "/tmp/Program.bin"};
        PLAN_PASS_S pass{};
        char reason[PLAN_REASON_LEN] = {};
        ASSERT_EQ(UPDATE_PlanPass(&in, c.type, "x", &pass, reason, sizeof(reason)), 0) << reason;
        EXPECT_EQ(Steps(pass), c.steps);
    }
}

// A step whose command line cannot be built refuses the plan, naming the step: a step whose
// failure ends the pass would fail after earlier steps changed the device, and the web
// client's, whose result the pass does not examine, would skip its write and end as a success.
TEST(InstallPlan, UnbuildableCommandLineRefusesBeforeAnythingRuns)
{
    const std::string spaced = "/mnt/usb disk/Program.bin";
    const std::string longPath = "/mnt/usb/" + std::string(60, 'd') + "/Program.bin";
    struct Case {
        uint32_t type;
        const char *name;
        std::string path;
        std::string reason;
    } cases[] = {
        {0x02, "Program.bin", spaced,
         "update program: Invalid argument: '" + spaced +
             "' is not one word of at most 63 characters"},
        {0x20, "Activex.bin", spaced,
         "update web oem activex & logo: Invalid argument: '" + spaced +
             "' is not one word of at most 63 characters"},
        {0x20, "Activex.bin", longPath,
         "update web oem activex & logo: Invalid argument: '" + longPath +
             "' is not one word of at most 63 characters"},
        {0x04, "Uboot.bin", longPath,
         "loading u-boot.bin: Invalid argument: '" + longPath +
             "' is not one word of at most 63 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        Fixture f = Sound(0);
        Put(f, 1, static_cast<uint32_t>(f.facts.ullPkgSize), 900); // the boot loader
        f.facts.ullPkgSize += 900;
        PLAN_INPUT_S in{c.type, &f.layout, f.table, f.count, &f.facts, c.path.c_str()};
        PLAN_PASS_S pass{};
        char reason[PLAN_REASON_LEN] = {};
        EXPECT_EQ(UPDATE_PlanPass(&in, c.type, c.name, &pass, reason, sizeof(reason)),
                  PLAN_REFUSED);
        EXPECT_EQ(std::string(reason), c.reason);
    }
}

// The environments a boot-loader write re-seals must fit their measured partitions: board
// key 0's 128 KiB backup cannot hold the 512 KiB environment of an image below 22P15, and key
// 4's 64 KiB environment partition neither of them. A partition the kernel could not measure
// is left to the re-seal; a plan that does not write the boot loader re-seals nothing.
TEST(InstallPlan, BootEnvironmentsMustFitTheirPartitions)
{
    struct Case {
        int key;
        uint32_t type;
        uint32_t envSize;
        bool measured;
        const char *reason; // empty: the plan is proven
    } cases[] = {
        {0, 0x04, 0x80000, true,
         "loading u-boot.bin: the boot environment of 0x80000 bytes does not fit /dev/mtd7 "
         "(0x20000 bytes)"},
        {0, 0x04, 0x20000, true, ""},
        {0, 0x04, 0, true, ""},
        {0, 0x02, 0x80000, true, ""},
        {0, 0x04, 0x80000, false, ""},
        {4, 0x04, 0x20000, true,
         "loading u-boot.bin: the boot environment of 0x20000 bytes does not fit /dev/mtd2 "
         "(0x10000 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + " " + std::to_string(c.envSize));
        Fixture f = Sound(c.key);
        const int32_t boot = f.layout.Slot[MTD_BOOTLOAD].ImageIndex;
        Put(f, boot, static_cast<uint32_t>(f.facts.ullPkgSize), 900,
            f.layout.PartTable[MTD_BOOTLOAD].Offset);
        f.facts.ullPkgSize += 900;
        f.facts.ulEnvSize = c.envSize;
        if (!c.measured) {
            f.facts.astSlot[MTD_ENV] = {};
            f.facts.astSlot[MTD_BACKENV] = {};
        }
        auto plan = std::make_unique<INSTALL_PLAN_S>();
        std::string reason;
        const int ret = Plan(f, c.type, plan.get(), &reason);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(ret, *c.reason == '\0' ? 0 : PLAN_REFUSED);
    }
}
