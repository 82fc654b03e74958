// Install driver and slave-board steps carrying out planned passes with the real package,
// file and flash-writer code on the device's file system; the commands they run are recorded
// through the command seam, and the NAND writes land in the in-memory flash model, from which
// the writer reads them back. Runs only inside the device sandbox (it works in "/tmp",
// "/proc" and "/var/devcap").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cmd_recorder.h"
#include "device_files.h"
#include "flash/flash.h"
#include "install/install.h"
#include "install/plan.h"
#include "mtd_model.h"
#include "runtime/progress.h"
#include "runtime/scratch.h"
#include "sandbox_only.h"
#include "trust_record.h"

namespace {

using Calls = std::vector<std::string>;

// The private copies in the run's scratch directory, as recorded calls name them.
constexpr char kImageCopy[] = "<image copy>";
constexpr char kCustomCopy[] = "<custom copy>";

constexpr uint32_t kPkgSize = 20000;

uint8_t PkgByte(uint32_t i)
{
    return static_cast<uint8_t>(i * 7 + 3);
}

std::string PkgBytes(uint32_t off, uint32_t len)
{
    std::string s;
    for (uint32_t i = off; i < off + len; ++i) {
        s.push_back(static_cast<char>(PkgByte(i)));
    }
    return s;
}

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<absent>");
}

bool SameFile(const std::string &a, const std::string &b)
{
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
}

