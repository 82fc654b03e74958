// The partition writer: puts one image into one flash partition by running the flash
// applets or the device's NAND tools as child processes, with retries; plus the nvram set
// request, the stop of the JFFS2 garbage collectors and the NOR unlock after an update.
#include "flash/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/package.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/mtd.h"
#include "runtime/text.h"
#include "transfer/transfer.h"
#include "version/version.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

uint32_t ProbeRootFs()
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

void SetRate(uint32_t ulRate)
{
    UPDATE_SetRate(ulRate);
}

// True when pszDev is the device of the slot; an absent slot matches nothing.
bool IsSlot(const char *pszDev, MTD_SLOT_E eSlot)
{
    if (FlashLayout == nullptr || pszDev == nullptr) {
        return false;
    }
    const char *pszSlotDev = FlashLayout->Slot[eSlot].MtdDev;
    return pszSlotDev != nullptr && strcmp(pszSlotDev, pszDev) == 0;
}

// The command lines below are split into words at spaces and tabs and run without a shell,
// so a path must be one word that FUNC_RunCmdLine accepts. Shell quoting would not help
// here (the quotes would reach the program as part of the path); a path that would split
// into several arguments, or be refused by the word limit only after an erase, is refused
// before anything runs.
bool IsOneWord(const char *pszWord)
{
    if (pszWord == nullptr || *pszWord == '\0' || strpbrk(pszWord, " \t") != nullptr ||
        strlen(pszWord) > UPDATE_CMD_WORD_LEN - 1) {
        LOG_PRINT("Invalid argument: '%s' is not one word of at most %zu characters\n",
                  pszWord != nullptr ? pszWord : "", UPDATE_CMD_WORD_LEN - 1);
        return false;
    }
    return true;
}

unsigned long Ul(uint32_t ulValue)
{
    return static_cast<unsigned long>(ulValue);
}

// Runs a NOR command line up to UPDATE_WRITE_ATTEMPTS times, 1 s apart.
int RunNorAttempts(const char *pszCmd)
{
    LOG_PRINT("%s\n", pszCmd);
    for (int i = 0; i < UPDATE_WRITE_ATTEMPTS; ++i) {
        int iRet = FlashDeps.pfnRunCmdLine(pszCmd);
        if (iRet == 0) {
            return 0;
        }
        LOG_PRINT("NOR flash write failed[%d] error [%d]\n", i, iRet);
        if (i == UPDATE_WRITE_ATTEMPTS - 1) {
            LOG_PRINT("NOR flash write final failed.");
            return -1;
        }
        (void)FlashDeps.pfnSleep(1);
    }
    return -1;
}

// One NAND write with its retries.
struct NAND_ATTEMPTS_S {
    const char *pszErase; // run again before every retry; null when the tool erases itself
    const char *pszWrite;
    bool bReadBack; // the image is read back from pszMtdDev after the tool succeeded
    const char *pszMtdDev;
    const char *pszBinFile;
    uint32_t ulFileOffset;
    uint32_t ulFileLength;
    NAND_IMAGE_FORM_E eForm;
};

// Runs the write up to UPDATE_WRITE_ATTEMPTS times, 1 s apart: 0 once an attempt succeeded
// (and read back equal), -1 after the last failed one, or the status of a failed erase.
int RunNandAttempts(const NAND_ATTEMPTS_S &stAttempts)
{
    for (int i = 0; i < UPDATE_WRITE_ATTEMPTS; ++i) {
        // A failed attempt may have programmed pages, and a NAND page is never programmed
        // twice without an erase between.
        if (i > 0 && stAttempts.pszErase != nullptr) {
            LOG_PRINT("%s\n", stAttempts.pszErase);
            int iErase = FlashDeps.pfnRunCmdLine(stAttempts.pszErase);
            if (iErase != 0) {
                LOG_WRITE("Erase flash failed, err=%d\n", iErase);
                LOG_PRINT("Erase flash failed.");
                return iErase;
            }
        }
        int iWrite = FlashDeps.pfnRunCmdLine(stAttempts.pszWrite);
        if (iWrite == 0 && stAttempts.bReadBack) {
            iWrite = FlashDeps.pfnVerifyNand(stAttempts.pszMtdDev, stAttempts.pszBinFile,
                                             stAttempts.ulFileOffset, stAttempts.ulFileLength,
                                             stAttempts.eForm, nullptr);
        }
        if (iWrite == 0) {
            return 0;
        }
        LOG_PRINT("NAND flash write failed[%d].\n", i);
        if (i == UPDATE_WRITE_ATTEMPTS - 1) {
            LOG_PRINT("NAND flash write final failed.");
            return -1;
        }
        (void)FlashDeps.pfnSleep(1);
    }
    return -1;
}

enum class WriterKind {
    Install,     // UPDATE_WriteFlash
    SingleImage, // UPDATE_WriteImageFlash
};

