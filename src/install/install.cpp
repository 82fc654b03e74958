// The install driver: one pass of a package, handed over to the package's own updater or
// written image by image, and the slave-board images that end every direct pass.
#include "install/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "flash/flash.h"
#include "flash/write_progress.h"
#include "install/plan.h"
#include "oem/oem.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/progress.h"
#include "runtime/relocate.h"
#include "runtime/scratch.h"
#include "runtime/text.h"
#include "signature/signature.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// The entry's name may fill its field without a terminator.
int NameLen(const FILE_STRUCT_S &stEntry)
{
    return static_cast<int>(strnlen(stEntry.FileName, sizeof(stEntry.FileName)));
}

void LogEntry(const FILE_STRUCT_S &stEntry, bool bEcho)
{
    if (bEcho) {
        LOG_PRINT("read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n",
                  NameLen(stEntry), stEntry.FileName, static_cast<int>(stEntry.FileLength),
                  static_cast<int>(stEntry.FileOffset), static_cast<int>(stEntry.FlashOffset));
    } else {
        LOG_WRITE("read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n",
                  NameLen(stEntry), stEntry.FileName, static_cast<int>(stEntry.FileLength),
                  static_cast<int>(stEntry.FileOffset), static_cast<int>(stEntry.FlashOffset));
    }
}

// The progress mark published last before step ulIndex of the pass (0 before the first):
// where the step's write starts from.
uint32_t RateBefore(const PLAN_PASS_S &stPass, uint32_t ulIndex)
{
    uint32_t ulRate = 0;
    for (uint32_t i = 0; i < ulIndex && i < stPass.ulStepCount; ++i) {
        if (stPass.astStep[i].pstRow->ulRate != 0) {
            ulRate = stPass.astStep[i].pstRow->ulRate;
        }
    }
    return ulRate;
}

// One planned step: its start text, the entry, the planned write; rate after it whether it
// ran or not. 0, or the write's result when the step's failure ends the pass.
int RunStep(const INSTALL_JOB_S *pstJob, const PLAN_PASS_S &stPass, uint32_t ulIndex)
{
    const PLAN_STEP_S &stStep = stPass.astStep[ulIndex];
    const PLAN_IMAGE_STEP_S &stRow = *stStep.pstRow;
    if (stStep.iRuns == 1) {
        if (stRow.enSlot == MTD_CONFIG) {
            if (UPDATE_BeginChange(UPDATE_CHANGE_FLASH) != 0) {
                return -1;
            }
            LOG_PRINT("remount config mtd as read-only\n");
            if (stStep.pszRemount != nullptr) {
                (void)CMD_Ops().RunShell(stStep.pszRemount);
            } else {
                LOG_PRINT("remount nothing\n");
            }
        }
        LOG_PRINT("%s", stRow.pszStart);
        LogEntry(stStep.stEntry, stRow.bEchoEntry);
        int iRet = -1;
        if (stStep.iNoPartition == 1) {
            // The board has no such partition; a request for it cannot be written anywhere.
            LOG_PRINT("no flash partition for %s\n", pstJob->JobName);
        } else {
            // The longest steps show their bytes going by, up to just below their own mark.
            const WriteRateBand band(RateBefore(stPass, ulIndex), stRow.ulRate);
            iRet = UPDATE_RunFlashWrite(&stStep.stWrite);
        }
        if (iRet != 0 && stRow.pszFail != nullptr) {
            LOG_WRITE("%s", stRow.pszFail);
            return iRet;
        }
    }
    if (stRow.ulRate != 0) {
        UPDATE_SetRate(stRow.ulRate);
    }
    return 0;
}

bool IsSlaveStep(const PLAN_STEP_S &stStep)
{
    for (const PLAN_IMAGE_STEP_S &stRow : PlanSlaveSteps) {
        if (stStep.pstRow == &stRow) {
            return true;
        }
    }
    return false;
}

// The relaunched updater checks the package it is handed again: its signature goes with it,
// and the copy counts as the package this run checked.
void RelocateSignature(const char *pszBinFile)
{
    if (SIGN_TrustedKeyCount() == 0) {
        return;
    }
    const std::string from = std::string(pszBinFile) + SIGN_SUFFIX;
    const std::string to = std::string(PKG_TMP_PATH) + SIGN_SUFFIX;
    char szCmd[UPDATE_CMD_LEN];
    if (UPDATE_PrepareFixedName(to.c_str()) == 0 &&
        FUNC_FormatCmd(szCmd, sizeof(szCmd), "cp -f %s %s", FUNC_ShellQuote(from).c_str(),
                       to.c_str()) == 0) {
        (void)CMD_Ops().RunShell(szCmd);
    }
    SIGN_CarryVerified(pszBinFile, PKG_TMP_PATH);
}

