// The instance guard's count, the update lock and the scratch-file clean-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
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

namespace {

// What UPDATE_TakeRunLockAt answers in a forked child, which first runs prepare().
template <typename F> int InChild(F prepare, const std::string &path, const char *env)
{
    pid_t pid = fork();
    if (pid == 0) {
        prepare();
        _exit(UPDATE_TakeRunLockAt(path.c_str(), env) + 10);
    }
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -100;
}

} // namespace

// The lock of one update run: taken once, known again after the process replaced its image,
// shared by the children the run starts, refused to everybody else.
TEST(RunLock, OneRunWithItsChildren)
{
    const std::string path = testing::TempDir() + "update_run_lock." + std::to_string(getpid());
    const char *env = "UPDATE_TEST_RUN_LOCK";
    (void)unlink(path.c_str());
    unsetenv(env);

    ASSERT_EQ(UPDATE_TakeRunLockAt(path.c_str(), env), UPDATE_LOCK_TAKEN);
    EXPECT_TRUE(UPDATE_OwnsRunLock());
    EXPECT_EQ(UPDATE_TakeRunLockAt(path.c_str(), env), UPDATE_LOCK_RESUMED);

    const std::string word = getenv(env);
    struct Case {
        const char *name;
        std::function<void()> prepare;
        int expected;
    };
    const Case cases[] = {
        {"a child of the run", [] {}, UPDATE_LOCK_INHERITED},
        {"another run", [env] { unsetenv(env); }, UPDATE_LOCK_BUSY},
        // a forged word naming a descriptor that is not the lock file gains nothing
        {"a word naming another file",
         [env] {
             int fd = open("/dev/null", O_RDONLY);
             setenv(env, (std::to_string(fd) + ":1").c_str(), 1);
         },
         UPDATE_LOCK_BUSY},
        {"a child that closed the descriptor", [&word] { (void)close(std::stoi(word)); },
         UPDATE_LOCK_BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InChild(c.prepare, path, env), c.expected);
    }
    // Not close-on-exec: the descriptor lives on in the RAM copy and in every child.
    EXPECT_EQ(fcntl(std::stoi(word), F_GETFD) & FD_CLOEXEC, 0);
    (void)close(std::stoi(word));
    unsetenv(env);
    (void)unlink(path.c_str());
}
