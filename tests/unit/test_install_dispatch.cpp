// Dispatch of a request into passes: the pass split and each pass's kinds from the planner,
// and the dispatcher carrying out a proven plan with the real install driver, its commands
// recorded through the command seam (inside the device sandbox only: the driver works in
// "/tmp").
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cmd_recorder.h"
#include "flash/flash.h"
#include "install/install.h"
#include "install/plan.h"
#include "sandbox_only.h"
#include "temp_log.h"
#include "trust_record.h"

namespace {

struct Pass {
    std::string name;
    uint32_t type;
    bool operator==(const Pass &) const = default;
};

std::vector<Pass> Passes(uint32_t request, uint32_t support)
{
    uint32_t types[PLAN_MAX_PASSES] = {};
    const char *names[PLAN_MAX_PASSES] = {};
    const uint32_t n = UPDATE_PlanPasses(request, support, types, names);
    std::vector<Pass> out;
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back({names[i], UPDATE_PassKinds(types[i], request, support)});
    }
    return out;
}

TEST(DispatchPlan, PassesInBitOrder)
{
    struct Case {
        uint32_t request, support;
        std::vector<Pass> expected;
    };
    const Case cases[] = {
        {0x0E3, 0x0FF, {{"All.bin", 0x0E3}}},
        {0x0A3, 0x0FF, {{"All.bin", 0x0A3}}},
        {0x000, 0x0FF, {}},
        {0x0A7, 0x0FF, {{"All.bin", 0x0A3}, {"Uboot.bin", 0x004}}},
        {0x0E7, 0x0FF, {{"All.bin", 0x0E3}, {"Uboot.bin", 0x044}}},
        {0x002, 0x0FF, {{"Program.bin", 0x002}}},
        {0x042, 0x0FF, {{"Program.bin", 0x042}}},
        // The board lacks the web client and OEM kinds: "all" is narrowed to what it has.
        {0x003, 0x01F, {{"All.bin", 0x003}}},
        {0x301,
         0x7FF,
         {{"uImage.bin", 0x001}, {"SlaveUboot.bin", 0x100}, {"SlaveKernel.bin", 0x200}}},
        {0x0DA,
         0x0FF,
         {{"Program.bin", 0x042},
          {"Config.bin", 0x048},
          {"Bootlog.bin", 0x050},
          {"Oem.bin", 0x0C0}}},
        // The TV configuration gets a pass of its own, after the others.
        {0x8A3, 0x8FF, {{"All.bin", 0x0A3}, {"TvConfig.bin", 0x800}}},
        {0xC00, 0xFFF, {{"SlaveProgram.bin", 0x400}, {"TvConfig.bin", 0x800}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.request << " on " << c.support);
        EXPECT_EQ(Passes(c.request, c.support), c.expected);
    }
}

// A board whose package carries the updater (hand-over passes) or nothing at all (direct
// passes that write no image), with the package in RAM.
class SandboxDispatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SANDBOX_ONLY();
        savedLayout = FlashLayout;
        layout = {};
        layout.FlashType = FLASH_TYPE_NAND;
        layout.Slot[MTD_BOOTLOAD] = {0, "/dev/mtd1"};
        layout.Slot[MTD_CONFIG] = {2, "/dev/mtd3"};
        layout.Slot[MTD_KERNEL] = {3, "/dev/mtd4"};
        layout.Slot[MTD_PROGRAM] = {4, "/dev/mtd5"};
        layout.Slot[MTD_ACTIVEX] = {5, "/dev/mtd6"};
        FlashLayout = &layout;
        for (FILE_STRUCT_S &e : table) {
            e = {};
        }
        std::ofstream("/tmp/Program.bin") << std::string(8192, 'p');
        std::ofstream("/tmp/busybox") << "#!/bin/sh\n";
        (void)chmod("/tmp/busybox", 0755);
    }
    void TearDown() override
    {
        for (const char *p : {"/tmp/Program.bin", "/tmp/busybox", "/tmp/lnAll.bin",
                              "/tmp/lnUboot.bin"}) {
            (void)unlink(p);
        }
        FlashLayout = savedLayout;
    }
    void WithUpdater()
    {
        table[8] = {};
        (void)snprintf(table[8].FileName, sizeof(table[8].FileName), "update");
        table[8].FileOffset = 4096;
        table[8].FileLength = 100;
    }
    int Dispatch(uint32_t request, uint32_t support)
    {
        layout.SupportType = support;
        req = {};
        req.UpdateType = static_cast<uint16_t>(request);
        job = {};
        job.Request = &req;
        job.pszBinFile = "/tmp/Program.bin";
        job.pstFileStruct = table;
        job.ulFileCount = 14;
        // The worker proves the run's plan on the device's facts before the dispatch.
        PLAN_FACTS_S facts{};
        EXPECT_EQ(UPDATE_ReadPlanFacts(&layout, job.pszBinFile, &facts), 0);
        const PLAN_INPUT_S in{req.UpdateType, &layout, table, job.ulFileCount, &facts,
                              job.pszBinFile};
        char reason[PLAN_REASON_LEN] = {};
        EXPECT_EQ(UPDATE_BuildInstallPlan(&in, plan.get(), reason, sizeof(reason)), 0) << reason;
        job.pstPlan = plan.get();
        trust = TrustOf(job.pszBinFile, table, job.ulFileCount);
        job.pstTrust = trust.get();
        int iRet = UPDATE_LoadByType(&job);
        // The request itself is never changed.
        EXPECT_EQ(req.UpdateType, request);
        return iRet;
    }
    // Every pass starts by clearing the customization directory.
    std::vector<size_t> PassStarts() const
    {
        std::vector<size_t> at;
        for (size_t i = 0; i < rec.calls.size(); ++i) {
            if (rec.calls[i] == "sh rm -rf /tmp/oem") {
                at.push_back(i);
            }
        }
        return at;
    }

    CmdRecorder rec;
    const FLASH_LAYOUT_S *savedLayout = nullptr;
    FLASH_LAYOUT_S layout{};
    FILE_STRUCT_S table[14]{};
    UPDATE_REQUEST_S req{};
    INSTALL_JOB_S job{};
    std::unique_ptr<INSTALL_PLAN_S> plan = std::make_unique<INSTALL_PLAN_S>();
    UniquePkgTrust trust;
};

