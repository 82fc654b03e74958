// The partition writer's executor: carries out a planned write (write_plan.cpp) by running
// the flash applets or the device's NAND tools as child processes, with retries and the NAND
// read-back; plus the nvram set request, the stop of the JFFS2 garbage collectors and the NOR
// unlock after an update.
#include "flash/flash.h"
#include "flash/write_progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/trust.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/mtd.h"
#include "runtime/progress.h"
#include "runtime/text.h"
#include "update_config.h"
#include "version/version.h"

// Carries a write from request to result: the two public entry points differ only in the writer
// kind they pass to WriteFlash, which gathers the file size, layout and root file system kinds,
// has the planner turn them into command lines, and runs the plan at once. The plan's kind then
// selects a NOR, NAND, emptying or do-nothing path. Commands go through CMD_Ops and raw device
// access through MTD_Ops. The global FlashLayout must be set beforehand for partitions to be
// recognised; with a null layout no device matches a slot.
static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// Runs a NOR command line up to UPDATE_WRITE_ATTEMPTS times, UPDATE_WRITE_PAUSE_S apart.
int RunNorAttempts(const FLASH_WRITE_PLAN_S &stPlan)
{
    const char *pszCmd = stPlan.szWrite;
    LOG_PRINT("%s\n", pszCmd);
    for (int i = 0; i < UPDATE_WRITE_ATTEMPTS; ++i) {
        int iRet = UPDATE_RunWriteCommand(stPlan, pszCmd);
        if (iRet == 0) {
            return 0;
        }
        LOG_PRINT("NOR flash write failed[%d] error [%d]\n", i, iRet);
        if (i == UPDATE_WRITE_ATTEMPTS - 1) {
            LOG_PRINT("NOR flash write final failed.");
            return -1;
        }
        (void)sleep(UPDATE_WRITE_PAUSE_S);
    }
    return -1;
}

// Runs the write up to UPDATE_WRITE_ATTEMPTS times, UPDATE_WRITE_PAUSE_S apart: 0 once an
// attempt succeeded (and read back equal), -1 after the last failed one, or the status of a
// failed erase.
int RunNandAttempts(const FLASH_WRITE_PLAN_S &stPlan)
{
    for (int i = 0; i < UPDATE_WRITE_ATTEMPTS; ++i) {
        // A failed attempt may have programmed pages, and a NAND page is never programmed
        // twice without an erase between.
        if (i > 0 && stPlan.iEraseBeforeRetry == 1) {
            LOG_PRINT("%s\n", stPlan.szErase);
            int iErase = CMD_Ops().RunCmdLine(stPlan.szErase);
            if (iErase != 0) {
                LOG_WRITE("Erase flash failed, err=%d\n", iErase);
                LOG_PRINT("Erase flash failed.");
                return iErase;
            }
        }
        int iWrite = UPDATE_RunWriteCommand(stPlan, stPlan.szWrite);
        if (iWrite == 0 && stPlan.iReadBack == 1) {
            iWrite = UPDATE_VerifyNandImageDigest(stPlan.pszMtdDev, stPlan.pszBinFile,
                                                  stPlan.ulFileOffset, stPlan.ulFileLength,
                                                  stPlan.eForm, stPlan.pucDigest, nullptr);
        }
        if (iWrite == 0) {
            return 0;
        }
        LOG_PRINT("NAND flash write failed[%d].\n", i);
        if (iWrite == PKG_ERR_CHANGED) {
            LOG_PRINT("NAND flash write final failed.");
            return -1;
        }
        if (i == UPDATE_WRITE_ATTEMPTS - 1) {
            LOG_PRINT("NAND flash write final failed.");
            return -1;
        }
        (void)sleep(UPDATE_WRITE_PAUSE_S);
    }
    return -1;
}

int RunNand(const FLASH_WRITE_PLAN_S &stPlan)
{
    LOG_PRINT("%s\n", stPlan.szErase);
    int iErase = CMD_Ops().RunCmdLine(stPlan.szErase);
    if (iErase != 0) {
        LOG_WRITE("Erase flash failed, err=%d\n", iErase);
        LOG_PRINT("Erase flash failed.");
        return iErase;
    }
    if (stPlan.szWrite[0] != '\0') {
        if (stPlan.pszConsole != nullptr) {
            (void)printf("%s\n", stPlan.pszConsole);
            (void)fflush(stdout);
        }
        LOG_PRINT("%s\n", stPlan.szWrite);
        int iRet = RunNandAttempts(stPlan);
        if (iRet != 0) {
            return iRet;
        }
        if (stPlan.iBootArea == 1 && stPlan.iReadBack != 1) {
            LOG_PRINT("boot area not verified: the boot-loader writer of this board lays %s "
                      "out in its own form, nothing read back\n",
                      stPlan.pszMtdDev);
            UPDATE_RecordChange(UPDATE_CHANGE_BOOT_UNCHECKED);
        }
        if (stPlan.iSetSyncMmap == 1) {
            NVRAM_ITEM_S stItem{};
            FUNC_CopyText(stItem.Name, "sync_mmap");
            FUNC_CopyText(stItem.Value, "1");
            (void)SetEnvToFlash(&stItem);
        }
    }
    LOG_PRINT("Write flash over.");
    return 0;
}

