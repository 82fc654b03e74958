// Install driver and slave-board steps against recording stand-ins for the flash writer, the
// shell, the package operations and the relaunch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "install/install.h"

namespace {

struct Fakes {
    std::vector<std::string> calls;
    int crc = 0;
    int relocate = 0;
    bool linkExists = false;
    bool busyboxRunnable = true;
    bool altRunnable = false;
    std::string selfExe = "/usr/bin/update";
    int yaffs2 = -1, jffs2 = -1, squashfs = -1;
    int launch = 0;
    std::map<std::string, int> writeResult; // device -> result
};
Fakes *g = nullptr;

void Rec(const std::string &s)
{
    g->calls.push_back(s);
}

INSTALL_OPS_S FakeOps()
{
    INSTALL_OPS_S o = {};
    o.pfnCheckCrc = [](uint32_t crc, const char *bin) {
        Rec("crc " + std::to_string(crc) + " " + bin);
        return g->crc;
    };
    o.pfnRemoveAllTmpFiles = [] {
        Rec("rmtmp");
        return 0;
    };
    o.pfnRunShell = [](const char *cmd) {
        Rec(std::string("sh ") + cmd);
        return 0;
    };
    o.pfnUnpackUpdater = [](const FILE_STRUCT_S *e, const char *bin) {
        Rec("unpack-updater " + std::to_string(e->FileOffset) + " " + bin);
        return 0;
    };
    o.pfnNeedRelocate = [](const char *) { return g->relocate; };
    o.pfnCreatePkgLink = [](const PKG_LINK_S *l) {
        Rec(std::string("link ") + l->szLinkName + " " + l->szTarget);
        return 0;
    };
    o.pfnFileExists = [](const char *) { return g->linkExists; };
    o.pfnIsRunnable = [](const char *p) {
        return strcmp(p, "/tmp/busybox") == 0 ? g->busyboxRunnable : g->altRunnable;
    };
    o.pfnReadLink = [](const char *, char *buf, size_t size) -> ssize_t {
        size_t n = std::min(size, g->selfExe.size());
        memcpy(buf, g->selfExe.data(), n);
        return static_cast<ssize_t>(n);
    };
    o.pfnSetRate = [](uint32_t r) { Rec("rate " + std::to_string(r)); };
    o.pfnLaunchPackageUpdater = [](const char *dir, const char *param) {
        Rec(std::string("launch [") + dir + "] [" + param + "]");
        return g->launch;
    };
    o.pfnLoadLanguage = [] { Rec("language"); };
    o.pfnUnpackFile = [](const char *, uint32_t off, uint32_t len, const char *dst) {
        Rec("unpack " + std::to_string(off) + "+" + std::to_string(len) + " " + dst);
        return 0;
    };
    o.pfnLoadCustom = [](const char *zip) {
        Rec(std::string("custom ") + zip);
        return 0;
    };
    o.pfnKillJffs2Gc = [] { Rec("gc"); };
    o.pfnWriteFlash = [](const char *dev, const char *bin, uint32_t type, uint32_t off,
                         uint32_t len, uint32_t flashOff) {
        Rec(std::string("write ") + dev + " " + bin + " " + std::to_string(type) + " " +
            std::to_string(off) + " " + std::to_string(len) + " " + std::to_string(flashOff));
        auto it = g->writeResult.find(dev);
        return it == g->writeResult.end() ? 0 : it->second;
    };
    o.pfnIsYaffs2Fs = [] { return g->yaffs2; };
    o.pfnIsJffs2Fs = [] { return g->jffs2; };
    o.pfnIsSquashFs = [] { return g->squashfs; };
    return o;
}

// Layout key 0's slots, and a board with slave partitions.
FLASH_LAYOUT_S MakeLayout(bool slaves)
{
    FLASH_LAYOUT_S l = {};
    l.FlashType = FLASH_TYPE_NAND;
    l.SupportType = slaves ? 0x7ff : 0xff;
    l.Slot[MTD_BOOTLOAD] = {0, "/dev/mtd1"};
    l.Slot[MTD_ENV] = {1, "/dev/mtd2"};
    l.Slot[MTD_CONFIG] = {2, "/dev/mtd3"};
    l.Slot[MTD_KERNEL] = {3, "/dev/mtd4"};
    l.Slot[MTD_PROGRAM] = {4, "/dev/mtd5"};
    l.Slot[MTD_ACTIVEX] = {5, "/dev/mtd6"};
    l.Slot[MTD_BACKENV] = {9, "/dev/mtd7"};
    if (slaves) {
        l.Slot[MTD_SLAVE_BOOTLOAD] = {11, "/dev/mtd9"};
        l.Slot[MTD_SLAVE_KERNEL] = {12, "/dev/mtd10"};
        l.Slot[MTD_SLAVE_PROGRAM] = {13, "/dev/mtd11"};
    }
    return l;
}

PARTITION_INFO_S gParts[PARTITION_COUNT];

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        savedOps = InstallOps;
        savedLayout = FlashLayout;
        g = &fakes;
        InstallOps = FakeOps();
        UseLayout(false);
        // Entry i lies at 4096 + i * 1000 and is i + 1 hundred bytes long; the updater (5 + 3)
        // and the customization archive (5 + 5) are present unless a case removes them.
        for (uint32_t i = 0; i < 14; ++i) {
            table[i] = {};
            snprintf(table[i].FileName, sizeof(table[i].FileName), "img%u", i);
            table[i].FileOffset = 4096 + i * 1000;
            table[i].FileLength = (i + 1) * 100;
            table[i].FlashOffset = i;
        }
        request = {};
        job = {};
        job.Request = &request;
        job.pszBinFile = "/tmp/Program.bin";
        job.pstFileStruct = table;
        job.ulFileCount = 14;
        job.HeadCrc = 77;
    }
    void TearDown() override
    {
        InstallOps = savedOps;
        FlashLayout = savedLayout;
        g = nullptr;
    }
    void UseLayout(bool slaves)
    {
        layout = MakeLayout(slaves);
        for (auto &p : gParts) {
            p = {};
        }
        if (slaves) {
            gParts[9].Size = gParts[10].Size = gParts[11].Size = 0x100000;
        }
        layout.PartTable = gParts;
        FlashLayout = &layout;
    }
    int Run(uint32_t type, const char *name = "All.bin")
    {
        job.JobType = type;
        snprintf(job.JobName, sizeof(job.JobName), "%s", name);
        link = {};
        return UPDATE_InstallPackage(&job, &link);
    }

    Fakes fakes;
    INSTALL_OPS_S savedOps{};
    const FLASH_LAYOUT_S *savedLayout = nullptr;
    FLASH_LAYOUT_S layout{};
    FILE_STRUCT_S table[14]{};
    UPDATE_REQUEST_S request{};
    INSTALL_JOB_S job{};
    PKG_LINK_S link{};
};