int WriteFlash(WriterKind eKind, const char *pszMtdDev, const char *pszBinFile,
               uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulFileLength,
               uint32_t ulFlashOffset)
{
    const bool bInstall = eKind == WriterKind::Install;
    const uint32_t ulRoot = FlashDeps.pfnRootFs();
    const bool bPlainRoot = ulRoot == 0;
    const bool bProgramDev = IsSlot(pszMtdDev, MTD_PROGRAM) || IsSlot(pszMtdDev, MTD_ACTIVEX);
    const bool bProgram = bProgramDev && (!bInstall || (ulRoot & ROOT_FS_YAFFS2) != 0);
    const bool bBoot = bInstall && bPlainRoot &&
                       (IsSlot(pszMtdDev, MTD_BOOTLOAD) || IsSlot(pszMtdDev, MTD_TVCONFIG));
    const bool bConfig = IsSlot(pszMtdDev, MTD_CONFIG);
    const char *pszHost = bInstall ? UPDATE_APPLET_HOST : UPDATE_IMAGE_APPLET_HOST;

    LOG_PRINT("Begin write flash, mtd:%s\n", pszMtdDev != nullptr ? pszMtdDev : "");
    if (!IsOneWord(pszMtdDev)) {
        return -1;
    }
    // An entry of length 0 is an image the package does not carry. Nothing may run for it:
    // flashcp reads a length of 0 as the whole file, which on NOR would put the package
    // itself over the chip from the image's flash offset, and on NAND the erase alone would
    // wipe a partition that nothing refills. The configuration partition is only emptied,
    // which needs no image.
    if (!bConfig && ulFileLength == 0) {
        LOG_PRINT("no image for %s in %s, partition left as it is\n", pszMtdDev,
                  pszBinFile != nullptr ? pszBinFile : "");
        return 0;
    }
    // During an install the image is a range of the package, and the CRC covers only what
    // follows the header: a range starting inside the header would put unchecked bytes into
    // flash.
    if (bInstall && !bConfig && ulFileOffset < PKG_HEADER_SIZE) {
        LOG_PRINT("image at %lu lies inside the header of %s, nothing written\n", Ul(ulFileOffset),
                  pszBinFile != nullptr ? pszBinFile : "");
        return -1;
    }
    // A table entry that reaches past the end of the package (the header is not covered by
    // the CRC) could only fail after the erase: refuse it while the partition is intact.
    struct stat stFile {};
    if (!bConfig && pszBinFile != nullptr && stat(pszBinFile, &stFile) == 0 &&
        S_ISREG(stFile.st_mode) &&
        static_cast<uint64_t>(ulFileOffset) + ulFileLength >
            static_cast<uint64_t>(stFile.st_size)) {
        LOG_PRINT("image at %lu length %lu lies beyond the end of %s (%lld bytes), nothing "
                  "written\n",
                  Ul(ulFileOffset), Ul(ulFileLength), pszBinFile,
                  static_cast<long long>(stFile.st_size));
        return -1;
    }
    char szCmd[UPDATE_CMD_LEN];

    if (ulFlashType == FLASH_TYPE_NOR) {
        if (bConfig) {
            if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "%s flash_eraseall %s", pszHost, pszMtdDev) !=
                0) {
                return -1;
            }
        } else {
            // During an install the image goes through the whole chip at its absolute
            // offset; a single image goes through its partition device.
            if (!IsOneWord(pszBinFile) ||
                FUNC_FormatCmd(szCmd, sizeof(szCmd), "%s flashcp -g %lu -l %lu -o %lu %s %s",
                               pszHost, Ul(ulFileOffset), Ul(ulFileLength), Ul(ulFlashOffset),
                               pszBinFile, bInstall ? "/dev/mtd0" : pszMtdDev) != 0) {
                return -1;
            }
        }
        if (RunNorAttempts(szCmd) != 0) {
            return -1;
        }
        LOG_PRINT("Write flash over.");
        return 0;
    }

    if (bInstall && bConfig && bPlainRoot) {
        (void)FlashDeps.pfnRunShell("rm -rf /var/runtime/*");
        LOG_PRINT("rm -rf /var/runtime/*.");
        return 0;
    }

    // Everything the write needs is checked before the erase, so a write that could never
    // run does not leave the partition erased.
    const char *pszWriteFmt = nullptr;
    const char *pszConsole = nullptr;
    if (!bConfig) {
        if (!IsOneWord(pszBinFile)) {
            return -1;
        }
        if (bBoot && IsSlot(pszMtdDev, MTD_BOOTLOAD)) {
            pszWriteFmt = "/usr/sbin/nandwrite_mboot -g %lu -l %lu -m %s";
            pszConsole = "MTD_BOOTLOAD";
        } else if (bBoot) {
            pszWriteFmt = "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip %lu -s %lu %s";
            pszConsole = "MTD_BOOTLOAD";
        } else if (bProgram) {
            pszWriteFmt = "/usr/sbin/nandwrite -o %s -g %lu -l %lu -m %s";
            pszConsole = bInstall ? "MTD_PROGRAM" : nullptr;
        } else {
            pszWriteFmt = "/usr/sbin/nandwrite -p %s -g %lu -l %lu -m %s";
        }
    }
    char szWrite[UPDATE_CMD_LEN] = "";
    if (pszWriteFmt != nullptr) {
        int iFmt = bBoot ? FUNC_FormatCmd(szWrite, sizeof(szWrite), pszWriteFmt, Ul(ulFileOffset),
                                          Ul(ulFileLength), pszBinFile)
                         : FUNC_FormatCmd(szWrite, sizeof(szWrite), pszWriteFmt, pszMtdDev,
                                          Ul(ulFileOffset), Ul(ulFileLength), pszBinFile);
        if (iFmt != 0) {
            return -1;
        }
    }

    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "%s flash_eraseall %s", pszHost, pszMtdDev) != 0) {
        return -1;
    }
    LOG_PRINT("%s\n", szCmd);
    int iErase = FlashDeps.pfnRunCmdLine(szCmd);
    if (iErase != 0) {
        LOG_WRITE("Erase flash failed, err=%d\n", iErase);
        LOG_PRINT("Erase flash failed.");
        return iErase;
    }

    if (pszWriteFmt != nullptr) {
        if (pszConsole != nullptr) {
            (void)printf("%s\n", pszConsole);
            (void)fflush(stdout);
        }
        LOG_PRINT("%s\n", szWrite);
        // The nandwrite forms are read back; ubiupdatevol writes a UBI volume, whose erase
        // blocks UBI itself erases as it goes, so erasing the partition under it again would
        // only destroy the volume's headers.
        const NAND_ATTEMPTS_S stAttempts{IsSlot(pszMtdDev, MTD_TVCONFIG) && bBoot ? nullptr : szCmd,
                                         szWrite,
                                         !bBoot,
                                         pszMtdDev,
                                         pszBinFile,
                                         ulFileOffset,
                                         ulFileLength,
                                         bProgram ? NAND_FORM_OOB : NAND_FORM_PLAIN};
        int iRet = RunNandAttempts(stAttempts);
        if (iRet != 0) {
            return iRet;
        }
        if (bInstall && bPlainRoot && IsSlot(pszMtdDev, MTD_TVCONFIG)) {
            NVRAM_ITEM_S stItem{};
            FUNC_CopyText(stItem.Name, "sync_mmap");
            FUNC_CopyText(stItem.Value, "1");
            (void)FlashDeps.pfnSetEnv(&stItem);
        }
    }
    LOG_PRINT("Write flash over.");
    return 0;
}

