// Entry of the update command and the applet table of the multi-call binary.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app/update.h"
#include "flash/flash.h"
#include "mtdutils/mtdutils.h"
#include "orchestration/orchestration.h"
#include "package/package.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/guard.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/paths.h"
#include "runtime/progress.h"
#include "runtime/relocate.h"
#include "runtime/scratch.h"
#include "transfer/transfer.h"
#include "update_config.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// The single-image path ends a failed update through the device's own reboot tools. The
// outside reboot program is left out unless it is root's own (anyone may write "/tmp").
constexpr const char kImageRebootCmd[] =
    "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
constexpr const char kImageRebootCmdOwn[] =
    "sleep 3;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
constexpr const char kOutsideReboot[] = "/tmp/reboot";

constexpr APPLET_S kApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", MTD_FlashcpMain},
    {"flash_eraseall", MTD_FlashEraseallMain},
};

// Closes the update log on every way out once it was opened, unless a worker that may still
// write records is left running: its stream must stay valid until the process ends.
struct LogCloser {
    bool bArmed = false;
    bool bKeepOpen = false;
    ~LogCloser()
    {
        if (bArmed && !bKeepOpen) {
            UPDATE_CloseLog();
        }
    }
};

// At the end of a run that does not reboot, the copies of the tool in RAM are removed, unless
// an outer run of ours (which started this one) still runs from them.
struct RamFilesCleaner {
    bool bArmed = false;
    bool bKeep = false;
    ~RamFilesCleaner()
    {
        if (bArmed && !bKeep && UPDATE_OwnsRunLock()) {
            UPDATE_RemoveRamFiles();
        }
    }
};

// What the end of a run must do, by how far it got.
enum END_E : int {
    END_SAID = 0,   // nothing published: the failure was said, no file of the run is touched
    END_RESULT = 1, // the result file (and, where asked, the refusal line)
    END_IMAGE = 2,  // the single-image path: its reboot rule and clean-up, then the result
    END_WORKER = 3, // the worker and its watch: the reboot decision, the summary, the result
};

// The run's way out, filled on the way: one end (EndRun) carries it out.
struct RUN_END_S {
    END_E enEnd = END_SAID;
    bool bRefuse = false; // a failure is also said as a refusal that changed nothing
    RamFilesCleaner ramFiles;
    LogCloser logCloser;
};

// One update run at a time, before anything else of the run happens. 0 to go on; -1 when
// another run holds the lock or it cannot be had (said on the console).
int TakeRunLock()
{
    UPDATE_LOCK_E enLock = UPDATE_TakeRunLock();
    if (enLock == UPDATE_LOCK_BUSY) {
        printf("Update is running, please wait.");
        (void)fflush(stdout);
        return -1;
    }
    if (enLock == UPDATE_LOCK_ERROR) {
        printf("failed to lock %s: %s\n", UPDATE_LOCK_PATH, strerror(errno));
        (void)fflush(stdout);
        return -1;
    }
    if (UPDATE_ScratchInit() != 0) {
        printf("failed to make a private directory in %s: %s\n", UPDATE_TMP_DIR, strerror(errno));
        (void)fflush(stdout);
        return -1;
    }
    if (enLock == UPDATE_LOCK_TAKEN) {
        // No other run of ours is alive: what a killed one left is garbage, and the progress
        // file starts from 0 instead of the last run's result.
        UPDATE_RemovePartialDownload();
        UPDATE_RemoveStaleRamCopies();
        UPDATE_RemoveStaleScratch();
        (void)UPDATE_WriteRateFile(UPDATE_RATE_PATH, 0);
    }
    return 0;
}

// The run owns the update lock from here: its failures are published, and its result is kept
// where it outlives the reboot for an install (a check's is not).
void TakeRun(UPDATE_RUN_S *pstRun, RUN_END_S *pstEnd)
{
    pstRun->bPublishes = true;
    pstRun->stOutcome.bKeepLast = pstRun->request->CheckFlag == 0;
    pstEnd->ramFiles.bArmed = true;
    pstEnd->enEnd = END_RESULT;
}

void ShowReport(uint16_t usRunMode)
{
    switch (usRunMode) {
    case UPDATE_RUNMODE_INNER:
    case UPDATE_RUNMODE_VERSION:
        UPDATE_ShowVersion(usRunMode);
        break;
    case UPDATE_RUNMODE_USAGE:
        UPDATE_Usage();
        break;
    default:
        break;
    }
    (void)fflush(stdout);
}