TEST_F(SandboxDispatch, FirstFailingPassEndsTheDispatch)
{
    struct Case {
        uint32_t request;
        int failingPass; // 1-based
        int code;
        size_t passes;
        const char *message;
    };
    const Case cases[] = {
        {0x0A7, 1, -4, 1, "update All.bin failed! ulRet=-4"},
        {0x01E, 2, 3, 2, "update Uboot.bin failed! ulRet=3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        rec.Reset();
        testing::internal::CaptureStdout();
        rec.nthResults[{"sh rm -rf /tmp/oem", c.failingPass}] = c.code;
        EXPECT_EQ(Dispatch(c.request, 0x0FF), c.code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(PassStarts().size(), c.passes);
        EXPECT_EQ(rec.calls.back(), "sh rm -rf /tmp/oem");
        ASSERT_GE(out.size(), strlen(c.message)) << out;
        EXPECT_EQ(out.substr(out.size() - strlen(c.message)), c.message) << out;
    }
}

TEST_F(SandboxDispatch, PackageLinkMovedBackAfterEveryPass)
{
    WithUpdater();
    // Each pass hands over to the updater on its own link; the second one fails.
    std::vector<bool> linkDuringLaunch;
    const std::string uboot = "group chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/ uboot  "
                              "-w -loop";
    testing::internal::CaptureStdout();
    rec.Reset();
    rec.onCall = [&](const std::string &call) {
        if (call.find("-local /tmp/") != std::string::npos) {
            linkDuringLaunch.push_back(access("/tmp/lnAll.bin", F_OK) == 0 ||
                                       access("/tmp/lnUboot.bin", F_OK) == 0);
        }
    };
    rec.results[uboot] = 9;
    EXPECT_EQ(Dispatch(0x0E7, 0x0FF), 9);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(linkDuringLaunch, (std::vector<bool>{true, true}));
    EXPECT_EQ(PassStarts().size(), 2u);
    // Both links went back over the package: one name, no second copy in RAM.
    struct stat st = {};
    EXPECT_EQ(stat("/tmp/Program.bin", &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_NE(access("/tmp/lnAll.bin", F_OK), 0);
    EXPECT_NE(access("/tmp/lnUboot.bin", F_OK), 0);
}

TEST_F(SandboxDispatch, FailedMoveBackIsOnlyLoggedAndThePassStands)
{
    WithUpdater();
    rec.Reset();
    // The child took the link name away: it cannot be moved back.
    rec.onCall = [](const std::string &call) {
        if (call.find("-local /tmp/") != std::string::npos) {
            (void)unlink("/tmp//lnAll.bin");
        }
    };
    TempLog log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Dispatch(0x0E3, 0x0FF), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("failed to rename"), std::string::npos) << out;
    // The record carries no line end of its own; the log file ends its line all the same.
    const std::string expected = std::string("[update_comm.cpp ");
    const std::string text = log.Text();
    const std::string message = std::string("]failed to rename /tmp//lnAll.bin to /tmp//Program.bin, "
                                            "error: ") +
                                strerror(ENOENT) + "\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    ASSERT_GE(text.size(), message.size());
    EXPECT_EQ(text.substr(text.size() - message.size()), message) << text;
}

TEST(PackageLinkMoveBack, NoSecondNameIsLeftBehind)
{
    char dir[] = "/tmp/linkXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pkg = std::string(dir) + "/Program.bin";
    const std::string ln = std::string(dir) + "/lnAll.bin";
    struct stat st = {};
    for (bool childKeptPackage : {false, true}) {
        SCOPED_TRACE(childKeptPackage);
        FILE *f = fopen(pkg.c_str(), "w");
        ASSERT_NE(f, nullptr);
        (void)fputs("package", f);
        (void)fclose(f);
        ASSERT_EQ(link(pkg.c_str(), ln.c_str()), 0);
        if (!childKeptPackage) {
            unlink(pkg.c_str()); // a successful child removes the package name
        }
        EXPECT_EQ(UPDATE_MoveLinkBack(ln.c_str(), pkg.c_str()), 0);
        EXPECT_EQ(stat(pkg.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(lstat(ln.c_str(), &st), 0);
        unlink(pkg.c_str());
    }
    EXPECT_EQ(UPDATE_MoveLinkBack(ln.c_str(), pkg.c_str()), -1);
    rmdir(dir);
}

} // namespace
