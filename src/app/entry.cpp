// Entry of the update command and the applet table of the multi-call binary.
#include <cstdlib>
#include <cstring>

#include "app/update.h"
#include "flash/flash.h"
#include "mtdutils/mtdutils.h"
#include "orchestration/orchestration.h"
#include "orchestration/relocate.h"
#include "package/package.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/guard.h"
#include "runtime/log.h"
#include "runtime/progress.h"
#include "signature/signature.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// The single-image path ends a failed update through the device's own reboot tools.
constexpr const char UPDATE_IMAGE_REBOOT_CMD[] =
    "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";

constexpr APPLET_S kApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", MTD_FlashcpMain},
    {"flash_eraseall", MTD_FlashEraseallMain},
};

// Closes the update log on every way out once it was opened, unless a worker that may still
// write records is left running: its stream must stay valid until the process ends.
struct LogCloser {
    bool bKeepOpen = false;
    ~LogCloser()
    {
        if (!bKeepOpen) {
            UPDATE_CloseLog();
        }
    }
};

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
    char szUnknownWords[UPDATE_UNKNOWN_WORDS_LEN] = {};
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

    UniqueBlock<UPDATE_REQUEST_S> request(
        static_cast<UPDATE_REQUEST_S *>(calloc(1, sizeof(UPDATE_REQUEST_S))));
    if (!request) {
        UPDATE_Reboot();
        return -1;
    }
    UPDATE_REQUEST_S *pstRequest = request.get();

    if (UPDATE_ParseParam(argc, argv, pstRequest, szUnknownWords) == -1) {
        return UPDATE_DelegateToPackage(pstRequest, szUnknownWords);
    }
    if (pstRequest->FixFlag == 1) {
        return UPDATE_Fix(pstRequest->FixValue);
    }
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
        return -1;
    }

    if (UPDATE_RunFromRam(argv) != 0) {
        UPDATE_Reboot();
        return -1;
    }
    if (FUNC_CountPid(argv[0]) > 1) {
        printf("Update is running, please wait.");
        (void)fflush(stdout);
        return -1;
    }

    LogCloser logCloser;
    if (UPDATE_OpenLog() != 0) {
        printf("Open log file %s failed\n", UPDATE_LOG_PATH);
        (void)fflush(stdout);
    }
    UPDATE_LogStart(argc, argv, pstRequest);

    int iRet = UPDATE_CheckRemote(pstRequest);
    if (iRet != 0) {
        return iRet;
    }
    if (pstRequest->DebugFlag == 1) {
        iRet = UPDATE_LoadImage(pstRequest);
        if (iRet != 0) {
            LOG_PRINT("load or update failed!");
            UPDATE_CloseLog();
            (void)UPDATE_RemoveAllTmpFiles();
            // A refused signature is checked before anything is stopped: nothing to recover.
            if (pstRequest->RebootFlag == 1 &&
                (iRet != UPDATE_ERR_SIGNATURE || SIGN_TrustedKeyCount() == 0)) {
                (void)FUNC_RunShell(UPDATE_IMAGE_REBOOT_CMD);
            }
            return iRet;
        }
    } else {
        if (UPDATE_InitLock() != 0) {
            LOG_PRINT("Init mutex failed!");
            UPDATE_CloseLog();
            UPDATE_Reboot();
            return -1;
        }
        if (UPDATE_StartWorker(UPDATE_LoadUpdate, pstRequest) != 0) {
            LOG_PRINT("load or update failed!");
            UPDATE_CloseLog();
            UPDATE_Reboot();
            return -1;
        }
        iRet = UPDATE_Watch();
        if (iRet != 0) {
            if (pstRequest->CheckFlag == 0) {
                LOG_PRINT("Update failed. System reboot soon...");
                pstRequest->RebootFlag = 1;
            } else {
                LOG_PRINT("load or update failed!err:%d\n", iRet);
                pstRequest->RebootFlag = 0;
                (void)UPDATE_RemoveAllTmpFiles();
            }
        }
    }

    UPDATE_UnlockFlash();
    if (iRet == 0) {
        UPDATE_ShowResult(pstRequest);
    }
    // The worker's closing steps (update record, clean-up) run after the progress that ended
    // the watch; neither the reboot nor the end of the process may cut them off, and the
    // request must outlive every reader.
    bool bWorkerEnded = UPDATE_WaitWorkerEnd(UPDATE_WORKER_END_WAIT_MS) == 0;
    if (pstRequest->RebootFlag == 1 && pstRequest->CheckFlag == 0) {
        if (iRet == 0) {
            LOG_PRINT("Update success. System reboot now...");
        }
        UPDATE_Reboot();
    }
    if (!bWorkerEnded) {
        (void)request.release();
        logCloser.bKeepOpen = true;
    }
    return iRet;
}
