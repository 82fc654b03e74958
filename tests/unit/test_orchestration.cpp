// The watch through a clock the test controls, and the result summary.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "cmd_recorder.h"
#include "flash/flash.h"
#include "orchestration/orchestration.h"
#include "runtime/progress.h"
#include "runtime/outcome.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/text.h"
#include "temp_log.h"

namespace {

// Each pause of the watch is one step of a script: before poll n + 1 runs, the script may
// publish into the progress state like the worker would.
int gSleeps = 0;
std::function<void(int)> gScript;

void ScriptedSleep(unsigned seconds)
{
    EXPECT_EQ(seconds, 1u);
    ++gSleeps;
    if (gScript) {
        gScript(gSleeps);
    }
}

class WatchTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        UPDATE_ClearProgressState();
        gSleeps = 0;
        gScript = nullptr;
    }
    void TearDown() override { UPDATE_ClearProgressState(); }
    int Watch()
    {
        testing::internal::CaptureStdout();
        int r = UPDATE_WatchWith(ScriptedSleep);
        output = testing::internal::GetCapturedStdout();
        return r;
    }
    std::string output;
};

// A package's updater runs as a child and publishes its own progress into a file; this
// process publishes nothing meanwhile. Each publication of the child is a rise; a child that
// stops publishing is a stall, and its process group is ended.
TEST_F(WatchTest, ChildUpdaterIsWatchedThroughItsPublications)
{
    struct Case {
        const char *name;
        const char *cmd;     // the child's shell command
        int lastPublication; // the child publishes at every 100th pause up to this one
        int polls;           // pauses until the watch gives up
        bool needsKill;      // the child ignores SIGTERM
    };
    const Case cases[] = {
        // poll 1 sees the new child; the last publication is seen by poll 1001
        {"publishes, then hangs", "sleep 30", 1000, 1001 + 601, false},
        {"never publishes", "sleep 30", 0, 1 + 601, false},
        // says it is ready once its trap is set: a SIGTERM before that would end it at once
        {"ignores SIGTERM", "trap '' TERM; : > \"$READY\"; sleep 30", 0, 1 + 601, true},
    };
    const std::string file = testing::TempDir() + "watch_child_rate";
    const std::string ready = testing::TempDir() + "watch_child_ready";
    ASSERT_EQ(setenv("READY", ready.c_str(), 1), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        (void)unlink(ready.c_str());
        UPDATE_ClearProgressState();
        UPDATE_SetProgressState(0, 20, 0);
        gSleeps = 0;
        int last = c.lastPublication;
        gScript = [last, &file](int n) {
            if (n % 100 == 0 && n <= last) {
                std::string text = std::to_string(60 + n / 100);
                ASSERT_EQ(FUNC_ReplaceFile(file.c_str(), text.data(), text.size(), 0644), 0);
            }
        };
        static std::string sFile;
        sFile = file;
        int childResult = 0;
        std::thread launcher([&childResult, &c] {
            childResult = FUNC_RunShellGroup(
                c.cmd, [](pid_t pgid) { UPDATE_SetChildUpdater(pgid, sFile.c_str()); });
        });
        // The child must be known to the watch before the first poll.
        for (int i = 0; i < 500 && UPDATE_GetChildUpdater() == 0; ++i) {
            usleep(2000);
        }
        // ...and one that ignores SIGTERM must have said so, however slow the machine.
        for (int i = 0; c.needsKill && i < 5000 && access(ready.c_str(), F_OK) != 0; ++i) {
            usleep(2000);
        }
        ASSERT_TRUE(!c.needsKill || access(ready.c_str(), F_OK) == 0) << "child never ready";
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Watch(), -5);
        launcher.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(gSleeps, c.polls);
        EXPECT_EQ(childResult, -1); // ended by a signal
        EXPECT_EQ(output, "Begin to start watch!\npackage updater made no progress, ending it\n");
        if (c.needsKill) {
            EXPECT_GE(secs, UPDATE_CHILD_TERM_WAIT_MS / 1000.0 - 0.5);
        } else {
            EXPECT_LT(secs, 3.0);
        }
        EXPECT_EQ(UPDATE_GetProgressState().err, 0); // the report is the caller's
    }
    (void)unlink(file.c_str());
    (void)unlink(ready.c_str());
    (void)unsetenv("READY");
}