int HandOver(INSTALL_JOB_S *pstJob, PKG_LINK_S *pstLink, uint32_t ulKinds,
             const FILE_STRUCT_S &stUpdater)
{
    // The worker matched the payload CRC and the plan proved the updater's range.
    const UPDATE_REQUEST_S *pstRequest = pstJob->Request;

    char szUpdatePara[UPDATE_CMD_LEN] = {};
    int iRet = UPDATE_UnpackCheckedUpdater(&stUpdater, pstJob->pszBinFile, PKG_CRC_HELD);
    if (iRet != 0) {
        return iRet;
    }
    ulKinds &= ~static_cast<uint32_t>(IMAGE_UPDATE);
    UPDATE_AppendTypeWord(ulKinds, 0, szUpdatePara, sizeof(szUpdatePara));
    UPDATE_AppendFlagWords(pstRequest->ForceFlag, 0, szUpdatePara, sizeof(szUpdatePara));
    LOG_PRINT("after encode, szUpdatePara: %s\n", szUpdatePara);

    char szPkgDir[UPDATE_PATH_LEN] = {};
    if (UPDATE_NeedRelocate(pstJob->pszBinFile) == 1) {
        LOG_PRINT("update relocate %s -> %s\n", pstJob->pszBinFile, PKG_TMP_PATH);
        char szCmd[UPDATE_CMD_LEN];
        // cp writes through whatever stands at the fixed name: it must be the run's own link.
        if (UPDATE_PrepareFixedName(PKG_TMP_PATH) != 0 ||
            FUNC_FormatCmd(szCmd, sizeof(szCmd), "cp -f %s %s",
                           FUNC_ShellQuote(pstJob->pszBinFile).c_str(), PKG_TMP_PATH) != 0) {
            return -1;
        }
        iRet = CMD_Ops().RunShell(szCmd);
        if (iRet != 0) {
            LOG_WRITE("relocate cmd %s failed.\n", szCmd);
            return iRet;
        }
        RelocateSignature(pstJob->pszBinFile);
        FUNC_CopyText(szPkgDir, "/tmp");
    } else {
        iRet = UPDATE_GetPkgDir(pstJob->pszBinFile, szPkgDir, sizeof(szPkgDir));
        if (iRet != 0) {
            return iRet;
        }
    }

    char szPath[PKG_LINK_PATH_LEN * 2];
    (void)snprintf(szPath, sizeof(szPath), "%s/ln%s", szPkgDir, pstJob->JobName);
    FUNC_CopyText(pstLink->szLinkName, szPath);
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", szPkgDir, PKG_FILE_NAME);
    FUNC_CopyText(pstLink->szTarget, szPath);
    // A name an earlier run left there is replaced: the package must come back after the pass.
    iRet = UPDATE_CreatePkgLink(pstLink);
    if (iRet != 0) {
        return iRet;
    }
    pstLink->iLinked = 1;

    UPDATE_SetRate(20);
    return UPDATE_LaunchPackageUpdater(szPkgDir, szUpdatePara);
}

// "/tmp/busybox" must run this tool's applets for the partition writer.
int ProvideApplets()
{
    return UPDATE_ProvideAppletHost(INSTALL_ALT_APPLET_PATH);
}

int DirectInstall(INSTALL_JOB_S *pstJob, const PLAN_PASS_S &stPass)
{
    // The language, the customization and the collectors are the device's from here on.
    if (UPDATE_BeginChange(UPDATE_CHANGE_DEVICE) != 0) {
        return -1;
    }
    UPDATE_LoadLanguage();

    int iRet = ProvideApplets();
    if (iRet != 0) {
        return iRet;
    }

    LOG_WRITE("customization length: %d.\n", static_cast<int>(stPass.ulCustomLength));
    const FILE_STRUCT_S &stCustom = stPass.stCustom;
    if (stCustom.FileLength != 0) {
        LOG_WRITE("update custom file.\n");
        iRet = UPDATE_UnpackFile(pstJob->pszBinFile, stCustom.FileOffset, stCustom.FileLength,
                                 OEM_CUSTOM_ZIP);
        if (iRet != 0) {
            LOG_WRITE("update unpack custom file failed.\n");
            return iRet;
        }
        LOG_WRITE("update UPDATE_LoadCustom.\n");
        if (UPDATE_LoadCustom(OEM_CUSTOM_ZIP) != 0) {
            LOG_WRITE("load custom failed.\n");
        }
    }

    if (stPass.iKillGc == 1) {
        FUNC_KillJffs2Gc();
    }

    for (uint32_t i = 0; i < stPass.ulStepCount; ++i) {
        if (IsSlaveStep(stPass.astStep[i])) {
            break;
        }
        iRet = RunStep(pstJob, stPass, i);
        if (iRet != 0) {
            return iRet;
        }
    }
    return UPDATE_LoadSlave(pstJob);
}

} // namespace

int UPDATE_InstallPackage(INSTALL_JOB_S *pstJob, PKG_LINK_S *pstLink)
{
    pstLink->iLinked = 0;
    const PLAN_PASS_S *pstPass = pstJob->pstPass;
    if (pstPass == nullptr) {
        LOG_PRINT("no install plan for %s\n", pstJob->JobName);
        return -1;
    }

    LOG_WRITE("rm oem \n");
    char szCmd[UPDATE_CMD_LEN];
    FUNC_FormatCmd(szCmd, sizeof(szCmd), "rm -rf %s", OEM_DIR);
    int iRet = CMD_Ops().RunShell(szCmd);
    if (iRet != 0) {
        LOG_WRITE("rm oem : %s failed.\n", szCmd);
        return iRet;
    }

    if (pstPass->iHandOver == 1) {
        return HandOver(pstJob, pstLink, pstPass->ulJobType, pstPass->stUpdater);
    }
    return DirectInstall(pstJob, *pstPass);
}

int UPDATE_LoadSlave(const INSTALL_JOB_S *pstJob)
{
    const PLAN_PASS_S *pstPass = pstJob->pstPass;
    if (pstPass == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < pstPass->ulStepCount; ++i) {
        const PLAN_STEP_S &stStep = pstPass->astStep[i];
        if (IsSlaveStep(stStep)) {
            int iRet = RunStep(pstJob, *pstPass, i);
            if (iRet != 0) {
                return iRet;
            }
        }
    }
    return 0;
}