// The outermost process of a run starts a new log once the old one has grown past the build's
// bound; a relaunched program or a hand-over child appends to the run's log.
void OpenRunLog()
{
    if (UPDATE_OwnsRunLock() && UPDATE_RotateLog(UPDATE_LOG_MAX_BYTES) != 0) {
        printf("failed to move %s to %s: %s\n", UPDATE_LOG_PATH, UPDATE_LOG_OLD_PATH,
               strerror(errno));
    }
    if (UPDATE_OpenLog() != 0) {
        printf("Open log file %s failed\n", UPDATE_LOG_PATH);
    }
    (void)fflush(stdout);
}

// A failed run that changed nothing on the device ends here instead of in a reboot: the
// device keeps running (and recording) as it was.
void ReportRefusal(const UPDATE_RUN_S *pstRun, int iRet)
{
    LOG_NOTE("Update refused: %s. Nothing was changed.\n",
             UPDATE_OutcomeReason(&pstRun->stOutcome, iRet));
}

// A command line that is not handed on because its transport or server is not given: the
// usage text as before, and a record of the run with the words that were not understood.
int RefuseCommandLine(UPDATE_RUN_S *pstRun, int argc, char *argv[], const char *pszUnknownWords)
{
    UPDATE_Usage();
    OpenRunLog();
    char szLine[UPDATE_UNKNOWN_WORDS_LEN];
    UPDATE_JoinArgs(argc, argv, szLine, sizeof(szLine));
    LOG_WRITE("Command line refused: %s\n", szLine);
    size_t ulLen = strlen(pszUnknownWords);
    while (ulLen > 0 && pszUnknownWords[ulLen - 1] == ' ') {
        --ulLen;
    }
    if (ulLen > 0) {
        LOG_WRITE("Not understood: %.*s\n", static_cast<int>(ulLen), pszUnknownWords);
        return RUN_Fail(pstRun, -1, UPDATE_REASON_NOT_UNDERSTOOD);
    }
    LOG_WRITE("Not understood: the number of words does not fit %s\n", argv[1]);
    return RUN_Fail(pstRun, -1, UPDATE_REASON_USAGE);
}

// A request with words this updater does not know goes to the package's own updater, once
// its transport and server address are known to be usable.
int DelegateRequest(UPDATE_RUN_S *pstRun, int argc, char *argv[], const char *pszUnknownWords)
{
    const UPDATE_REQUEST_S *pstRequest = pstRun->request.get();
    if (pstRequest->TransType > UPDATE_TRANS_NIMBUS || !UPDATE_HasSource(pstRequest)) {
        return RefuseCommandLine(pstRun, argc, argv, pszUnknownWords);
    }
    int iRet = UPDATE_CheckRemote(pstRequest);
    if (iRet != 0) {
        (void)RUN_Fail(pstRun, iRet, UPDATE_REASON_BAD_ADDRESS);
        if (LogFile != nullptr) {
            UPDATE_CloseLog();
        }
        return iRet;
    }
    return UPDATE_DelegateToPackage(pstRun, pszUnknownWords);
}

// The watch saw the package update fail. An install that changed something reboots to
// recover it; one that changed nothing, like a check-only run, cleans up and leaves the
// device running.
void WatchFailed(UPDATE_RUN_S *pstRun, int iRet)
{
    UPDATE_REQUEST_S *pstRequest = pstRun->request.get();
    // Closed first: a worker still running after a stall can begin nothing behind this.
    pstRun->ulChanges = UPDATE_CloseChanges();
    if (pstRequest->CheckFlag == 0 && pstRun->ulChanges != 0) {
        LOG_PRINT("Update failed. System reboot soon...");
        pstRequest->RebootFlag = 1;
        return;
    }
    if (pstRequest->CheckFlag == 1) {
        LOG_PRINT("load or update failed!err:%d\n", iRet);
    }
    pstRequest->RebootFlag = 0;
    (void)UPDATE_RemoveAllTmpFiles();
    // The clean-up took the progress file with it: the failure is published again.
    (void)RUN_Fail(pstRun, iRet, nullptr);
    if (pstRequest->CheckFlag == 0) {
        ReportRefusal(pstRun, iRet);
    }
}

// A check names no kind when it means the package as a whole: it is checked for the board's
// main kinds. Without "-check" such a line stays a report.
void CheckMeansMainKinds(UPDATE_REQUEST_S *pstRequest)
{
    if (pstRequest->CheckFlag == 1 && pstRequest->UpdateType == IMAGE_UPDATE &&
        UPDATE_HasSource(pstRequest)) {
        pstRequest->UpdateType |= FlashLayout->SupportType & IMAGE_ALL_MAIN;
    }
}

