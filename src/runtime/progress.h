// The shared progress state of an update: written by the progress publishers, read by the
// watch. It lives in the runtime layer because the acquisition, flash and install modules
// all publish into it; the orchestration module's header re-exports it.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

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

// Bytes the run's download has received so far, across all its requests: the watch counts a
// download that still receives as progress, however slowly its percentage moves.
void UPDATE_AddBytesReceived(uint64_t ullBytes);
uint64_t UPDATE_GetBytesReceived();

// Clears the state to all zero (process start), the record of changes included.
void UPDATE_ClearProgressState();

// Progress never goes backwards within a run: true when ulRate is at least the highest value
// published so far (it is then the new highest), false when it must not be published. The
// failure mark 101 is the highest of all.
bool UPDATE_ClaimRate(uint32_t ulRate);

// What the run has changed on the device so far: what a reboot must recover. A run that
// changed nothing ends without a reboot, whatever its result.
enum UPDATE_CHANGE_E : uint32_t {
    UPDATE_CHANGE_DAEMONS = 0x1, // the application daemons were stopped
    UPDATE_CHANGE_FLASH = 0x2,   // a partition erased or written, or its file system remounted
    UPDATE_CHANGE_BOOTENV = 0x4, // the boot environments rewritten
    UPDATE_CHANGE_CODE = 0x8,    // code out of the package run (its updater)
    UPDATE_CHANGE_DEVICE = 0x10, // a direct install began (language, customization, collectors)
    // The boot area was written in its writer's own form, with nothing read back: the
    // summary says so whatever else it shows.
    UPDATE_CHANGE_BOOT_UNCHECKED = 0x20,
};

// Records a change before the step that makes it starts, under the progress lock, so the
// watch's end decision sees every step that began. 0; -1 when the run was already closed
// (UPDATE_CloseChanges): the step must not start.
int UPDATE_BeginChange(uint32_t ulChange);

// Records what a step that already ran did (UPDATE_CHANGE_BOOT_UNCHECKED): it happened, so
// it is kept even after the record was closed.
void UPDATE_RecordChange(uint32_t ulChange);

// The changes recorded so far.
uint32_t UPDATE_GetChanges();

// Ends the run's record: no change may begin after it. Returns the changes recorded, on
// which the caller decides about the reboot (a worker that still runs after a stall cannot
// start a destructive step behind that decision).
uint32_t UPDATE_CloseChanges();

// Names the process group of a package's updater that this process runs as a child (0 once
// it has ended), and the progress file it publishes into. The child is a whole update that
// publishes its own progress while this process publishes nothing: the watch counts each of
// its publications as a rise, and ends the group (SIGTERM, then SIGKILL) when it stalls.
// The path must stay valid while the child runs (a constant or static string).
void UPDATE_SetChildUpdater(pid_t pgid, const char *pszProgressFile);
// The group last named (0: no child updater runs).
pid_t UPDATE_GetChildUpdater();
// The progress file named with the group (null before the first child updater).
const char *UPDATE_GetChildProgressFile();
