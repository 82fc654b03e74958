// The instance guard's count and the scratch-file clean-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "runtime/fs.h"
#include "runtime/guard.h"
#include "sandbox_only.h"

TEST(CountPidLine, OneMorePerSpace)
{
    struct Case {
        const char *line;
        int count;
    } cases[] = {
        {"812 907\n", 2}, {"812\n", 1}, {"812", 1}, {"1 2 3 4\n", 4}, {"\n", 0}, {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FUNC_CountPidLine(c.line), c.count) << c.line;
    }
}

TEST(CountPid, MissingName)
{
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
}

// These use the device's fixed paths ("/tmp/psResult", "/tmp/Program.bin", the pidof tool).
TEST(SandboxCountPid, CountsRunningProcessesOfAName)
{
    SANDBOX_ONLY();
    EXPECT_EQ(FUNC_CountPid("no_such_process_name"), -1);
    EXPECT_GE(FUNC_CountPid(program_invocation_short_name), 1);
    EXPECT_FALSE(FUNC_FileExists(UPDATE_PS_RESULT_PATH));
}

TEST(SandboxTmpFiles, RemovesTheScratchFiles)
{
    SANDBOX_ONLY();
    const char *files[] = {"/tmp/Program.bin", "/tmp/psResult", "/tmp/update_rate.log"};
    for (const char *f : files) {
        std::ofstream(f) << "x";
    }
    EXPECT_EQ(UPDATE_RemoveTmpFiles(), 0);
    EXPECT_FALSE(FUNC_FileExists("/tmp/Program.bin"));
    EXPECT_FALSE(FUNC_FileExists("/tmp/psResult"));
    EXPECT_TRUE(FUNC_FileExists("/tmp/update_rate.log"));
    std::ofstream("/tmp/Program.bin") << "x";
    EXPECT_EQ(UPDATE_RemoveAllTmpFiles(), 0);
    for (const char *f : files) {
        EXPECT_FALSE(FUNC_FileExists(f)) << f;
    }
}