TEST_F(WatchTest, StallEndsAfter601PollsWithoutARise)
{
    struct Case {
        const char *name;
        int initial; // rate published before the first poll
        std::function<void(int)> script;
        int polls; // polls (each followed by a pause) until the watch gives up
    };
    const Case cases[] = {
        {"progress never leaves 0", 0, nullptr, 601},
        // 10 then 20 are seen by polls 1 and 2; 601 polls after the one that saw 20.
        {"10, 20, then nothing", 10,
         [](int n) {
             if (n == 1) {
                 UPDATE_SetProgressState(0, 20, 0);
             }
         },
         2 + 601},
        // A value that falls back, or stays, is no rise.
        {"falls back after a rise", 10,
         [](int n) {
             if (n == 1) {
                 UPDATE_SetProgressState(0, 50, 0);
             } else if (n == 300) {
                 UPDATE_SetProgressState(0, 40, 0);
             }
         },
         2 + 601},
        {"a rise at poll 600 starts the count again", 0,
         [](int n) {
             if (n == 600) {
                 UPDATE_SetProgressState(0, 1, 0);
             }
         },
         601 + 601},
        // A download that still receives is no stall, though its percentage stays: bytes
        // until poll 1000, then 601 polls without.
        {"bytes without a rise of the rate", 30,
         [](int n) {
             if (n <= 999) {
                 UPDATE_AddBytesReceived(5000);
             }
         },
         1000 + 601},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UPDATE_ClearProgressState();
        UPDATE_SetProgressState(0, c.initial, 0);
        gSleeps = 0;
        gScript = c.script;
        EXPECT_EQ(Watch(), -5);
        EXPECT_EQ(gSleeps, c.polls);
        EXPECT_EQ(output, "Begin to start watch!\n");
    }
}

TEST_F(WatchTest, EndsOnErrorDoneOrCompletion)
{
    struct Case {
        const char *name;
        UPDATE_PROGRESS_S state; // published before poll 4
        int expected;
        const char *output;
    };
    const Case cases[] = {
        {"error", {-3, 40, 0}, -3, "Begin to start watch!\nerr:-3!\n"},
        // The error is looked at before the rate.
        {"error with rate 100", {-4, 100, 0}, -4, "Begin to start watch!\nerr:-4!\n"},
        {"check-only done", {0, 0, 1}, 0, "Begin to start watch!\n"},
        {"rate 100", {0, 100, 0}, 0, "Begin to start watch!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UPDATE_ClearProgressState();
        gSleeps = 0;
        UPDATE_PROGRESS_S state = c.state;
        gScript = [state](int n) {
            if (n == 3) {
                UPDATE_SetProgressState(0, state.rate, state.done);
                if (state.err != 0) {
                    UPDATE_SetProgressState(state.err, 0, 0);
                }
            }
        };
        EXPECT_EQ(Watch(), c.expected);
        EXPECT_EQ(gSleeps, 3);
        EXPECT_EQ(output, c.output);
    }
}

class ResultTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved = FlashLayout;
        layout = {};
        FlashLayout = &layout;
    }
    void TearDown() override { FlashLayout = saved; }
    std::string Show(uint32_t type, uint32_t support)
    {
        layout.SupportType = support;
        UPDATE_REQUEST_S req = {};
        req.UpdateType = static_cast<uint16_t>(type);
        testing::internal::CaptureStdout();
        UPDATE_ShowResult(&req);
        return testing::internal::GetCapturedStdout();
    }
    const FLASH_LAYOUT_S *saved = nullptr;
    FLASH_LAYOUT_S layout{};
};

TEST_F(ResultTest, SummaryNamesWhatWasUpdated)
{
    struct Case {
        uint32_t type, support;
        const char *expected;
    };
    const Case cases[] = {
        {0x0E3, 0x0FF, ""}, // a first run hands over: its child reports
        {0x040, 0x0FF, ""},
        {0x0A3, 0x0FF, "update all success!"},
        {0x003, 0x01F, "update all success!"},
        {0x0A7, 0x0FF, "update all success!"},
        {0x00A, 0x0FF, "update program success!\nupdate config success!\n"},
        {0x800, 0x8FF, ""},
        {0x715, 0x7FF,
         "update uImage success!\nupdate uboot success!\nupdate bootlogo success!\n"
         "update slave_uboot success!\nupdate slave_kernel success!\n"
         "update slave_program success!\n"},
        {0x0B0, 0x0FF, "update bootlogo success!\nupdate activex success!\nupdate oem success!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type << " on " << c.support);
        EXPECT_EQ(Show(c.type, c.support), c.expected);
    }
}

// A boot area written without its read-back is said in the summary, whatever else it shows.
TEST_F(ResultTest, SummarySaysABootAreaWasNotVerified)
{
    // the boot loader through a writer that lays it out in its own form: no read-back
    FLASH_WRITE_PLAN_S plan{};
    plan.ulKind = FLASH_WRITE_NAND;
    plan.pszMtdDev = "/dev/mtd1";
    FUNC_CopyText(plan.szErase, "erase");
    FUNC_CopyText(plan.szWrite, "write");
    plan.iBootArea = 1;
    CmdRecorder rec;
    testing::internal::CaptureStdout();
    ASSERT_EQ(UPDATE_RunFlashWrite(&plan), 0);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(Show(0x004, 0x0FF), "update uboot success!\nboot area not verified\n");
    EXPECT_EQ(Show(0x044, 0x0FF), "boot area not verified\n");
    UPDATE_ClearProgressState();
    EXPECT_EQ(Show(0x004, 0x0FF), "update uboot success!\n");
}

TEST_F(ResultTest, SummaryRecordsNameTheResultsModule)
{
    TempLog log;
    (void)Show(0x0A3, 0x0FF);
    (void)Show(0x002, 0x0FF);
    const std::string text = log.Text();
    EXPECT_NE(text.find("[update_comm.cpp "), std::string::npos) << text;
    EXPECT_EQ(text.find("[update.cpp "), std::string::npos) << text;
    EXPECT_NE(text.find("]update all success!"), std::string::npos) << text;
    EXPECT_NE(text.find("]update program success!\n"), std::string::npos) << text;
}

} // namespace

