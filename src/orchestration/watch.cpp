// The worker thread's start and end, and the watch that bounds it from the main thread.
#include "orchestration/orchestration.h"

#include <atomic>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "runtime/log.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

struct WORKER_START_S {
    UPDATE_THREAD_FN pfnEntry;
    void *pvArg;
};

WORKER_START_S WorkerStart;
std::atomic<int> WorkerStarted{0};
std::atomic<int> WorkerEnded{0};
std::atomic<int> ChildUpdaterRunning{0};

// Runs the worker and sets the end mark after its last step, whatever way it returns.
void *WorkerTrampoline(void *pvStart)
{
    const auto *pstStart = static_cast<const WORKER_START_S *>(pvStart);
    (void)pstStart->pfnEntry(pstStart->pvArg);
    WorkerEnded.store(1);
    return nullptr;
}

void SleepSeconds(unsigned ulSeconds)
{
    (void)sleep(ulSeconds);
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

int UPDATE_StartWorker(UPDATE_THREAD_FN pfnEntry, UPDATE_REQUEST_S *pstRequest)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return -1;
    }
    WorkerStart = {pfnEntry, pstRequest};
    WorkerEnded.store(0);
    pthread_t thread;
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) != 0 ||
        pthread_create(&thread, &stAttr, WorkerTrampoline, &WorkerStart) != 0) {
        (void)pthread_attr_destroy(&stAttr);
        return -1;
    }
    WorkerStarted.store(1);
    (void)pthread_attr_destroy(&stAttr);
    return 0;
}

int UPDATE_WaitWorkerEnd(unsigned ulMaxMs)
{
    if (WorkerStarted.load() == 0) {
        return 0;
    }
    constexpr unsigned kStepMs = 10;
    for (unsigned waited = 0; WorkerEnded.load() == 0; waited += kStepMs) {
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
        if (stState.rate > lBest || ChildUpdaterRunning.load() != 0) {
            lBest = stState.rate > lBest ? stState.rate : lBest;
            iStall = 0;
        } else {
            ++iStall;
        }
        pfnSleep(1);
    } while (iStall <= UPDATE_WATCH_MAX_STALL);
    return -5;
}

void UPDATE_SetChildUpdaterRunning(int iRunning)
{
    ChildUpdaterRunning.store(iRunning != 0 ? 1 : 0);
}

int UPDATE_Watch()
{
    return UPDATE_WatchWith(SleepSeconds);
}