using Calls = std::vector<std::string>;

const Calls kRatesAfterKernel = {"rate 65", "rate 70", "rate 80", "rate 85", "rate 90", "rate 95"};

Calls Concat(std::initializer_list<Calls> parts)
{
    Calls out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

const std::string kWriteKernel = "write /dev/mtd4 /tmp/Program.bin 2 7096 400 3";
const std::string kWriteProgram = "write /dev/mtd5 /tmp/Program.bin 2 8096 500 4";
const std::string kWriteActivex = "write /dev/mtd6 /tmp/Program.bin 2 9096 600 5";
const std::string kWriteUboot = "write /dev/mtd1 /tmp/Program.bin 2 4096 100 0";
const std::string kWriteConfig = "write /dev/mtd3 /tmp/Program.bin 2 6096 300 2";
const std::string kCustom[] = {"unpack 14096+1100 /tmp/custom.zip", "custom /tmp/custom.zip"};
const Calls kStart = {"sh rm -rf /tmp/oem", "language"};

TEST_F(InstallTest, HandOverEncodesThePassAndLinksThePackage)
{
    struct Case {
        const char *name;
        uint32_t type;
        uint16_t force;
        const char *jobName;
        const char *bin;
        int relocate;
        bool linkExists;
        Calls expected;
        int linked;
    };
    const Case cases[] = {
        {"all in RAM",
         0xE3,
         0,
         "All.bin",
         "/tmp/Program.bin",
         0,
         false,
         {"sh rm -rf /tmp/oem", "unpack-updater 12096 /tmp/Program.bin",
          "link /tmp//lnAll.bin /tmp//Program.bin", "rate 20", "launch [/tmp/] [all  -w]"},
         1},
        // Forced: the pre-check is skipped, but the updater only runs after a CRC match.
        {"all forced",
         0xE3,
         1,
         "All.bin",
         "/tmp/Program.bin",
         0,
         false,
         {"sh rm -rf /tmp/oem", "unpack-updater 12096 /tmp/Program.bin",
          "link /tmp//lnAll.bin /tmp//Program.bin", "rate 20", "launch [/tmp/] [all  -f -w]"},
         1},
        {"package on a stick",
         0xE3,
         0,
         "All.bin",
         "/mnt/usb/Program.bin",
         1,
         false,
         {"sh rm -rf /tmp/oem",
          "unpack-updater 12096 /mnt/usb/Program.bin",
          "sh cp -f /mnt/usb/Program.bin /tmp/Program.bin", "link /tmp/lnAll.bin /tmp/Program.bin",
          "rate 20", "launch [/tmp] [all  -w]"},
         1},
        {"odd package path is quoted",
         0xE3,
         0,
         "All.bin",
         "/mnt/a b/Program.bin",
         1,
         false,
         {"sh rm -rf /tmp/oem",
          "unpack-updater 12096 /mnt/a b/Program.bin",
          "sh cp -f '/mnt/a b/Program.bin' /tmp/Program.bin",
          "link /tmp/lnAll.bin /tmp/Program.bin", "rate 20", "launch [/tmp] [all  -w]"},
         1},
        // A name left by an earlier run is replaced by the link (the link maker clears it), so
        // the package comes back after the pass.
        {"link name taken",
         0xE3,
         0,
         "All.bin",
         "/tmp/Program.bin",
         0,
         true,
         {"sh rm -rf /tmp/oem", "unpack-updater 12096 /tmp/Program.bin",
          "link /tmp//lnAll.bin /tmp//Program.bin", "rate 20", "launch [/tmp/] [all  -w]"},
         1},
        {"boot loader pass",
         0x44,
         0,
         "Uboot.bin",
         "/tmp/Program.bin",
         0,
         false,
         {"sh rm -rf /tmp/oem", "unpack-updater 12096 /tmp/Program.bin",
          "link /tmp//lnUboot.bin /tmp//Program.bin", "rate 20", "launch [/tmp/] [uboot  -w]"},
         1},
        {"kind without a word",
         0x50,
         0,
         "Bootlog.bin",
         "/tmp/Program.bin",
         0,
         false,
         {"sh rm -rf /tmp/oem", "unpack-updater 12096 /tmp/Program.bin",
          "link /tmp//lnBootlog.bin /tmp//Program.bin", "rate 20", "launch [/tmp/] [all  -w]"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes = Fakes{};
        fakes.relocate = c.relocate;
        fakes.linkExists = c.linkExists;
        request.ForceFlag = c.force;
        job.pszBinFile = c.bin;
        EXPECT_EQ(Run(c.type, c.jobName), 0);
        EXPECT_EQ(fakes.calls, c.expected);
        EXPECT_EQ(link.iLinked, c.linked);
    }
}

TEST_F(InstallTest, ChildResultIsThePassResult)
{
    fakes.launch = 3;
    EXPECT_EQ(Run(0xE3), 3);
}

// The run's CRC is matched once, by the worker, before the plan: a pass never reads the whole
// package again, whatever a fresh count would say.
TEST_F(InstallTest, PassNeverRecountsTheCrc)
{
    for (uint16_t force : {0, 1}) {
        SCOPED_TRACE(force);
        fakes = Fakes{};
        fakes.crc = -1;
        request.ForceFlag = force;
        EXPECT_EQ(Run(0xE3), 0);
        for (const std::string &call : fakes.calls) {
            EXPECT_NE(call.rfind("crc ", 0), 0u) << call;
        }
        EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), "rmtmp"), 0);
    }
}

