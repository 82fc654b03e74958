// The partition writer's command-line table: which applet or NAND tool puts one image into
// one partition, with which words, what the console shows and how a failed attempt is
// retried. Pure: the executor (writer.cpp) runs what this plans.
#include "flash/flash.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "package/package.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "update_config.h"

namespace {

constexpr const char kEmptyConfig[] = "rm -rf /var/runtime/*";

unsigned long Ul(uint32_t ulValue)
{
    return static_cast<unsigned long>(ulValue);
}

// True when pszDev is the device of the slot; an absent slot matches nothing.
bool IsSlot(const FLASH_LAYOUT_S *pstLayout, const char *pszDev, MTD_SLOT_E eSlot)
{
    if (pstLayout == nullptr || pszDev == nullptr) {
        return false;
    }
    const char *pszSlotDev = pstLayout->Slot[eSlot].MtdDev;
    return pszSlotDev != nullptr && strcmp(pszSlotDev, pszDev) == 0;
}

void Note(FLASH_WRITE_PLAN_S *pstPlan, uint32_t ulKind, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
void Note(FLASH_WRITE_PLAN_S *pstPlan, uint32_t ulKind, const char *pszFmt, ...)
{
    pstPlan->ulKind = ulKind;
    va_list args;
    va_start(args, pszFmt);
    (void)vsnprintf(pstPlan->szNote, sizeof(pstPlan->szNote), pszFmt, args);
    va_end(args);
}

// The command lines are split into words at spaces and tabs and run without a shell, so a
// path must be one word that FUNC_RunCmdLine accepts. Shell quoting would not help here (the
// quotes would reach the program as part of the path); a path that would split into several
// arguments, or be refused by the word limit only after an erase, is refused before anything
// runs.
bool IsOneWord(FLASH_WRITE_PLAN_S *pstPlan, const char *pszWord)
{
    if (pszWord == nullptr || *pszWord == '\0' || strpbrk(pszWord, " \t") != nullptr ||
        strlen(pszWord) > UPDATE_CMD_WORD_LEN - 1) {
        Note(pstPlan, FLASH_WRITE_REFUSED,
             "Invalid argument: '%s' is not one word of at most %zu characters\n",
             FUNC_OrEmpty(pszWord), UPDATE_CMD_WORD_LEN - 1);
        return false;
    }
    return true;
}

// Formats a command line into pszLine (UPDATE_CMD_LEN bytes); a line that does not fit is
// refused with the record the runtime gives an over-long line, naming only the program word
// (the rest of a line may carry a path an operator typed).
bool Line(FLASH_WRITE_PLAN_S *pstPlan, char *pszLine, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
bool Line(FLASH_WRITE_PLAN_S *pstPlan, char *pszLine, const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    int iLen = vsnprintf(pszLine, UPDATE_CMD_LEN, pszFmt, args);
    va_end(args);
    if (iLen >= 0 && static_cast<size_t>(iLen) < UPDATE_CMD_LEN) {
        return true;
    }
    int iWordLen = static_cast<int>(strcspn(pszLine, " \t"));
    Note(pstPlan, FLASH_WRITE_REFUSED,
         "command line too long (%d characters, limit %zu), not run: %.*s\n", iLen,
         UPDATE_CMD_LEN - 1, iWordLen < 32 ? iWordLen : 32, pszLine);
    pszLine[0] = '\0';
    return false;
}

void PlanNor(const FLASH_WRITE_INPUT_S *pstIn, bool bConfig, const char *pszHost,
             FLASH_WRITE_PLAN_S *pstPlan)
{
    if (bConfig) {
        if (Line(pstPlan, pstPlan->szWrite, "%s flash_eraseall %s", pszHost, pstIn->pszMtdDev)) {
            pstPlan->ulKind = FLASH_WRITE_NOR;
        }
        return;
    }
    // During an install the image goes through the whole chip at its absolute offset; a
    // single image goes through its partition device.
    const bool bInstall = pstIn->ulWriter == FLASH_WRITER_INSTALL;
    if (IsOneWord(pstPlan, pstIn->pszBinFile) &&
        Line(pstPlan, pstPlan->szWrite, "%s flashcp -g %lu -l %lu -o %lu %s %s", pszHost,
             Ul(pstIn->ulFileOffset), Ul(pstIn->ulFileLength), Ul(pstIn->ulFlashOffset),
             pstIn->pszBinFile, bInstall ? FLASH_NOR_CHIP_DEV : pstIn->pszMtdDev)) {
        pstPlan->ulKind = FLASH_WRITE_NOR;
    }
}

void PlanNand(const FLASH_WRITE_INPUT_S *pstIn, bool bConfig, const char *pszHost,
              FLASH_WRITE_PLAN_S *pstPlan)
{
    const FLASH_LAYOUT_S *pstLayout = pstIn->pstLayout;
    const char *pszDev = pstIn->pszMtdDev;
    const bool bInstall = pstIn->ulWriter == FLASH_WRITER_INSTALL;
    const bool bPlainRoot = pstIn->ulRootFs == 0;
    if (bInstall && bConfig && bPlainRoot) {
        // The configuration file system is emptied instead of erasing its partition.
        (void)snprintf(pstPlan->szWrite, sizeof(pstPlan->szWrite), "%s", kEmptyConfig);
        pstPlan->ulKind = FLASH_WRITE_EMPTY_CONFIG;
        return;
    }
    const bool bProgram =
        UPDATE_NandWriteForm(pstLayout, pszDev, pstIn->ulWriter, pstIn->ulRootFs) == NAND_FORM_OOB;
    const bool bTvConfig = IsSlot(pstLayout, pszDev, MTD_TVCONFIG);
    const bool bBootDev = IsSlot(pstLayout, pszDev, MTD_BOOTLOAD);
    const bool bBoot = bInstall && bPlainRoot && (bBootDev || bTvConfig);

    // Everything the write needs is planned before the erase, so a write that could never
    // run does not leave the partition erased.
    if (!bConfig) {
        if (!IsOneWord(pstPlan, pstIn->pszBinFile)) {
            return;
        }
        const unsigned long ulOff = Ul(pstIn->ulFileOffset);
        const unsigned long ulLen = Ul(pstIn->ulFileLength);
        const char *pszBin = pstIn->pszBinFile;
        bool bLine = false;
        if (bBoot && bBootDev) {
            bLine = Line(pstPlan, pstPlan->szWrite, "/usr/sbin/nandwrite_mboot -g %lu -l %lu -m %s",
                         ulOff, ulLen, pszBin);
            pstPlan->pszConsole = "MTD_BOOTLOAD";
        } else if (bBoot) {
            bLine = Line(pstPlan, pstPlan->szWrite,
                         "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip %lu -s %lu %s", ulOff, ulLen,
                         pszBin);
            pstPlan->pszConsole = "MTD_BOOTLOAD";
        } else {
            bLine = Line(pstPlan, pstPlan->szWrite, "/usr/sbin/nandwrite %s %s -g %lu -l %lu -m %s",
                         bProgram ? "-o" : "-p", pszDev, ulOff, ulLen, pszBin);
            pstPlan->pszConsole = bProgram && bInstall ? "MTD_PROGRAM" : nullptr;
        }
        if (!bLine) {
            pstPlan->pszConsole = nullptr;
            return;
        }
        // ubiupdatevol writes a UBI volume, whose erase blocks UBI itself erases as it goes,
        // so erasing the partition under it again would only destroy the volume's headers;
        // UBI checks the volume itself. The boot loader is the one partition a device cannot
        // recover from: its writer puts the plain image over the good blocks, as nandwrite
        // does, and it is read back the same way, unless this board's writer lays the boot
        // area out in a form of its own.
        const bool bUbi = bBoot && bTvConfig;
        const bool bBootArea = bBoot && bBootDev;
        pstPlan->iEraseBeforeRetry = bUbi ? 0 : 1;
        pstPlan->iBootArea = bBootArea ? 1 : 0;
        pstPlan->iReadBack = bUbi || (bBootArea && pstIn->iBootOwnLayout == 1) ? 0 : 1;
        pstPlan->eForm = bProgram ? NAND_FORM_OOB : NAND_FORM_PLAIN;
        pstPlan->iSetSyncMmap = bBoot && bTvConfig ? 1 : 0;
    }
    if (Line(pstPlan, pstPlan->szErase, "%s flash_eraseall %s", pszHost, pszDev)) {
        pstPlan->ulKind = FLASH_WRITE_NAND;
    }
}

} // namespace

NAND_IMAGE_FORM_E UPDATE_NandWriteForm(const FLASH_LAYOUT_S *pstLayout, const char *pszDev,
                                       uint32_t ulWriter, uint32_t ulRootFs)
{
    const bool bProgramDev =
        IsSlot(pstLayout, pszDev, MTD_PROGRAM) || IsSlot(pstLayout, pszDev, MTD_ACTIVEX);
    const bool bInstall = ulWriter == FLASH_WRITER_INSTALL;
    return bProgramDev && (!bInstall || (ulRootFs & ROOT_FS_YAFFS2) != 0) ? NAND_FORM_OOB
                                                                          : NAND_FORM_PLAIN;
}

void UPDATE_PlanFlashWrite(const FLASH_WRITE_INPUT_S *pstIn, FLASH_WRITE_PLAN_S *pstPlan)
{
    *pstPlan = FLASH_WRITE_PLAN_S{};
    pstPlan->ulKind = FLASH_WRITE_REFUSED;
    pstPlan->pszMtdDev = pstIn->pszMtdDev;
    pstPlan->pszBinFile = pstIn->pszBinFile;
    pstPlan->ulFileOffset = pstIn->ulFileOffset;
    pstPlan->ulFileLength = pstIn->ulFileLength;

    const bool bInstall = pstIn->ulWriter == FLASH_WRITER_INSTALL;
    const bool bConfig = IsSlot(pstIn->pstLayout, pstIn->pszMtdDev, MTD_CONFIG);
    const char *pszHost = bInstall ? UPDATE_BUSYBOX_PATH : UPDATE_IMAGE_APPLET_HOST;

    if (!IsOneWord(pstPlan, pstIn->pszMtdDev)) {
        return;
    }
    // An entry of length 0 is an image the package does not carry. Nothing may run for it:
    // flashcp reads a length of 0 as the whole file, which on NOR would put the package
    // itself over the chip from the image's flash offset, and on NAND the erase alone would
    // wipe a partition that nothing refills. The configuration partition is only emptied,
    // which needs no image.
    if (!bConfig && pstIn->ulFileLength == 0) {
        Note(pstPlan, FLASH_WRITE_NOTHING, "no image for %s in %s, partition left as it is\n",
             pstIn->pszMtdDev, FUNC_OrEmpty(pstIn->pszBinFile));
        return;
    }
    // During an install the image is a range of the package, and the CRC covers only what
    // follows the header: a range starting inside the header would put unchecked bytes into
    // flash.
    if (bInstall && !bConfig && pstIn->ulFileOffset < PKG_HEADER_SIZE) {
        Note(pstPlan, FLASH_WRITE_REFUSED,
             "image at %lu lies inside the header of %s, nothing written\n",
             Ul(pstIn->ulFileOffset), FUNC_OrEmpty(pstIn->pszBinFile));
        return;
    }
    // A table entry that reaches past the end of the package (the header is not covered by
    // the CRC) could only fail after the erase: refuse it while the partition is intact.
    if (!bConfig && pstIn->ullFileSize != FLASH_FILE_SIZE_UNKNOWN &&
        static_cast<uint64_t>(pstIn->ulFileOffset) + pstIn->ulFileLength > pstIn->ullFileSize) {
        Note(pstPlan, FLASH_WRITE_REFUSED,
             "image at %lu length %lu lies beyond the end of %s (%lld bytes), nothing written\n",
             Ul(pstIn->ulFileOffset), Ul(pstIn->ulFileLength), FUNC_OrEmpty(pstIn->pszBinFile),
             static_cast<long long>(pstIn->ullFileSize));
        return;
    }
    if (pstIn->ulFlashType == FLASH_TYPE_NOR) {
        PlanNor(pstIn, bConfig, pszHost, pstPlan);
    } else {
        PlanNand(pstIn, bConfig, pszHost, pstPlan);
    }
}

// A build setting, read where the writer is planned (the planner and the single-image path).
int UPDATE_BootWriterOwnLayout()
{
    return UPDATE_BOOT_WRITER_OWN_LAYOUT;
}
