// Update orchestration: the worker thread that carries an update from fetch to installation,
// the watch that bounds it, the result summary and update record, and the delegation of a
// request with unrecognised words to the package's own updater.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "orchestration/run.h"
#include "request/request.h"
#include "runtime/progress.h"

struct UPDATE_PKG_TRUST_S;

inline constexpr const char UPDATE_RECORD_PATH[] = "/var/runtime/log/update_record.log";
inline constexpr int UPDATE_WATCH_MAX_STALL = 600;
// How long the main thread waits for the worker's closing steps before it releases the
// request and ends the process.
inline constexpr unsigned UPDATE_WORKER_END_WAIT_MS = 10000;

// Checks that the progress lock is usable; 0 or the error of the lock.
int UPDATE_InitLock();

// Starts pfnEntry(pstRun) on a detached thread; 0 or -1. The run must outlive the thread.
int UPDATE_StartWorker(UPDATE_THREAD_FN pfnEntry, UPDATE_RUN_S *pstRun);

// Waits until the run's worker has returned, at most ulMaxMs. 0 when it has ended (or none
// was started), -1 when it still runs.
int UPDATE_WaitWorkerEnd(const UPDATE_RUN_S *pstRun, unsigned ulMaxMs);

// Polls the progress state once a second: 0 when the worker finished, its error code, or -5
// after more than 600 polls without a rise. A stall is the run's failure over any cause a
// stuck step noted: progress 101, and a download of this process marked failed in its
// status file.
int UPDATE_Watch(UPDATE_RUN_S *pstRun);
// The same with the pause between polls supplied by the caller.
int UPDATE_WatchWith(void (*pfnSleep)(unsigned ulSeconds));

// How long a stalled child updater is given to end after SIGTERM before SIGKILL.
inline constexpr unsigned UPDATE_CHILD_TERM_WAIT_MS = 5000;

// The worker body; the argument is the UPDATE_RUN_S. Ends with the progress state set to an
// error (through RUN_Fail), to rate 100, or to done.
void *UPDATE_LoadUpdate(void *pvRun);

// The summary printed after a successful update.
void UPDATE_ShowResult(const UPDATE_REQUEST_S *pstRequest);

// After "RelocateUpdate failed." on the delegation path: names the words that were not
// understood (the caller records the cause, "unknown-word").
void UPDATE_ReportUnknownWords(const char *pszUnknownWords);

// The verdict of a successful check-only run, in place of the install summary: the board, the
// package's and the installed versions and the CRC. pszHeadText is the head text as the
// upgrade decision left it (its first field, the inner version, stands alone); a package whose
// signature held in the run record pstTrust (may be null) is named with its signer.
void UPDATE_ReportCheckVerdict(const char *pszHeadText, uint32_t ulCrc, uint16_t usForceFlag,
                               const UPDATE_PKG_TRUST_S *pstTrust);

// True when the request's kinds agree with the board's on the four main kinds.
bool UPDATE_IsFullUpdate(uint32_t ulUpdateType);

// Rewrites the update record with the device's and the package's inner versions. The head
// text is the package's, as the upgrade decision left it (the inner version first).
void UPDATE_WriteUpdateRecord(const char *pszHeadText, size_t ulHeadSize);

// Fetches the run's package, checks it and runs its own updater with the request's words.
// 0 when that updater exited with 0; -1 or the failing step's code otherwise, recorded in the
// run (RUN_Fail). The caller has
// already refused a request whose transport code is unknown (with the usage text) and one
// whose server address is not usable (UPDATE_CheckRemote), as the entry does: this module
// lies below the front end and does not reach back into it.
int UPDATE_DelegateToPackage(UPDATE_RUN_S *pstRun, const char *pszUnknownWords);
