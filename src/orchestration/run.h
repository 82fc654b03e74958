// The record of one update run and the one way a run fails. The entry makes the record when
// it takes the run, the worker carries it from fetch to install, and the entry's end decides
// on it: what was asked, the package as it was checked, the plan, what was changed, and how
// the run failed.
#pragma once

#include <atomic>
#include <cstdint>

#include "install/plan.h"
#include "package/trust.h"
#include "request/request.h"
#include "runtime/fs.h"
#include "runtime/outcome.h"

using UPDATE_THREAD_FN = void *(*)(void *pvArg);

struct UPDATE_RUN_S {
    UniqueBlock<UPDATE_REQUEST_S> request;
    UniquePkgTrust trust;             // the package the worker fetched, its digests and verdict
    UniqueBlock<INSTALL_PLAN_S> plan; // the proven plan, once the worker has it
    uint32_t ulChanges = 0;           // what the run changed, as its end closed the record
    UPDATE_OUTCOME_S stOutcome;       // the failure: code, cause, message
    // The run owns the run lock: its failures reach the progress state, the progress file and
    // the result file. Before that (or beside another updater) they are only said.
    bool bPublishes = false;
    // The worker thread: its body, and the marks the main thread waits on.
    UPDATE_THREAD_FN pfnWorker = nullptr;
    std::atomic<int> iWorkerStarted{0};
    std::atomic<int> iWorkerEnded{0};
};

// Ends the run as failed with iCode: pszToken becomes the cause unless a step noted one
// before (null adds none), iCode is the record's code, and once the run publishes, the
// failure is published in the progress state and file (rate 101, the code as the error).
// Returns iCode, so that a way out reads "return RUN_Fail(...)".
int RUN_Fail(UPDATE_RUN_S *pstRun, int iCode, const char *pszToken);

// RUN_Fail that first says the failure: its message is one log record (log file and console)
// under the caller's module and line, and the record's message.
int RUN_FailSay(UPDATE_RUN_S *pstRun, const char *pszFile, int iLine, int iCode,
                const char *pszToken, const char *pszFmt, ...)
    __attribute__((format(printf, 6, 7)));

#define RUN_FAIL(run, code, token, ...)                                                            \
    RUN_FailSay(run, LOG_MODULE, __LINE__, code, token, __VA_ARGS__)