#include "runtime/relocate.h"

namespace {

TEST(LaunchCommand, WrapsTheWordsInTheRelaunchLine)
{
    struct Case {
        const char *dir;
        const char *param;
        const char *expected; // null: refused
    };
    const std::string longDir = "/" + std::string(480, 'd') + "/";
    const Case cases[] = {
        {"/tmp/", "program -w ",
         "chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/ program -w  -loop"},
        {"/tmp", "all  -w", "chmod +x /tmp/busybox; /tmp/busybox update -local /tmp all  -w -loop"},
        {"/mnt/my usb/", "-newopt ",
         "chmod +x /tmp/busybox; /tmp/busybox update -local '/mnt/my usb/' -newopt  -loop"},
        {"/mnt/x;reboot/", "",
         "chmod +x /tmp/busybox; /tmp/busybox update -local '/mnt/x;reboot/'  -loop"},
        // A line that does not fit is never run cut (it could lose "-loop").
        {longDir.c_str(), "all  -w", nullptr},
    };
    for (const Case &c : cases) {
        char cmd[512];
        testing::internal::CaptureStdout();
        int r = UPDATE_BuildLaunchCmd(c.dir, c.param, cmd, sizeof(cmd));
        (void)testing::internal::GetCapturedStdout();
        if (c.expected == nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_STREQ(cmd, "");
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(cmd, c.expected);
        }
    }
}

} // namespace

#include <atomic>
#include <unistd.h>

namespace {

std::atomic<int> gRelease{0};
UPDATE_RUN_S *gSeen = nullptr;

void *BlockedWorker(void *arg)
{
    gSeen = static_cast<UPDATE_RUN_S *>(arg);
    while (gRelease.load() == 0) {
        usleep(1000);
    }
    return nullptr;
}

TEST(WorkerThread, EndMarkIsAwaitedWithABound)
{
    UPDATE_RUN_S run;
    EXPECT_EQ(UPDATE_InitLock(), 0);
    gRelease = 0;
    ASSERT_EQ(UPDATE_StartWorker(BlockedWorker, &run), 0);
    // still in its closing steps: the wait gives up after its bound
    EXPECT_EQ(UPDATE_WaitWorkerEnd(&run, 50), -1);
    gRelease = 1;
    EXPECT_EQ(UPDATE_WaitWorkerEnd(&run, 5000), 0);
    EXPECT_EQ(gSeen, &run);
}

constexpr const char LOG_MODULE[] = "update.cpp";

// One call records a failure: its message said once (console and log), the first cause kept
// against later echoes, the last code; a run that does not own the lock publishes nothing.
TEST(RunFail, RecordsMessageFirstCauseAndCode)
{
    UPDATE_ClearProgressState();
    UPDATE_RUN_S run;
    testing::internal::CaptureStdout();
    EXPECT_EQ(RUN_FAIL(&run, -3, UPDATE_REASON_BOARD, "check update valid failed. %d", 7), -3);
    EXPECT_EQ(RUN_Fail(&run, -1, UPDATE_REASON_INSTALL), -1); // an echo: the cause stays
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "check update valid failed. 7");
    EXPECT_STREQ(run.stOutcome.szMessage, "check update valid failed. 7");
    EXPECT_STREQ(UPDATE_OutcomeReason(&run.stOutcome, -1), UPDATE_REASON_BOARD);
    EXPECT_EQ(run.stOutcome.lCode.load(), -1);
    // not published: another run's progress is not this one's to overwrite
    EXPECT_EQ(UPDATE_GetProgressState().err, 0);
    // with no cause at all, the reason names the kind of end
    UPDATE_RUN_S quiet;
    EXPECT_EQ(RUN_Fail(&quiet, -5, nullptr), -5);
    EXPECT_STREQ(UPDATE_OutcomeReason(&quiet.stOutcome, -5), UPDATE_REASON_STALLED);
    EXPECT_STREQ(UPDATE_OutcomeReason(&quiet.stOutcome, -1), UPDATE_REASON_FAILED);
}

} // namespace
