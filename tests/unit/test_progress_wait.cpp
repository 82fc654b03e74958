// The watch's pause: it ends as soon as the update has ended well, and only then.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/progress.h"

namespace {

using Clock = std::chrono::steady_clock;

double WaitSeconds(unsigned ulMs, const std::function<void()> &publish)
{
    UPDATE_ClearProgressState();
    auto t0 = Clock::now();
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        publish();
    });
    UPDATE_WaitProgressEnd(ulMs);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    worker.join();
    UPDATE_ClearProgressState();
    return seconds;
}

TEST(ProgressWait, EndsEarlyOnlyWhenTheUpdateEndedWell)
{
    struct Case {
        const char *name;
        std::function<void()> publish;
        bool early;
    };
    const Case cases[] = {
        {"check-only run passed", [] { UPDATE_SetProgressState(0, 0, 1); }, true},
        {"installed", [] { UPDATE_SetProgressState(0, 100, 0); }, true},
        {"progress short of the end", [] { UPDATE_SetProgressState(0, 99, 0); }, false},
        // the first of the two failure steps: the watch must wait for the code
        {"failure mark -1", [] { UPDATE_SetProgressState(-1, 0, 0); }, false},
        {"failure code", [] { UPDATE_SetProgressFail(-2); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.early) {
            EXPECT_LT(WaitSeconds(10000, c.publish), 5.0);
        } else {
            EXPECT_GE(WaitSeconds(300, c.publish), 0.3);
        }
    }
}

} // namespace

namespace {

// Progress never goes backwards within a run, and nothing after the failure mark undoes it.
TEST(ProgressClaim, NeverBelowTheHighestPublished)
{
    UPDATE_ClearProgressState();
    const struct {
        uint32_t rate;
        bool published;
    } steps[] = {{0, true}, {60, true}, {95, true}, {65, false}, {95, true}, {101, true},
                 {100, false}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.rate);
        EXPECT_EQ(UPDATE_ClaimRate(s.rate), s.published);
    }
    UPDATE_ClearProgressState();
    EXPECT_TRUE(UPDATE_ClaimRate(5)); // a new run starts from nothing
    UPDATE_ClearProgressState();
}

// The record of changes: collected until it is closed, nothing begins after that.
TEST(ProgressChanges, ClosedRecordRefusesEveryChange)
{
    UPDATE_ClearProgressState();
    EXPECT_EQ(UPDATE_BeginChange(UPDATE_CHANGE_DAEMONS), 0);
    EXPECT_EQ(UPDATE_BeginChange(UPDATE_CHANGE_BOOTENV), 0);
    EXPECT_EQ(UPDATE_CloseChanges(), UPDATE_CHANGE_DAEMONS | UPDATE_CHANGE_BOOTENV);
    EXPECT_EQ(UPDATE_BeginChange(UPDATE_CHANGE_FLASH), -1);
    EXPECT_EQ(UPDATE_GetChanges(), UPDATE_CHANGE_DAEMONS | UPDATE_CHANGE_BOOTENV);
    UPDATE_ClearProgressState();
    EXPECT_EQ(UPDATE_GetChanges(), 0u);
    EXPECT_EQ(UPDATE_BeginChange(UPDATE_CHANGE_FLASH), 0);
    UPDATE_ClearProgressState();
}

} // namespace
