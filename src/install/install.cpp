// The install driver: one pass of a package, handed over to the package's own updater or
// written image by image, and the slave-board images that end every direct pass.
#include "install/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "flash/flash.h"
#include "install/plan.h"
#include "oem/oem.h"
#include "orchestration/relocate.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "signature/signature.h"
#include "transfer/transfer.h"
#include "version/version.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

constexpr uint32_t kGcKinds =
    IMAGE_UIMAGE | IMAGE_PROGRAM | IMAGE_UBOOT | IMAGE_CONFIG | IMAGE_BOOTLOG | IMAGE_ACTIVEX;

FILE_STRUCT_S EntryAt(const INSTALL_JOB_S *pstJob, int32_t lIndex)
{
    // A position at or beyond the table reads as an image the package does not carry.
    if (pstJob->pstFileStruct == nullptr || lIndex < 0 ||
        static_cast<uint32_t>(lIndex) >= pstJob->ulFileCount) {
        return FILE_STRUCT_S{};
    }
    return pstJob->pstFileStruct[lIndex];
}

// The updater and the customization archive are counted from the web-client image.
FILE_STRUCT_S WebRelEntry(const INSTALL_JOB_S *pstJob, int32_t lDelta)
{
    return UPDATE_WebRelEntry(FlashLayout, pstJob->pstFileStruct, pstJob->ulFileCount, lDelta);
}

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

int WriteSlot(const INSTALL_JOB_S *pstJob, MTD_SLOT_E enSlot, bool bEcho)
{
    const MTD_SLOT_S &stSlot = FlashLayout->Slot[enSlot];
    FILE_STRUCT_S stEntry = EntryAt(pstJob, stSlot.ImageIndex);
    LogEntry(stEntry, bEcho);
    if (stSlot.MtdDev == nullptr) {
        // The board has no such partition; a request for it cannot be written anywhere.
        LOG_PRINT("no flash partition for %s\n", pstJob->JobName);
        return -1;
    }
    return UPDATE_WriteFlash(stSlot.MtdDev, pstJob->pszBinFile, FlashLayout->FlashType,
                             stEntry.FileOffset, stEntry.FileLength, stEntry.FlashOffset);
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
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cp -f %s %s", FUNC_ShellQuote(from).c_str(),
                       to.c_str()) == 0) {
        (void)CMD_Ops().RunShell(szCmd);
    }
    SIGN_CarryVerified(pszBinFile, PKG_TMP_PATH);
}

int HandOver(INSTALL_JOB_S *pstJob, PKG_LINK_S *pstLink, uint32_t ulKinds,
             const FILE_STRUCT_S &stUpdater)
{
    // The worker matched the payload CRC and proved the updater's range before this pass.
    const UPDATE_REQUEST_S *pstRequest = pstJob->Request;

    char szUpdatePara[UPDATE_CMD_LEN] = {};
    int iRet = UPDATE_UnpackUpdater(&stUpdater, pstJob->pszBinFile);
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
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cp -f %s %s",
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
    if (FUNC_IsRunnable(INSTALL_APPLET_PATH)) {
        return 0;
    }
    char szCmd[UPDATE_CMD_LEN];
    if (FUNC_IsRunnable(INSTALL_ALT_APPLET_PATH)) {
        FUNC_FormatCmd(szCmd, sizeof(szCmd), "ln -s %s %s", INSTALL_ALT_APPLET_PATH,
                       INSTALL_APPLET_PATH);
    } else {
        char szSelf[INSTALL_SELF_PATH_LEN] = {};
        ssize_t len = readlink(INSTALL_SELF_EXE, szSelf, sizeof(szSelf));
        if (len < 0 || static_cast<size_t>(len) >= sizeof(szSelf)) {
            LOG_PRINT("read update link failed, error: %s\n",
                      strerror(len < 0 ? errno : ENAMETOOLONG));
            return -1;
        }
        szSelf[len] = '\0';
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cp  -f %s %s", FUNC_ShellQuote(szSelf).c_str(),
                           INSTALL_APPLET_PATH) != 0) {
            return -1;
        }
    }
    int iRet = CMD_Ops().RunShell(szCmd);
    if (iRet != 0) {
        LOG_PRINT("exec cmd %s failed\n", szCmd);
    }
    return iRet;
}

