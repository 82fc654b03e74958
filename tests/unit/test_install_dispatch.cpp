// Dispatch of a request into passes, with the install driver replaced by a recording fake.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "install/install.h"
#include "temp_log.h"

namespace {

struct Pass {
    std::string name;
    uint32_t type;
    bool operator==(const Pass &) const = default;
};

std::vector<Pass> *gPasses = nullptr;
std::map<std::string, int> *gResults = nullptr;
std::vector<std::string> *gRenames = nullptr;
bool gMakeLink = false;

int FakeInstall(INSTALL_JOB_S *job, PKG_LINK_S *link)
{
    gPasses->push_back({job->JobName, job->JobType});
    if (gMakeLink) {
        snprintf(link->szLinkName, sizeof(link->szLinkName), "/tmp/ln%s", job->JobName);
        snprintf(link->szTarget, sizeof(link->szTarget), "/tmp/Program.bin");
        link->iLinked = 1;
    }
    auto it = gResults->find(job->JobName);
    return it == gResults->end() ? 0 : it->second;
}

int FakeRename(const char *from, const char *to)
{
    gRenames->push_back(std::string(from) + " -> " + to);
    return 0;
}

int FailingRename(const char *from, const char *to)
{
    gRenames->push_back(std::string(from) + " -> " + to);
    errno = EXDEV;
    return -1;
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        savedOps = InstallOps;
        savedLayout = FlashLayout;
        InstallOps.pfnInstallPackage = FakeInstall;
        InstallOps.pfnRename = FakeRename;
        gPasses = &passes;
        gResults = &results;
        gRenames = &renames;
        gMakeLink = false;
        layout = {};
        FlashLayout = &layout;
    }
    void TearDown() override
    {
        InstallOps = savedOps;
        FlashLayout = savedLayout;
    }
    int Dispatch(uint32_t request, uint32_t support)
    {
        passes.clear();
        renames.clear();
        layout.SupportType = support;
        req = {};
        req.UpdateType = static_cast<uint16_t>(request);
        job = {};
        job.Request = &req;
        return UPDATE_LoadByType(&job);
    }

    std::vector<Pass> passes;
    std::map<std::string, int> results;
    std::vector<std::string> renames;
    INSTALL_OPS_S savedOps{};
    const FLASH_LAYOUT_S *savedLayout = nullptr;
    FLASH_LAYOUT_S layout{};
    UPDATE_REQUEST_S req{};
    INSTALL_JOB_S job{};
};

TEST_F(DispatchTest, PassesInBitOrder)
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
        EXPECT_EQ(Dispatch(c.request, c.support), 0);
        EXPECT_EQ(passes, c.expected);
        // The request itself is never changed.
        EXPECT_EQ(req.UpdateType, c.request);
    }
}

TEST_F(DispatchTest, FirstFailingPassEndsTheDispatch)
{
    struct Case {
        uint32_t request;
        const char *failing;
        int code;
        std::vector<Pass> expected;
        const char *message;
    };
    const Case cases[] = {
        {0x0A7, "All.bin", -4, {{"All.bin", 0x0A3}}, "update All.bin failed! ulRet=-4"},
        {0x01E,
         "Uboot.bin",
         3,
         {{"Program.bin", 0x002}, {"Uboot.bin", 0x004}},
         "update Uboot.bin failed! ulRet=3"},
    };
    for (const Case &c : cases) {
        results = {{c.failing, c.code}};
        testing::internal::CaptureStdout();
        EXPECT_EQ(Dispatch(c.request, 0x0FF), c.code);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(passes, c.expected);
        EXPECT_EQ(out, c.message);
    }
}

TEST_F(DispatchTest, PackageLinkMovedBackAfterEveryPass)
{
    gMakeLink = true;
    results = {{"Uboot.bin", 9}};
    EXPECT_EQ(Dispatch(0x0E7, 0x0FF), 9);
    EXPECT_EQ(renames, (std::vector<std::string>{"/tmp/lnAll.bin -> /tmp/Program.bin",
                                                 "/tmp/lnUboot.bin -> /tmp/Program.bin"}));
    gMakeLink = false;
    EXPECT_EQ(Dispatch(0x0E3, 0x0FF), 0);
    EXPECT_TRUE(renames.empty());
}

TEST_F(DispatchTest, FailedMoveBackIsOnlyLoggedAndThePassStands)
{
    InstallOps.pfnRename = FailingRename;
    gMakeLink = true;
    TempLog log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Dispatch(0x0E3, 0x0FF), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The record carries no line end of its own; the log file ends its line all the same.
    const std::string expected = std::string("[update_comm.cpp ");
    const std::string text = log.Text();
    const std::string message = std::string("]failed to rename /tmp/lnAll.bin to /tmp/Program.bin, "
                                            "error: ") +
                                strerror(EXDEV) + "\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    ASSERT_GE(text.size(), message.size());
    EXPECT_EQ(text.substr(text.size() - message.size()), message) << text;
}

} // namespace

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(PackageLinkMoveBack, NoSecondNameIsLeftBehind)
{
    char dir[] = "/tmp/linkXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pkg = std::string(dir) + "/Program.bin";
    const std::string ln = std::string(dir) + "/lnAll.bin";
    auto moveBack = UPDATE_DefaultInstallOps().pfnRename;
    struct stat st = {};
    for (bool childKeptPackage : {false, true}) {
        SCOPED_TRACE(childKeptPackage);
        FILE *f = fopen(pkg.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("package", f);
        fclose(f);
        ASSERT_EQ(link(pkg.c_str(), ln.c_str()), 0);
        if (!childKeptPackage) {
            unlink(pkg.c_str()); // a successful child removes the package name
        }
        EXPECT_EQ(moveBack(ln.c_str(), pkg.c_str()), 0);
        EXPECT_EQ(stat(pkg.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(lstat(ln.c_str(), &st), 0);
        unlink(pkg.c_str());
    }
    EXPECT_EQ(moveBack(ln.c_str(), pkg.c_str()), -1);
    rmdir(dir);
}

} // namespace
