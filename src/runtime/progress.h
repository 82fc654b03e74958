// The shared progress state of an update: written by the progress publishers, read by the
// watch. It lives in the runtime layer because the acquisition, flash and install modules
// all publish into it; the orchestration module's header re-exports it.
#pragma once

#include <cstdint>
#include <pthread.h>

struct UPDATE_PROGRESS_S {
    int32_t err;  // 0 while no error, else the code that ends the update
    int32_t rate; // progress in percent, 0 to 100
    int32_t done; // 1 = a check-only run finished successfully
};

// The one instance and its lock. The lock is usable from process start (the delegation path
// reports failures before the worker's lock set-up runs).
extern UPDATE_PROGRESS_S UpdateProgress;
extern pthread_mutex_t UpdateProgressLock;

// Holds UpdateProgressLock for its scope, so no way out of a block can leave it taken.
class ProgressGuard {
  public:
    ProgressGuard() { (void)pthread_mutex_lock(&UpdateProgressLock); }
    ~ProgressGuard() { (void)pthread_mutex_unlock(&UpdateProgressLock); }
    ProgressGuard(const ProgressGuard &) = delete;
    ProgressGuard &operator=(const ProgressGuard &) = delete;
};

// Locked setter: a non-zero error is stored in err and nothing else changes; with error 0,
// rate and done are stored together.
void UPDATE_SetProgressState(int32_t lErr, int32_t lRate, int32_t lDone);

// Locked failure mark: err gets lCode (or -1 when lCode is 0) in one step, so no reader
// can see -1 in place of the code. Used by UPDATE_ReportFail.
void UPDATE_SetProgressFail(int32_t lCode);

// Locked snapshot for the watch.
UPDATE_PROGRESS_S UPDATE_GetProgressState();

// Waits ulMs milliseconds, or less once the update has ended well (no error, and done or the
// rate past 99), so that the watch, which counts a stall in whole seconds, ends with the
// worker instead of up to a second later. An error does not cut the wait short: a failure
// is published in two steps (-1, then its code), and the watch must see the code.
void UPDATE_WaitProgressEnd(unsigned ulMs);

// Clears the state to all zero (process start).
void UPDATE_ClearProgressState();
