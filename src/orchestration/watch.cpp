// The worker thread's start and end, and the watch that bounds it from the main thread.
// The marks of the worker's start and end live in the run record it is handed.
#include "orchestration/orchestration.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/outcome.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

// Polls without a rise after which the watch gives up. A test build may shorten it; the device
// build keeps the documented value.
#ifndef UPDATE_WATCH_STALL_POLLS
#define UPDATE_WATCH_STALL_POLLS UPDATE_WATCH_MAX_STALL
#endif
static constexpr int kStallPolls = UPDATE_WATCH_STALL_POLLS;

namespace {

// What tells one publication of the progress file from the next: each one replaces the file
// (a new inode), and a writer that rewrites it in place still changes its time.
struct STAMP_S {
    ino_t ulIno;
    time_t lSec;
    long lNsec;
    off_t lSize;
    bool operator==(const STAMP_S &) const = default;
};

STAMP_S ReadStamp(const char *pszPath)
{
    struct stat st {};
    if (pszPath == nullptr || stat(pszPath, &st) != 0) {
        return {};
    }
    return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

// Ends a child updater that stalled: SIGTERM to its group, a grace period in which the thread
// that waits for it notes its end, then SIGKILL to whatever of the group is left.
void EndChildUpdater(pid_t pgid)
{
    LOG_PRINT("package updater made no progress, ending it\n");
    (void)kill(-pgid, SIGTERM);
    constexpr unsigned kStepMs = 10;
    for (unsigned waited = 0;
         UPDATE_GetChildUpdater() == pgid && waited < UPDATE_CHILD_TERM_WAIT_MS;
         waited += kStepMs) {
        struct timespec stStep = {0, kStepMs * 1000000L};
        (void)nanosleep(&stStep, nullptr);
    }
    (void)kill(-pgid, SIGKILL);
}

// Runs the worker and sets the end mark after its last step, whatever way it returns.
void *WorkerTrampoline(void *pvRun)
{
    auto *pstRun = static_cast<UPDATE_RUN_S *>(pvRun);
    (void)pstRun->pfnWorker(pstRun);
    pstRun->iWorkerEnded.store(1);
    return nullptr;
}

void SleepSeconds(unsigned ulSeconds)
{
    UPDATE_WaitProgressEnd(ulSeconds * 1000U);
}

} // namespace

int UPDATE_InitLock()
{
    // The lock is statically initialised with default attributes; make sure it can be taken.
    int iRet = pthread_mutex_trylock(&UpdateProgressLock);
    if (iRet != 0) {
        return iRet;
    }
    return pthread_mutex_unlock(&UpdateProgressLock);
}

int UPDATE_StartWorker(UPDATE_THREAD_FN pfnEntry, UPDATE_RUN_S *pstRun)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return -1;
    }
    pstRun->pfnWorker = pfnEntry;
    pstRun->iWorkerEnded.store(0);
    pthread_t thread;
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) != 0 ||
        pthread_create(&thread, &stAttr, WorkerTrampoline, pstRun) != 0) {
        (void)pthread_attr_destroy(&stAttr);
        return -1;
    }
    pstRun->iWorkerStarted.store(1);
    (void)pthread_attr_destroy(&stAttr);
    return 0;
}

int UPDATE_WaitWorkerEnd(const UPDATE_RUN_S *pstRun, unsigned ulMaxMs)
{
    if (pstRun->iWorkerStarted.load() == 0) {
        return 0;
    }
    constexpr unsigned kStepMs = 10;
    for (unsigned waited = 0; pstRun->iWorkerEnded.load() == 0; waited += kStepMs) {
        if (waited >= ulMaxMs) {
            return -1;
        }
        struct timespec stStep = {0, kStepMs * 1000000L};
        (void)nanosleep(&stStep, nullptr);
    }
    return 0;
}

int UPDATE_WatchWith(void (*pfnSleep)(unsigned ulSeconds))
{
    LOG_PRINT("Begin to start watch!\n");
    int32_t lBest = 0;
    int iStall = 0;
    pid_t lastChild = 0;
    STAMP_S stLastStamp{};
    uint64_t ullLastBytes = 0;
    do {
        UPDATE_PROGRESS_S stState = UPDATE_GetProgressState();
        // The error is looked at first: a failed update may also have published 100.
        if (stState.err != 0) {
            LOG_PRINT("err:%d!\n", stState.err);
            return stState.err;
        }
        if (stState.done == 1 || stState.rate > 99) {
            return 0;
        }
        bool bRose = stState.rate > lBest;
        if (bRose) {
            lBest = stState.rate;
        }
        // A download that still receives is alive, however slowly its percentage moves (and
        // a continued request may bring bytes the percentage already counted once).
        const uint64_t ullBytes = UPDATE_GetBytesReceived();
        if (ullBytes != ullLastBytes) {
            bRose = true;
            ullLastBytes = ullBytes;
        }
        pid_t child = UPDATE_GetChildUpdater();
        if (child != 0) {
            STAMP_S stStamp = ReadStamp(UPDATE_GetChildProgressFile());
            if (child != lastChild || !(stStamp == stLastStamp)) {
                bRose = true;
                stLastStamp = stStamp;
            }
        }
        lastChild = child;
        iStall = bRose ? 0 : iStall + 1;
        pfnSleep(1);
    } while (iStall <= kStallPolls);
    pid_t child = UPDATE_GetChildUpdater();
    if (child != 0) {
        EndChildUpdater(child);
    }
    return -5;
}

int UPDATE_Watch(UPDATE_RUN_S *pstRun)
{
    int iRet = UPDATE_WatchWith(SleepSeconds);
    if (iRet == -5) {
        // Nobody else reports a stall: the worker is still stuck somewhere. The stall is the
        // run's cause, also over what a stuck step noted on its way to it (an abandoned
        // transfer's own failure).
        UPDATE_OutcomeOverride(&pstRun->stOutcome, UPDATE_REASON_STALLED);
        UPDATE_MarkDownloadFailed();
        (void)RUN_Fail(pstRun, -5, nullptr);
    }
    return iRet;
}