// The single-image path failed. Only a run that stopped the daemons or touched the partition
// reboots; the fetch, the signature and the image's fit come before both.
int ImageFailed(UPDATE_RUN_S *pstRun, int iRet, RUN_END_S *pstEnd)
{
    pstRun->ulChanges = UPDATE_CloseChanges();
    const bool bChanged = pstRun->ulChanges != 0;
    if (!bChanged) {
        ReportRefusal(pstRun, iRet);
    }
    UPDATE_CloseLog();
    (void)UPDATE_RemoveAllTmpFiles();
    // The clean-up took the progress file with it; the device's software must still read
    // that the update failed.
    (void)RUN_Fail(pstRun, iRet, nullptr);
    (void)UPDATE_WriteResultFile(&pstRun->stOutcome, iRet, UPDATE_REASON_OK);
    if (pstRun->request->RebootFlag == 1 && bChanged) {
        pstEnd->ramFiles.bKeep = true;
        const bool bOutside = UPDATE_CheckOutsideProgram(kOutsideReboot, nullptr) == 1;
        (void)CMD_Ops().RunShell(bOutside ? kImageRebootCmd : kImageRebootCmdOwn);
    }
    return iRet;
}

// The end of an install or check that ran to its result: the summary, the wait for the
// worker's closing steps, the result and the reboot.
int FinishRun(UPDATE_RUN_S *pstRun, int iRet, RUN_END_S *pstEnd)
{
    UPDATE_REQUEST_S *pstRequest = pstRun->request.get();
    if (pstEnd->enEnd == END_WORKER && iRet != 0) {
        WatchFailed(pstRun, iRet);
    }
    UPDATE_UnlockFlash();
    // A check-only run wrote nothing: its verdict line stands in for the install summary.
    if (iRet == 0 && pstRequest->CheckFlag != 1) {
        UPDATE_ShowResult(pstRequest);
    }
    // The worker's closing steps (update record, clean-up) run after the progress that ended
    // the watch; neither the reboot nor the end of the process may cut them off.
    const bool bWorkerEnded = UPDATE_WaitWorkerEnd(pstRun, UPDATE_WORKER_END_WAIT_MS) == 0;
    (void)UPDATE_WriteResultFile(&pstRun->stOutcome, iRet,
                                 pstRequest->CheckFlag == 1 ? UPDATE_REASON_VERIFIED
                                                            : UPDATE_REASON_OK);
    if (pstRequest->RebootFlag == 1 && pstRequest->CheckFlag == 0) {
        if (iRet == 0) {
            LOG_PRINT("Update success. System reboot now...");
        }
        pstEnd->ramFiles.bKeep = true;
        UPDATE_Reboot();
    }
    // A worker that still runs keeps its log stream open until the process ends.
    pstEnd->logCloser.bKeepOpen = !bWorkerEnded;
    return iRet;
}

// Every way out of a run that got past its request ends here, by how far the run got.
int EndRun(UPDATE_RUN_S *pstRun, int iRet, RUN_END_S *pstEnd)
{
    switch (pstEnd->enEnd) {
    case END_SAID:
        return iRet;
    case END_RESULT:
        if (iRet != 0 && pstEnd->bRefuse) {
            ReportRefusal(pstRun, iRet);
        }
        (void)UPDATE_WriteResultFile(&pstRun->stOutcome, iRet, UPDATE_REASON_OK);
        return iRet;
    case END_IMAGE:
        if (iRet != 0) {
            return ImageFailed(pstRun, iRet, pstEnd);
        }
        return FinishRun(pstRun, iRet, pstEnd);
    case END_WORKER:
    default:
        return FinishRun(pstRun, iRet, pstEnd);
    }
}

// The delegation path: the request goes to the package's own updater.
int RunDelegation(UPDATE_RUN_S *pstRun, int argc, char *argv[], const char *pszUnknownWords,
                  RUN_END_S *pstEnd)
{
    if (TakeRunLock() != 0) {
        return RUN_Fail(pstRun, -1, nullptr);
    }
    TakeRun(pstRun, pstEnd);
    pstEnd->logCloser.bArmed = true;
    return DelegateRequest(pstRun, argc, argv, pszUnknownWords);
}

