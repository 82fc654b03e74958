// The shared progress state and its lock.
#include "runtime/progress.h"

#include <atomic>
#include <ctime>

UPDATE_PROGRESS_S UpdateProgress = {};
pthread_mutex_t UpdateProgressLock = PTHREAD_MUTEX_INITIALIZER;

namespace {
// What the worker's steps have begun and the highest progress published, guarded by
// UpdateProgressLock like the progress itself. They are process-wide rather than in the run
// record because the steps that begin changes and publish progress (flash, boot environment,
// install, transfer) sit below the module that owns the record, and the main thread's end
// decision closes the changes while a stalled worker may still try to begin one.
struct RUN_MARKS_S {
    uint32_t ulChanges;
    uint32_t ulPublishedRate;
    bool bClosed;
};
RUN_MARKS_S RunMarks = {};

// Signalled on every change of the state, under the lock; only the watch waits on it.
pthread_cond_t UpdateProgressChanged = PTHREAD_COND_INITIALIZER;

bool EndedWell(const UPDATE_PROGRESS_S &stState)
{
    return stState.err == 0 && (stState.done == 1 || stState.rate > 99);
}
} // namespace

void UPDATE_SetProgressState(int32_t lErr, int32_t lRate, int32_t lDone)
{
    ProgressGuard guard;
    (void)pthread_cond_broadcast(&UpdateProgressChanged);
    if (lErr != 0) {
        UpdateProgress.err = lErr;
        return;
    }
    UpdateProgress.rate = lRate;
    UpdateProgress.done = lDone;
}

void UPDATE_SetProgressFail(int32_t lCode)
{
    ProgressGuard guard;
    (void)pthread_cond_broadcast(&UpdateProgressChanged);
    UpdateProgress.err = lCode != 0 ? lCode : -1;
    if (lCode == 0) {
        UpdateProgress.rate = 0;
        UpdateProgress.done = 0;
    }
}

UPDATE_PROGRESS_S UPDATE_GetProgressState()
{
    ProgressGuard guard;
    return UpdateProgress;
}

void UPDATE_WaitProgressEnd(unsigned ulMs)
{
    // The monotonic clock: a date set meanwhile must not stretch or cut the wait.
    struct timespec stDeadline {};
    (void)clock_gettime(CLOCK_MONOTONIC, &stDeadline);
    stDeadline.tv_sec += static_cast<time_t>(ulMs / 1000);
    stDeadline.tv_nsec += static_cast<long>(ulMs % 1000) * 1000000L;
    if (stDeadline.tv_nsec >= 1000000000L) {
        ++stDeadline.tv_sec;
        stDeadline.tv_nsec -= 1000000000L;
    }
    ProgressGuard guard;
    while (!EndedWell(UpdateProgress)) {
        if (pthread_cond_clockwait(&UpdateProgressChanged, &UpdateProgressLock, CLOCK_MONOTONIC,
                                   &stDeadline) != 0) {
            return; // the time is up (or the wait cannot be had at all)
        }
    }
}

namespace {
// Written by the download on the worker, read by the watch on the main thread.
std::atomic<uint64_t> BytesReceived{0};
} // namespace

void UPDATE_AddBytesReceived(uint64_t ullBytes)
{
    BytesReceived.fetch_add(ullBytes);
}

uint64_t UPDATE_GetBytesReceived()
{
    return BytesReceived.load();
}

void UPDATE_ClearProgressState()
{
    BytesReceived.store(0);
    ProgressGuard guard;
    UpdateProgress = {};
    RunMarks = {};
}

bool UPDATE_ClaimRate(uint32_t ulRate)
{
    ProgressGuard guard;
    if (ulRate < RunMarks.ulPublishedRate) {
        return false;
    }
    RunMarks.ulPublishedRate = ulRate;
    return true;
}

int UPDATE_BeginChange(uint32_t ulChange)
{
    ProgressGuard guard;
    if (RunMarks.bClosed) {
        return -1;
    }
    RunMarks.ulChanges |= ulChange;
    return 0;
}

void UPDATE_RecordChange(uint32_t ulChange)
{
    ProgressGuard guard;
    RunMarks.ulChanges |= ulChange;
}

uint32_t UPDATE_GetChanges()
{
    ProgressGuard guard;
    return RunMarks.ulChanges;
}

uint32_t UPDATE_CloseChanges()
{
    ProgressGuard guard;
    RunMarks.bClosed = true;
    return RunMarks.ulChanges;
}

namespace {
// The child updater's group and progress file: named by the thread that runs it, read by the
// watch on the main thread.
std::atomic<pid_t> ChildGroup{0};
std::atomic<const char *> ChildProgressFile{nullptr};
} // namespace

void UPDATE_SetChildUpdater(pid_t pgid, const char *pszProgressFile)
{
    if (pgid != 0) {
        ChildProgressFile.store(pszProgressFile);
    }
    ChildGroup.store(pgid);
}

pid_t UPDATE_GetChildUpdater()
{
    return ChildGroup.load();
}

const char *UPDATE_GetChildProgressFile()
{
    return ChildProgressFile.load();
}