void RemountConfigReadOnly()
{
    LOG_PRINT("remount config mtd as read-only\n");
    if (FUNC_IsYaffs2Fs() == 0) {
        (void)CMD_Ops().RunShell("mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime");
    } else if (FUNC_IsJffs2Fs() == 0 || FUNC_IsSquashFs() == 0) {
        (void)CMD_Ops().RunShell("mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime");
    } else {
        LOG_PRINT("remount nothing\n");
    }
}

int DirectInstall(INSTALL_JOB_S *pstJob, uint32_t ulKinds)
{
    UPDATE_LoadLanguage();

    int iRet = ProvideApplets();
    if (iRet != 0) {
        return iRet;
    }

    FILE_STRUCT_S stCustom = WebRelEntry(pstJob, PKG_CUSTOM_INDEX_DELTA);
    LOG_WRITE("customization length: %d.\n", static_cast<int>(stCustom.FileLength));
    // A boot-loader pass leaves the customization alone.
    if (stCustom.FileLength != 0 && (ulKinds & IMAGE_UBOOT) == 0) {
        LOG_WRITE("update custom file.\n");
        iRet = UPDATE_UnpackFile(pstJob->pszBinFile, stCustom.FileOffset, stCustom.FileLength,
                                 INSTALL_CUSTOM_ZIP);
        if (iRet != 0) {
            LOG_WRITE("update unpack custom file failed.\n");
            return iRet;
        }
        LOG_WRITE("update UPDATE_LoadCustom.\n");
        if (UPDATE_LoadCustom(INSTALL_CUSTOM_ZIP) != 0) {
            LOG_WRITE("load custom failed.\n");
        }
    }

    if ((ulKinds & kGcKinds) != 0) {
        FUNC_KillJffs2Gc();
    }

    for (const PLAN_IMAGE_STEP_S &stStep : PlanImageSteps) {
        if ((ulKinds & stStep.ulKinds) != 0) {
            LOG_PRINT("%s", stStep.pszStart);
            iRet = WriteSlot(pstJob, stStep.enSlot, stStep.bEchoEntry);
            if (iRet != 0 && stStep.pszFail != nullptr) {
                LOG_WRITE("%s", stStep.pszFail);
                return iRet;
            }
        }
        UPDATE_SetRate(stStep.ulRate);
    }

    if ((ulKinds & IMAGE_CONFIG) != 0) {
        RemountConfigReadOnly();
        LOG_PRINT("loading config....\n");
        (void)WriteSlot(pstJob, MTD_CONFIG, false);
    }

    return UPDATE_LoadSlave(pstJob);
}

} // namespace

int UPDATE_InstallPackage(INSTALL_JOB_S *pstJob, PKG_LINK_S *pstLink)
{
    pstLink->iLinked = 0;
    uint32_t ulKinds = pstJob->JobType;

    LOG_WRITE("rm oem \n");
    char szCmd[UPDATE_CMD_LEN];
    FUNC_FormatCmd(szCmd, sizeof(szCmd), "rm -rf %s", INSTALL_OEM_DIR);
    int iRet = CMD_Ops().RunShell(szCmd);
    if (iRet != 0) {
        LOG_WRITE("rm oem : %s failed.\n", szCmd);
        return iRet;
    }

    FILE_STRUCT_S stUpdater = WebRelEntry(pstJob, PKG_UPDATER_INDEX_DELTA);
    if ((ulKinds & IMAGE_UPDATE) != 0 && stUpdater.FileLength != 0) {
        return HandOver(pstJob, pstLink, ulKinds, stUpdater);
    }
    return DirectInstall(pstJob, ulKinds);
}

int UPDATE_LoadSlave(const INSTALL_JOB_S *pstJob)
{
    for (const PLAN_IMAGE_STEP_S &stStep : PlanSlaveSteps) {
        bool bPresent = FlashLayout->PartTable != nullptr &&
                        FlashLayout->PartTable[stStep.iPartition].Size != 0;
        if ((pstJob->JobType & stStep.ulKinds) != 0 && bPresent) {
            LOG_PRINT("%s", stStep.pszStart);
            int iRet = WriteSlot(pstJob, stStep.enSlot, false);
            if (iRet != 0) {
                LOG_WRITE("%s", stStep.pszFail);
                return iRet;
            }
        }
        if (stStep.ulRate != 0) {
            UPDATE_SetRate(stStep.ulRate);
        }
    }
    return 0;
}