// The install or check itself, once the request is understood: into RAM, the log, then the
// single-image path or the worker and its watch.
int RunInstall(UPDATE_RUN_S *pstRun, char *argv[], int argc, RUN_END_S *pstEnd)
{
    UPDATE_REQUEST_S *pstRequest = pstRun->request.get();
    if (TakeRunLock() != 0) {
        return RUN_Fail(pstRun, -1, nullptr);
    }
    TakeRun(pstRun, pstEnd);
    // Nothing has been changed yet: nothing to reboot for.
    pstEnd->bRefuse = pstRequest->CheckFlag == 0;
    if (UPDATE_RunFromRam(argv) != 0) {
        return RUN_Fail(pstRun, -1, nullptr);
    }
    if (FUNC_CountPid(argv[0]) > 1) {
        // Another updater outside the lock (an older tool) may be running from those files:
        // nothing of this run is published over its files.
        pstEnd->ramFiles.bKeep = true;
        pstEnd->enEnd = END_SAID;
        pstRun->bPublishes = false;
        printf("Update is running, please wait.");
        (void)fflush(stdout);
        return RUN_Fail(pstRun, -1, nullptr);
    }

    pstEnd->logCloser.bArmed = true;
    OpenRunLog();
    UPDATE_LogStart(argc, argv, pstRequest);
    UPDATE_RemoveResultFile();

    int iRet = UPDATE_CheckRemote(pstRequest);
    if (iRet != 0) {
        pstEnd->bRefuse = true;
        return RUN_Fail(pstRun, iRet, UPDATE_REASON_BAD_ADDRESS);
    }
    if (pstRequest->DebugFlag == 1) {
        pstEnd->enEnd = END_IMAGE;
        iRet = UPDATE_LoadImage(pstRequest);
        return iRet != 0 ? RUN_FAIL(pstRun, iRet, nullptr, "load or update failed!") : 0;
    }
    // The worker of a package update could not start: nothing was changed, nothing to reboot
    // for.
    pstEnd->bRefuse = true;
    if (UPDATE_InitLock() != 0) {
        return RUN_FAIL(pstRun, -1, nullptr, "Init mutex failed!");
    }
    if (UPDATE_StartWorker(UPDATE_LoadUpdate, pstRun) != 0) {
        return RUN_FAIL(pstRun, -1, nullptr, "load or update failed!");
    }
    pstEnd->enEnd = END_WORKER;
    return UPDATE_Watch(pstRun);
}

// The run from its parsed request to its result; the caller ends it (EndRun).
int RunRequest(UPDATE_RUN_S *pstRun, int argc, char *argv[], RUN_END_S *pstEnd)
{
    char szUnknownWords[UPDATE_UNKNOWN_WORDS_LEN] = {};
    UPDATE_REQUEST_S *pstRequest = pstRun->request.get();
    if (UPDATE_ParseParam(argc, argv, pstRequest, szUnknownWords) == -1) {
        return RunDelegation(pstRun, argc, argv, szUnknownWords, pstEnd);
    }
    if (pstRequest->FixFlag == 1) {
        return UPDATE_Fix(pstRequest->FixValue);
    }
    CheckMeansMainKinds(pstRequest);
    // The updater bit alone asks for no image: nothing to stop, install or reboot for.
    if ((pstRequest->UpdateType & ~static_cast<uint32_t>(IMAGE_UPDATE)) == 0) {
        ShowReport(pstRequest->RunMode);
        return 0;
    }
    // The single-image path has no package to verify: a check would write flash.
    if (pstRequest->DebugFlag == 1 && pstRequest->CheckFlag == 1) {
        printf("-d cannot be combined with -check, nothing done.\n");
        UPDATE_Usage();
        (void)fflush(stdout);
        return RUN_Fail(pstRun, -1, UPDATE_REASON_USAGE);
    }
    return RunInstall(pstRun, argv, argc, pstEnd);
}

} // namespace

UPDATE_APPLET_FN UPDATE_FindApplet(const char *pszName)
{
    if (pszName == nullptr) {
        return nullptr;
    }
    for (const auto &applet : kApplets) {
        if (strcmp(applet.pszName, pszName) == 0) {
            return applet.pfnMain;
        }
    }
    return nullptr;
}

int UPDATE_Main(int argc, char *argv[])
{
    UPDATE_ClearProgressState();
    UPDATE_ClearDownloadStat();

    if (UPDATE_InitFlashLayout() != 0) {
        return -1;
    }
    if (argc <= 1) {
        UPDATE_Usage();
        return -1;
    }
    if (argv[1][0] != '-') {
        UPDATE_APPLET_FN pfnApplet = UPDATE_FindApplet(argv[1]);
        if (pfnApplet != nullptr) {
            return pfnApplet(argc - 1, argv + 1);
        }
    }

    std::unique_ptr<UPDATE_RUN_S> run(new (std::nothrow) UPDATE_RUN_S);
    if (run) {
        run->request.reset(static_cast<UPDATE_REQUEST_S *>(calloc(1, sizeof(UPDATE_REQUEST_S))));
    }
    if (!run || !run->request) {
        UPDATE_Reboot();
        return -1;
    }
    // The lower modules' notes of a cause reach this run's outcome.
    UPDATE_BindOutcome(&run->stOutcome);
    int iRet;
    {
        RUN_END_S stEnd;
        iRet = EndRun(run.get(), RunRequest(run.get(), argc, argv, &stEnd), &stEnd);
        if (stEnd.logCloser.bKeepOpen) {
            // The worker still runs: the run it reads must outlive this function.
            (void)run.release();
        } else {
            UPDATE_BindOutcome(nullptr);
        }
    }
    return iRet;
}
