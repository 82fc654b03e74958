// The shared progress state and its lock.
#include "runtime/progress.h"

UPDATE_PROGRESS_S UpdateProgress = {};
pthread_mutex_t UpdateProgressLock = PTHREAD_MUTEX_INITIALIZER;

namespace {
class ProgressGuard {
  public:
    ProgressGuard() { (void)pthread_mutex_lock(&UpdateProgressLock); }
    ~ProgressGuard() { (void)pthread_mutex_unlock(&UpdateProgressLock); }
    ProgressGuard(const ProgressGuard &) = delete;
    ProgressGuard &operator=(const ProgressGuard &) = delete;
};
} // namespace

void UPDATE_SetProgressState(int32_t lErr, int32_t lRate, int32_t lDone)
{
    ProgressGuard guard;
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

void UPDATE_ClearProgressState()
{
    ProgressGuard guard;
    UpdateProgress = {};
}