int WriteFlash(uint32_t ulWriter, const char *pszMtdDev, const char *pszBinFile,
               uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulFileLength,
               uint32_t ulFlashOffset)
{
    struct stat stFile {};
    uint64_t ullFileSize = FLASH_FILE_SIZE_UNKNOWN;
    if (pszBinFile != nullptr && stat(pszBinFile, &stFile) == 0 && S_ISREG(stFile.st_mode)) {
        ullFileSize = static_cast<uint64_t>(stFile.st_size);
    }
    const FLASH_WRITE_INPUT_S stInput{ulWriter,
                                      FlashLayout,
                                      ulFlashType,
                                      UPDATE_ProbeRootFs(),
                                      pszMtdDev,
                                      pszBinFile,
                                      ullFileSize,
                                      ulFileOffset,
                                      ulFileLength,
                                      ulFlashOffset,
                                      UPDATE_BootWriterOwnLayout()};
    FLASH_WRITE_PLAN_S stPlan;
    UPDATE_PlanFlashWrite(&stInput, &stPlan);
    return UPDATE_RunFlashWrite(&stPlan);
}

} // namespace

// The probes answer 0 for a match, hence the comparisons. A result of 0 means none of the three
// matched, which the planner treats as a plain root.
uint32_t UPDATE_ProbeRootFs()
{
    uint32_t ulKinds = 0;
    if (FUNC_IsYaffs2Fs() == 0) {
        ulKinds |= ROOT_FS_YAFFS2;
    }
    if (FUNC_IsJffs2Fs() == 0) {
        ulKinds |= ROOT_FS_JFFS2;
    }
    if (FUNC_IsSquashFs() == 0) {
        ulKinds |= ROOT_FS_SQUASHFS;
    }
    return ulKinds;
}

int UPDATE_RunFlashWrite(const FLASH_WRITE_PLAN_S *pstPlan)
{
    LOG_PRINT("Begin write flash, mtd:%s\n",
              pstPlan->pszMtdDev != nullptr ? pstPlan->pszMtdDev : "");
    if (pstPlan->ulKind != FLASH_WRITE_NOTHING && UPDATE_BeginChange(UPDATE_CHANGE_FLASH) != 0) {
        LOG_PRINT("the update has ended, %s not written\n",
                  pstPlan->pszMtdDev != nullptr ? pstPlan->pszMtdDev : "");
        return -1;
    }
    switch (pstPlan->ulKind) {
    case FLASH_WRITE_NOTHING:
        LOG_PRINT("%s", pstPlan->szNote);
        return 0;
    case FLASH_WRITE_NOR:
        if (RunNorAttempts(*pstPlan) != 0) {
            return -1;
        }
        LOG_PRINT("Write flash over.");
        return 0;
    case FLASH_WRITE_EMPTY_CONFIG:
        (void)CMD_Ops().RunShell(pstPlan->szWrite);
        LOG_PRINT("%s.", pstPlan->szWrite);
        return 0;
    case FLASH_WRITE_NAND:
        return RunNand(*pstPlan);
    default:
        LOG_PRINT("%s", pstPlan->szNote);
        return -1;
    }
}

int UPDATE_WriteFlash(const char *pszMtdDev, const char *pszBinFile, uint32_t ulFlashType,
                      uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    return WriteFlash(FLASH_WRITER_INSTALL, pszMtdDev, pszBinFile, ulFlashType, ulFileOffset,
                      ulFileLength, ulFlashOffset);
}

int UPDATE_WriteImageFlash(const char *pszMtdDev, const char *pszBinFile, uint32_t ulFlashType,
                           uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    return WriteFlash(FLASH_WRITER_IMAGE, pszMtdDev, pszBinFile, ulFlashType, ulFileOffset,
                      ulFileLength, ulFlashOffset);
}

int SetEnvToFlash(const NVRAM_ITEM_S *pstItem)
{
    UniqueFd fd(open(UPDATE_NVRAM_DEV, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        (void)printf("open %s failed in %s at line %d\n", UPDATE_NVRAM_DEV, "SetEnvToFlash",
                     __LINE__);
        (void)fflush(stdout);
        return -1;
    }
    if (ioctl(fd.get(), UPDATE_NVRAM_SET_REQ, const_cast<NVRAM_ITEM_S *>(pstItem)) < 0) {
        (void)printf("Failed to set nvram value(%s) of %s, errno(%s)\n", pstItem->Value,
                     pstItem->Name, strerror(errno));
        (void)fflush(stdout);
        return -1;
    }
    return 0;
}

void FUNC_KillJffs2Gc()
{
    if (UPDATE_BeginChange(UPDATE_CHANGE_DEVICE) != 0) {
        return;
    }
    int iCount = FUNC_CountMtd();
    for (int i = 0; i < iCount; ++i) {
        char szCmd[UPDATE_CMD_LEN];
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "killall -9 jffs2_gcd_mtd%d", i) != 0) {
            continue;
        }
        LOG_PRINT("kill cmd %s\n", szCmd);
        (void)CMD_Ops().RunShell(szCmd);
    }
}

void UPDATE_UnlockFlash()
{
    if (FlashLayout == nullptr || FlashLayout->FlashType != FLASH_TYPE_NOR) {
        return;
    }
    MtdOps &ops = MTD_Ops();
    MtdFd fd(ops.Open(FLASH_NOR_CHIP_DEV, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        LOG_PRINT("failed to open %s, error %s!\n", FLASH_NOR_CHIP_DEV, strerror(errno));
        return;
    }
    MTD_INFO_S stInfo{};
    if (ops.GetInfo(fd.get(), &stInfo) < 0) {
        LOG_PRINT("failed to get mtd info, error %s\n", strerror(errno));
    } else if (ops.Unlock(fd.get(), 0, stInfo.size) < 0) {
        LOG_PRINT("failed to unlock flash, error %s\n", strerror(errno));
    } else {
        LOG_PRINT("unlock flash success!");
    }
}