void SleepMs(unsigned ulMs)
{
    (void)usleep(static_cast<useconds_t>(ulMs) * 1000);
}

int RunFetch(const char *pszCmd, const char *pszLocalFile)
{
    return CMD_Ops().RunShellWatched(pszCmd, pszLocalFile, UPDATE_IMAGE_FETCH_MAX_STALL * 1000,
                                     SleepMs);
}

int RunCmdLine(const char *pszCmd)
{
    return CMD_Ops().RunCmdLine(pszCmd);
}

int RunShell(const char *pszCmd)
{
    return CMD_Ops().RunShell(pszCmd);
}

} // namespace

const UPDATE_FLASH_DEPS_S FlashDepsDefault = {
    ::sleep,       RunCmdLine, RunShell, ProbeRootFs,
    SetEnvToFlash, SetRate,    RunFetch, UPDATE_VerifyNandImage,
};
UPDATE_FLASH_DEPS_S FlashDeps = FlashDepsDefault;

int UPDATE_WriteFlash(const char *pszMtdDev, const char *pszBinFile, uint32_t ulFlashType,
                      uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    return WriteFlash(WriterKind::Install, pszMtdDev, pszBinFile, ulFlashType, ulFileOffset,
                      ulFileLength, ulFlashOffset);
}

int UPDATE_WriteImageFlash(const char *pszMtdDev, const char *pszBinFile, uint32_t ulFlashType,
                           uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    return WriteFlash(WriterKind::SingleImage, pszMtdDev, pszBinFile, ulFlashType, ulFileOffset,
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
    int iCount = FUNC_CountMtd();
    for (int i = 0; i < iCount; ++i) {
        char szCmd[UPDATE_CMD_LEN];
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "killall -9 jffs2_gcd_mtd%d", i) != 0) {
            continue;
        }
        LOG_PRINT("kill cmd %s\n", szCmd);
        (void)FlashDeps.pfnRunShell(szCmd);
    }
}

void UPDATE_UnlockFlash()
{
    if (FlashLayout == nullptr || FlashLayout->FlashType != FLASH_TYPE_NOR) {
        return;
    }
    static constexpr const char kChip[] = "/dev/mtd0";
    MtdOps &ops = MTD_Ops();
    MtdFd fd(ops.Open(kChip, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        LOG_PRINT("failed to open %s, error %s!\n", kChip, strerror(errno));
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