TEST_F(InstallTest, DirectInstallStepsAndProgress)
{
    struct Case {
        const char *name;
        uint32_t type;
        bool withUpdater;
        Calls expected;
    };
    const Calls rates60to95 = Concat({{"rate 60"}, kRatesAfterKernel});
    const Case cases[] = {
        {"all without an updater in the package", 0xE3, false,
         Concat({kStart,
                 {kCustom[0], kCustom[1], "gc", kWriteKernel},
                 {"rate 60", kWriteProgram, "rate 65", "rate 70", kWriteActivex, "rate 80",
                  "rate 85", "rate 90", "rate 95"}})},
        {"updater kind not asked for", 0xA3, true,
         Concat({kStart,
                 {kCustom[0], kCustom[1], "gc", kWriteKernel},
                 {"rate 60", kWriteProgram, "rate 65", "rate 70", kWriteActivex, "rate 80",
                  "rate 85", "rate 90", "rate 95"}})},
        {"oem only: customization, no collector stop, no image", 0x80, false,
         Concat({kStart, {kCustom[0], kCustom[1]}, rates60to95})},
        {"boot logo only: collectors stopped, no image", 0x10, false,
         Concat({kStart, {kCustom[0], kCustom[1], "gc"}, rates60to95})},
        {"boot loader leaves the customization alone", 0x04, false,
         Concat({kStart,
                 {"gc", "rate 60", "rate 65", "rate 70", "rate 80", kWriteUboot, "rate 85",
                  "rate 90", "rate 95"}})},
        {"config written after the remount", 0x08, false,
         Concat({kStart,
                 {kCustom[0], kCustom[1], "gc"},
                 {"rate 60", "rate 65", "rate 70", "rate 80", "rate 85", kWriteConfig, "rate 90",
                  "rate 95"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes = Fakes{};
        if (!c.withUpdater) {
            table[8].FileLength = 0;
        }
        EXPECT_EQ(Run(c.type), 0);
        EXPECT_EQ(fakes.calls, c.expected);
        EXPECT_EQ(link.iLinked, 0);
        table[8].FileLength = 900;
    }
}

TEST_F(InstallTest, WriterFailuresStopOnlyTheirOwnSteps)
{
    struct Case {
        const char *name;
        uint32_t type;
        const char *failDev;
        int expected;
        const char *lastCall;
    };
    const Case cases[] = {
        {"kernel stops the pass", 0x03, "/dev/mtd4", 5,
         "write /dev/mtd4 /tmp/Program.bin 2 7096 400 3"},
        {"program stops the pass", 0x03, "/dev/mtd5", 5,
         "write /dev/mtd5 /tmp/Program.bin 2 8096 500 4"},
        {"boot loader stops the pass", 0x04, "/dev/mtd1", 5,
         "write /dev/mtd1 /tmp/Program.bin 2 4096 100 0"},
        {"web client goes on", 0x20, "/dev/mtd6", 0, "rate 95"},
        {"config goes on", 0x08, "/dev/mtd3", 0, "rate 95"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes = Fakes{};
        fakes.writeResult[c.failDev] = 5;
        EXPECT_EQ(Run(c.type, "x"), c.expected);
        ASSERT_FALSE(fakes.calls.empty());
        EXPECT_EQ(fakes.calls.back(), c.lastCall);
    }
}

TEST_F(InstallTest, ConfigRemountFollowsTheRootFileSystem)
{
    struct Case {
        int yaffs2, jffs2, squashfs;
        const char *mount; // null: nothing mounted
    };
    const Case cases[] = {
        {0, -1, -1, "sh mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime"},
        {-1, 0, -1, "sh mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime"},
        {-1, -1, 0, "sh mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime"},
        {-1, -1, -1, nullptr},
    };
    for (const Case &c : cases) {
        fakes = Fakes{};
        fakes.yaffs2 = c.yaffs2;
        fakes.jffs2 = c.jffs2;
        fakes.squashfs = c.squashfs;
        EXPECT_EQ(Run(0x08, "Config.bin"), 0);
        auto at = std::find(fakes.calls.begin(), fakes.calls.end(), kWriteConfig);
        ASSERT_NE(at, fakes.calls.end());
        std::string before = *(at - 1);
        EXPECT_EQ(before, c.mount != nullptr ? c.mount : "rate 85");
    }
}

TEST_F(InstallTest, AppletProviderForThePartitionWriter)
{
    struct Case {
        const char *name;
        bool busybox, alt;
        std::string self;
        int expected;
        const char *command; // null: none run
    };
    const Case cases[] = {
        {"already there", true, false, "/usr/bin/update", 0, nullptr},
        {"link to /tmp/update", false, true, "/usr/bin/update", 0,
         "sh ln -s /tmp/update /tmp/busybox"},
        {"copy of the running program", false, false, "/usr/bin/update", 0,
         "sh cp  -f /usr/bin/update /tmp/busybox"},
        {"odd program path quoted", false, false, "/opt/my tool", 0,
         "sh cp  -f '/opt/my tool' /tmp/busybox"},
        {"program path too long", false, false, "/" + std::string(63, 'a'), -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes = Fakes{};
        fakes.busyboxRunnable = c.busybox;
        fakes.altRunnable = c.alt;
        fakes.selfExe = c.self;
        table[10].FileLength = 0;
        EXPECT_EQ(Run(0x02, "Program.bin"), c.expected);
        ASSERT_GE(fakes.calls.size(), 2u);
        if (c.command != nullptr) {
            EXPECT_EQ(fakes.calls[2], c.command);
        } else if (c.expected == 0) {
            EXPECT_EQ(fakes.calls[2], "gc");
        } else {
            EXPECT_EQ(fakes.calls.size(), 2u);
        }
    }
}

TEST_F(InstallTest, SlaveImagesFollowTheirMainKinds)
{
    UseLayout(true);
    table[8].FileLength = 0;
    table[10].FileLength = 0;
    const std::string slaveUboot = "write /dev/mtd9 /tmp/Program.bin 2 15096 1200 11";
    const std::string slaveKernel = "write /dev/mtd10 /tmp/Program.bin 2 16096 1300 12";
    const std::string slaveProgram = "write /dev/mtd11 /tmp/Program.bin 2 17096 1400 13";
    struct Case {
        const char *name;
        uint32_t type;
        std::map<std::string, int> fail;
        int expected;
        Calls tail; // calls after the boot-loader step's progress
    };
    const Case cases[] = {
        {"kernel pass writes the slave kernel", 0x01, {}, 0, {slaveKernel, "rate 90", "rate 95"}},
        {"slave kernel alone", 0x200, {}, 0, {slaveKernel, "rate 90", "rate 95"}},
        {"boot loader and slave boot loader", 0x04, {}, 0, {"rate 90", "rate 95", slaveUboot}},
        {"all three slaves",
         0x700,
         {},
         0,
         {slaveKernel, "rate 90", slaveProgram, "rate 95", slaveUboot}},
        {"failing slave kernel ends the pass", 0x600, {{"/dev/mtd10", 7}}, 7, {slaveKernel}},
        {"failing slave boot loader",
         0x100,
         {{"/dev/mtd9", 6}},
         6,
         {"rate 90", "rate 95", slaveUboot}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes = Fakes{};
        fakes.writeResult = c.fail;
        EXPECT_EQ(Run(c.type, "x"), c.expected);
        auto at = std::find(fakes.calls.begin(), fakes.calls.end(), "rate 85");
        ASSERT_NE(at, fakes.calls.end());
        EXPECT_EQ(Calls(at + 1, fakes.calls.end()), c.tail);
    }
}

TEST_F(InstallTest, BoardWithoutSlavePartitionsWritesNoSlaveImage)
{
    job.JobType = 0x701;
    fakes = Fakes{};
    EXPECT_EQ(UPDATE_LoadSlave(&job), 0);
    EXPECT_EQ(fakes.calls, (Calls{"rate 90", "rate 95"}));
}

} // namespace