void WritePackage(const std::string &path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << PkgBytes(0, kPkgSize);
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

const char kDevcap[] = "<?xml version=\"1.0\"?>\n<DevCap>\n<ACustomCfg SupportLanguage=\"3\"/>\n"
                       "<Ui><CurLanguage>1</CurLanguage></Ui>\n</DevCap>\n";

// The NAND partitions the writer reads back, in the flash model: the recorded erase and
// nandwrite act on them as the device's tools would.
class NandParts {
  public:
    explicit NandParts(CmdRecorder &rec)
    {
        for (const char *dev : {"/dev/mtd1", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd9",
                                "/dev/mtd10", "/dev/mtd11"}) {
            model.Add(dev, MTD_TYPE_NAND, 8 * kBlock, kBlock, kPage);
        }
        rec.onCall = [this](const std::string &call) { Act(call); };
    }
    MtdModel model;

  private:
    static constexpr uint32_t kPage = 2048;
    static constexpr uint32_t kBlock = 8 * kPage;
    void Act(const std::string &call)
    {
        std::istringstream in(call);
        std::vector<std::string> w;
        for (std::string word; in >> word;) {
            w.push_back(word);
        }
        if (w.size() == 4 && w[2] == "flash_eraseall" && model.Has(w[3])) {
            ModelDevice &dev = model.Get(w[3]);
            std::fill(dev.data.begin(), dev.data.end(), 0xFF);
        } else if ((w.size() == 10 && w[1] == "/usr/sbin/nandwrite" && model.Has(w[3])) ||
                   (w.size() == 8 && w[1] == "/usr/sbin/nandwrite_mboot")) {
            // the boot-area writer puts its range into the boot-loader partition; the range
            // comes from the file the writer was given, as the device's tools read it
            const bool bBoot = w.size() == 8;
            const std::string file = Slurp(w.back());
            const size_t off = std::stoul(w[bBoot ? 3 : 5]);
            const std::string bytes =
                off < file.size() ? file.substr(off, std::stoul(w[bBoot ? 5 : 7])) : "";
            ModelDevice &dev = model.Get(bBoot ? "/dev/mtd1" : w[3]);
            for (size_t i = 0; i < bytes.size(); ++i) {
                dev.data[i] &= static_cast<uint8_t>(bytes[i]);
            }
        }
    }
};

class SandboxInstall : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SANDBOX_ONLY();
        savedLayout = FlashLayout;
        UseLayout(false);
        // A plain root file system, two MTD devices whose collectors are stopped, and a
        // device capability file the language step reads.
        cmdline = std::make_unique<DeviceFile>("/proc/cmdline", "console=ttyS0 root=/dev/ram\n");
        mtd = std::make_unique<DeviceFile>("/proc/mtd",
                                           "dev:    size   erasesize  name\n"
                                           "mtd0: 00100000 00020000 \"a\"\n"
                                           "mtd1: 00100000 00020000 \"b\"\n");
        std::filesystem::create_directories("/var/devcap");
        devcap = std::make_unique<DeviceFile>("/var/devcap/devcap.xml", kDevcap);
        // Entry i lies at 4096 + i * 1000 and is i + 1 hundred bytes long; the updater (5 + 3)
        // and the customization archive (5 + 5) are present unless a case removes them.
        for (uint32_t i = 0; i < 14; ++i) {
            table[i] = {};
            (void)snprintf(table[i].FileName, sizeof(table[i].FileName), "img%u", i);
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
        // the archive as unzip finds it: its private copy is gone after its step
        auto nand = rec.onCall;
        rec.onCall = [this, nand](const std::string &call) {
            nand(call);
            if (call.find("unzip " + customCopy + " ") != std::string::npos) {
                archive = Slurp(customCopy);
            }
        };
        Fresh();
    }
    void TearDown() override
    {
        for (const char *p : {"/tmp/Program.bin", "/tmp/busybox", "/tmp/update", "/tmp/custom.zip",
                              "/tmp/lnAll.bin", "/tmp/lnUboot.bin", "/tmp/lnBootlog.bin"}) {
            (void)unlink(p);
        }
        std::filesystem::remove_all("/mnt/usb");
        std::filesystem::remove_all("/mnt/a b");
        FlashLayout = savedLayout;
    }
    // The device as a pass finds it: the package in RAM, this tool's applets in place.
    void Fresh()
    {
        TearDown();
        FlashLayout = &layout;
        WritePackage("/tmp/Program.bin");
        // The applet host of this run, in its private directory.
        ASSERT_EQ(UPDATE_ScratchInit(), 0);
        std::ofstream(PrivateHost()) << "#!/bin/sh\n";
        (void)chmod(PrivateHost().c_str(), 0700);
        imageCopy = ScratchName("image.bin");
        customCopy = ScratchName("custom.zip");
        archive = "<absent>";
        std::filesystem::remove_all("/tmp/oem");
        UPDATE_ClearProgressState();
        auto tools = rec.onCall;
        rec.Reset();
        rec.onCall = tools;
    }
    static std::string ScratchName(const char *name)
    {
        char path[256];
        EXPECT_EQ(UPDATE_ScratchPath(name, path, sizeof(path)), 0);
        return path;
    }
    static std::string PrivateHost() { return ScratchName("busybox"); }
    // The recorded calls with the private copies' names, which differ per run, as tokens.
    void NameCopies()
    {
        for (std::string &call : rec.calls) {
            for (const auto &[path, token] :
                 {std::pair{imageCopy, std::string(kImageCopy)}, {customCopy, kCustomCopy}}) {
                for (size_t at = call.find(path); at != std::string::npos;
                     at = call.find(path, at + token.size())) {
                    call.replace(at, path.size(), token);
                }
            }
        }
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
    // Plans the pass of the kinds `type` on this device (its partitions, root file system and
    // package) and carries it out.
    void PlanPass(uint32_t type, const char *name)
    {
        PLAN_FACTS_S facts{};
        ASSERT_EQ(UPDATE_ReadPlanFacts(FlashLayout, job.pszBinFile, &facts), 0);
        const PLAN_INPUT_S in{request.UpdateType, FlashLayout, table, job.ulFileCount, &facts,
                              job.pszBinFile};
        char reason[PLAN_REASON_LEN] = {};
        ASSERT_EQ(UPDATE_PlanPass(&in, type, name, &pass, reason, sizeof(reason)), 0) << reason;
        job.pstPass = &pass;
    }
    int Run(uint32_t type, const char *name = "All.bin")
    {
        job.JobType = type;
        (void)snprintf(job.JobName, sizeof(job.JobName), "%s", name);
        PlanPass(type, name);
        rec.NoteRate();
        link = {};
        trust = TrustOf(job.pszBinFile, table, job.ulFileCount);
        job.pstTrust = trust.get();
        int iRet = UPDATE_InstallPackage(&job, &link);
        rec.NoteRate();
        NameCopies();
        return iRet;
    }

    CmdRecorder rec;
    NandParts parts{rec};
    PLAN_PASS_S pass{};
    std::unique_ptr<DeviceFile> cmdline, mtd, devcap;
    const FLASH_LAYOUT_S *savedLayout = nullptr;
    FLASH_LAYOUT_S layout{};
    FILE_STRUCT_S table[14]{};
    UPDATE_REQUEST_S request{};
    INSTALL_JOB_S job{};
    PKG_LINK_S link{};
    UniquePkgTrust trust;
    std::string imageCopy, customCopy;
    std::string archive; // what unzip found in the archive's private copy
};

Calls Concat(std::initializer_list<Calls> parts)
{
    Calls out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Erase, then the NAND write of the entry's range from the image's private copy.
Calls Write(const std::string &dev, uint32_t off, uint32_t len)
{
    return {"run /tmp/busybox flash_eraseall " + dev,
            "run /usr/sbin/nandwrite -p " + dev + " -g " + std::to_string(off) + " -l " +
                std::to_string(len) + " -m " + kImageCopy};
}

const Calls kWriteKernel = Write("/dev/mtd4", 7096, 400);
const Calls kWriteProgram = Write("/dev/mtd5", 8096, 500);
const Calls kWriteActivex = Write("/dev/mtd6", 9096, 600);
const Calls kWriteUboot = {"run /tmp/busybox flash_eraseall /dev/mtd1",
                           std::string("run /usr/sbin/nandwrite_mboot -g 4096 -l 100 -m ") +
                               kImageCopy};
// The configuration partition of a plain root file system is emptied, not written.
const Calls kWriteConfig = {"sh rm -rf /var/runtime/*"};
const Calls kCustom = {std::string("sh mkdir -p /tmp/oem;unzip ") + kCustomCopy +
                       " 'oem/*' -d /tmp"};
const Calls kGc = {"sh killall -9 jffs2_gcd_mtd0", "sh killall -9 jffs2_gcd_mtd1"};
const Calls kStart = {"sh rm -rf /tmp/oem", "sh loadtools /tmp/cfginfo.txt CfgInfo",
                      "sh rm -f /tmp/cfginfo.txt"};

std::string Launch(const std::string &dir, const std::string &param)
{
    return "group chmod +x /tmp/busybox; /tmp/busybox update -local " + dir + " " + param + " -loop";
}

TEST_F(SandboxInstall, HandOverEncodesThePassAndLinksThePackage)
{
    struct Case {
        const char *name;
        uint32_t type;
        uint16_t force;
        const char *jobName;
        const char *bin;
        const char *takenName; // a file an earlier run left at the link name
        Calls expected;
        const char *linkName, *target;
    };
    const Case cases[] = {
        {"all in RAM",
         0xE3,
         0,
         "All.bin",
         "/tmp/Program.bin",
         nullptr,
         {"sh rm -rf /tmp/oem", "rate 20", Launch("/tmp/", "all  -w")},
         "/tmp//lnAll.bin",
         "/tmp//Program.bin"},
        // Forced: the updater only runs after the worker's CRC match.
        {"all forced",
         0xE3,
         1,
         "All.bin",
         "/tmp/Program.bin",
         nullptr,
         {"sh rm -rf /tmp/oem", "rate 20", Launch("/tmp/", "all  -f -w")},
         "/tmp//lnAll.bin",
         "/tmp//Program.bin"},
        {"package on a stick",
         0xE3,
         0,
         "All.bin",
         "/mnt/usb/Program.bin",
         nullptr,
         {"sh rm -rf /tmp/oem", "sh cp -f /mnt/usb/Program.bin /tmp/Program.bin", "rate 20",
          Launch("/tmp", "all  -w")},
         "/tmp/lnAll.bin",
         "/tmp/Program.bin"},
        {"odd package path is quoted",
         0xE3,
         0,
         "All.bin",
         "/mnt/a b/Program.bin",
         nullptr,
         {"sh rm -rf /tmp/oem", "sh cp -f '/mnt/a b/Program.bin' /tmp/Program.bin", "rate 20",
          Launch("/tmp", "all  -w")},
         "/tmp/lnAll.bin",
         "/tmp/Program.bin"},
        // A name left by an earlier run is replaced by the link, so the package comes back
        // after the pass.
        {"link name taken",
         0xE3,
         0,
         "All.bin",
         "/tmp/Program.bin",
         "/tmp/lnAll.bin",
         {"sh rm -rf /tmp/oem", "rate 20", Launch("/tmp/", "all  -w")},
         "/tmp//lnAll.bin",
         "/tmp//Program.bin"},
        {"boot loader pass",
         0x44,
         0,
         "Uboot.bin",
         "/tmp/Program.bin",
         nullptr,
         {"sh rm -rf /tmp/oem", "rate 20", Launch("/tmp/", "uboot  -w")},
         "/tmp//lnUboot.bin",
         "/tmp//Program.bin"},
        {"kind without a word",
         0x50,
         0,
         "Bootlog.bin",
         "/tmp/Program.bin",
         nullptr,
         {"sh rm -rf /tmp/oem", "rate 20", Launch("/tmp/", "all  -w")},
         "/tmp//lnBootlog.bin",
         "/tmp//Program.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (std::string(c.bin) != "/tmp/Program.bin") {
            WritePackage(c.bin);
        }
        if (c.takenName != nullptr) {
            std::ofstream(c.takenName) << "stale";
        }
        request.ForceFlag = c.force;
        job.pszBinFile = c.bin;
        // cp writes the package through the run's link at the fixed name, as the tool would
        rec.onCall = [&c](const std::string &call) {
            if (call.starts_with("sh cp -f ") && call.ends_with(" /tmp/Program.bin")) {
                std::ofstream("/tmp/Program.bin") << Slurp(c.bin);
            }
        };
        EXPECT_EQ(Run(c.type, c.jobName), 0);
        EXPECT_EQ(rec.calls, c.expected);
        EXPECT_EQ(link.iLinked, 1);
        EXPECT_STREQ(link.szLinkName, c.linkName);
        EXPECT_STREQ(link.szTarget, c.target);
        EXPECT_TRUE(SameFile(c.linkName, c.target));
        // The updater that runs is the package's own entry (5 + 3), byte for byte.
        EXPECT_EQ(Slurp("/tmp/busybox"), PkgBytes(12096, 900));
    }
}

TEST_F(SandboxInstall, ChildResultIsThePassResult)
{
    rec.results[Launch("/tmp/", "all  -w")] = 3;
    EXPECT_EQ(Run(0xE3), 3);
}

// The run's CRC is matched once, by the worker, before the plan: a pass never reads the whole
// package again, whatever a fresh count would say, and never removes it.
TEST_F(SandboxInstall, PassNeverRecountsTheCrc)
{
    for (uint16_t force : {0, 1}) {
        SCOPED_TRACE(force);
        Fresh();
        job.HeadCrc = 0; // the package on disk does not match it
        request.ForceFlag = force;
        EXPECT_EQ(Run(0xE3), 0);
        EXPECT_EQ(rec.calls.back(), Launch("/tmp/", force != 0 ? "all  -f -w" : "all  -w"));
        EXPECT_EQ(Slurp("/tmp/Program.bin"), PkgBytes(0, kPkgSize));
    }
}

TEST_F(SandboxInstall, DirectInstallStepsAndProgress)
{
    struct Case {
        const char *name;
        uint32_t type;
        bool withUpdater;
        Calls expected;
    };
    const Case cases[] = {
        {"all without an updater in the package", 0xE3, false,
         Concat({kStart, kCustom, kGc, kWriteKernel, {"rate 60"}, kWriteProgram, {"rate 70"},
                 kWriteActivex, {"rate 95"}})},
        {"updater kind not asked for", 0xA3, true,
         Concat({kStart, kCustom, kGc, kWriteKernel, {"rate 60"}, kWriteProgram, {"rate 70"},
                 kWriteActivex, {"rate 95"}})},
        {"oem only: customization, no collector stop, no image", 0x80, false,
         Concat({kStart, kCustom, {"rate 95"}})},
        {"boot logo only: collectors stopped, no image", 0x10, false,
         Concat({kStart, kCustom, kGc, {"rate 95"}})},
        {"boot loader leaves the customization alone", 0x04, false,
         Concat({kStart, kGc, {"rate 80"}, kWriteUboot, {"rate 95"}})},
        {"config written after the remount", 0x08, false,
         Concat({kStart, kCustom, kGc, {"rate 85"}, kWriteConfig, {"rate 95"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        table[8].FileLength = c.withUpdater ? 900 : 0;
        EXPECT_EQ(Run(c.type), 0);
        EXPECT_EQ(rec.calls, c.expected);
        EXPECT_EQ(link.iLinked, 0);
        // The archive handed to unzip is the package's entry (5 + 5), byte for byte.
        const bool custom = (c.type & IMAGE_UBOOT) == 0;
        EXPECT_EQ(archive, custom ? PkgBytes(14096, 1100) : "<absent>");
    }
}

// Every step's progress mark, also those between which no command runs.
TEST(InstallSteps, ProgressMarksInStepOrder)
{
    std::vector<uint32_t> mainSteps, slave;
    for (const PLAN_IMAGE_STEP_S &s : PlanImageSteps) {
        mainSteps.push_back(s.ulRate);
    }
    for (const PLAN_IMAGE_STEP_S &s : PlanSlaveSteps) {
        slave.push_back(s.ulRate);
    }
    EXPECT_EQ(mainSteps, (std::vector<uint32_t>{60, 65, 70, 80, 85}));
    EXPECT_EQ(slave, (std::vector<uint32_t>{90, 95, 0}));
}

TEST_F(SandboxInstall, WriterFailuresStopOnlyTheirOwnSteps)
{
    struct Case {
        const char *name;
        std::string failing;
        std::string lastCall;
        uint32_t type;
        int expected;
    };
    const Case cases[] = {
        {"kernel stops the pass", kWriteKernel[0], kWriteKernel[0], 0x03, 5},
        {"program stops the pass", kWriteProgram[0], kWriteProgram[0], 0x03, 5},
        {"boot loader stops the pass", kWriteUboot[0], kWriteUboot[0], 0x04, 5},
        {"web client goes on", kWriteActivex[0], "rate 95", 0x20, 0},
        {"config goes on", kWriteConfig[0], "rate 95", 0x08, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        rec.results[c.failing] = 5;
        EXPECT_EQ(Run(c.type, "x"), c.expected);
        ASSERT_FALSE(rec.calls.empty());
        EXPECT_EQ(rec.calls.back(), c.lastCall);
    }
}

TEST_F(SandboxInstall, ConfigRemountFollowsTheRootFileSystem)
{
    struct Case {
        const char *cmdline;
        const char *mount; // null: nothing mounted
        Calls write;
    };
    // A root file system named on the command line keeps the partition and has it erased.
    const Calls erase = {"run /tmp/busybox flash_eraseall /dev/mtd3"};
    const Case cases[] = {
        {"root=/dev/mtdblock2 rootfstype=yaffs2",
         "sh mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime", erase},
        {"rootfstype=jffs2", "sh mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime", erase},
        {"rootfstype=squashfs", "sh mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime",
         erase},
        {"console=ttyS0", nullptr, kWriteConfig},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmdline);
        Fresh();
        cmdline->Set(std::string(c.cmdline) + "\n");
        EXPECT_EQ(Run(0x08, "Config.bin"), 0);
        auto at = std::find(rec.calls.begin(), rec.calls.end(), c.write[0]);
        ASSERT_NE(at, rec.calls.end());
        EXPECT_EQ(*(at - 1), c.mount != nullptr ? c.mount : "rate 85");
        EXPECT_EQ(Calls(at, at + static_cast<long>(c.write.size())), c.write);
    }
}

// "/tmp/busybox" always becomes the run's own link to its private applet host, whatever stood
// there: the host already there, "/tmp/update" only when root owns it and nobody else may
// write it (linked by its checked inode), otherwise a copy of the running program. No shell
// command provides it.
TEST_F(SandboxInstall, AppletProviderForThePartitionWriter)
{
    struct Case {
        const char *name;
        bool host;        // the private host exists already
        int altMode;      // mode of a "/tmp/update" of root's; 0: none
        uid_t altOwner;   // its owner
        const char *uses; // "host", "update" or "copy"
    };
    const Case cases[] = {
        {"private host kept", true, 0755, 0, "host"},
        {"root's /tmp/update", false, 0755, 0, "update"},
        {"/tmp/update writable by others", false, 0757, 0, "copy"},
        {"/tmp/update of another account", false, 0755, 1000, "copy"},
        {"neither", false, 0, 0, "copy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (!c.host) {
            (void)unlink(PrivateHost().c_str());
        }
        // a runnable planted file at the fixed name is never kept
        std::ofstream("/tmp/busybox") << "#!/bin/sh\necho planted\n";
        (void)chmod("/tmp/busybox", 0755);
        if (c.altMode != 0) {
            std::ofstream("/tmp/update") << "#!/bin/sh\n";
            (void)chmod("/tmp/update", c.altMode);
            (void)chown("/tmp/update", c.altOwner, 0);
        }
        struct stat before {};
        (void)stat(c.host ? PrivateHost().c_str() : "/tmp/update", &before);
        table[10].FileLength = 0;
        EXPECT_EQ(Run(0x02, "Program.bin"), 0);
        ASSERT_GE(rec.calls.size(), 4u);
        EXPECT_EQ(rec.calls[3], kGc[0]);
        struct stat fixed {};
        struct stat host {};
        ASSERT_EQ(lstat("/tmp/busybox", &fixed), 0);
        EXPECT_TRUE(S_ISLNK(fixed.st_mode));
        ASSERT_EQ(stat("/tmp/busybox", &host), 0);
        struct stat priv {};
        ASSERT_EQ(lstat(PrivateHost().c_str(), &priv), 0);
        EXPECT_EQ(host.st_ino, priv.st_ino);
        EXPECT_EQ(priv.st_uid, 0u);
        if (std::string(c.uses) == "copy") {
            EXPECT_EQ(Slurp(PrivateHost()), Slurp("/proc/self/exe"));
        } else {
            EXPECT_EQ(priv.st_ino, before.st_ino);
        }
        (void)unlink("/tmp/update");
    }
}

TEST_F(SandboxInstall, SlaveImagesFollowTheirMainKinds)
{
    UseLayout(true);
    table[8].FileLength = 0;
    table[10].FileLength = 0;
    const Calls slaveUboot = Write("/dev/mtd9", 15096, 1200);
    const Calls slaveKernel = Write("/dev/mtd10", 16096, 1300);
    const Calls slaveProgram = Write("/dev/mtd11", 17096, 1400);
    struct Case {
        const char *name;
        std::string failing;
        Calls tail; // calls after the language step
        uint32_t type;
        int expected;
    };
    const Case cases[] = {
        {"kernel pass writes the slave kernel", "",
         Concat({kGc, kWriteKernel, {"rate 85"}, slaveKernel, {"rate 95"}}), 0x01, 0},
        {"slave kernel alone", "", Concat({{"rate 85"}, slaveKernel, {"rate 95"}}), 0x200, 0},
        {"boot loader and slave boot loader", "",
         Concat({kGc, {"rate 80"}, kWriteUboot, {"rate 95"}, slaveUboot}), 0x04, 0},
        {"all three slaves", "",
         Concat({{"rate 85"}, slaveKernel, {"rate 90"}, slaveProgram, {"rate 95"}, slaveUboot}),
         0x700, 0},
        {"failing slave kernel ends the pass", slaveKernel[0], {"rate 85", slaveKernel[0]}, 0x600,
         7},
        {"failing slave boot loader", slaveUboot[0], {"rate 95", slaveUboot[0]}, 0x100, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (!c.failing.empty()) {
            rec.results[c.failing] = 7;
        }
        EXPECT_EQ(Run(c.type, "x"), c.expected);
        ASSERT_GE(rec.calls.size(), kStart.size());
        EXPECT_EQ(Calls(rec.calls.begin(), rec.calls.begin() + 3), kStart);
        EXPECT_EQ(Calls(rec.calls.begin() + 3, rec.calls.end()), c.tail);
    }
}

TEST_F(SandboxInstall, BoardWithoutSlavePartitionsWritesNoSlaveImage)
{
    job.JobType = 0x701;
    PlanPass(0x701, "x");
    rec.NoteRate();
    EXPECT_EQ(UPDATE_LoadSlave(&job), 0);
    rec.NoteRate();
    EXPECT_EQ(rec.calls, (Calls{"rate 95"}));
}

} // namespace
