// The worker on its own detached thread and the watch on this one, sharing the progress state
// and the request record as the update command does (the ThreadSanitizer build runs these).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "orchestration/orchestration.h"

namespace {

struct Step {
    int32_t err;
    int32_t rate;
    int32_t done;
};

struct Script {
    std::vector<Step> steps;
    std::atomic<int> typesSeen{-1};
};

Script *gScript = nullptr;

void PauseMs(long ms)
{
    struct timespec ts = {0, ms * 1000000L};
    (void)nanosleep(&ts, nullptr);
}

// Reads the request like the real worker does, then publishes its steps with pauses between
// them, so the watch polls while the worker writes.
void *ScriptedWorker(void *pvRun)
{
    const auto *pstRun = static_cast<const UPDATE_RUN_S *>(pvRun);
    gScript->typesSeen.store(static_cast<int>(pstRun->request->UpdateType));
    for (const Step &s : gScript->steps) {
        PauseMs(2);
        UPDATE_SetProgressState(s.err, s.rate, s.done);
    }
    return nullptr;
}

void ShortPause(unsigned)
{
    PauseMs(1);
}

TEST(WorkerThread, WatchEndsOnWhatTheWorkerPublishes)
{
    struct Case {
        const char *name;
        std::vector<Step> steps;
        int expected;
    } cases[] = {
        {"completion", {{0, 20, 0}, {0, 60, 0}, {0, 95, 0}, {0, 99, 0}, {0, 100, 0}}, 0},
        {"check-only done", {{0, 10, 0}, {0, 50, 1}}, 0},
        {"CRC mismatch", {{0, 20, 0}, {-4, 0, 0}}, -4},
    };
    for (const auto &c : cases) {
        UPDATE_ClearProgressState();
        Script script;
        script.steps = c.steps;
        gScript = &script;
        UPDATE_RUN_S run;
        run.request.reset(static_cast<UPDATE_REQUEST_S *>(calloc(1, sizeof(UPDATE_REQUEST_S))));
        run.request->UpdateType = 0x0A3;
        ASSERT_EQ(UPDATE_InitLock(), 0);
        ASSERT_EQ(UPDATE_StartWorker(ScriptedWorker, &run), 0) << c.name;
        testing::internal::CaptureStdout();
        int watched = UPDATE_WatchWith(ShortPause);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(watched, c.expected) << c.name;
        // the request may only be released once the worker's closing steps are over
        EXPECT_EQ(UPDATE_WaitWorkerEnd(&run, 5000), 0) << c.name;
        EXPECT_EQ(script.typesSeen.load(), 0x0A3) << c.name;
        gScript = nullptr;
    }
    UPDATE_ClearProgressState();
}

} // namespace
