// The install driver: one pass of a package, handed over to the package's own updater or
// written image by image, and the slave-board images that end every direct pass.
#include "install/install.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

#include "flash/flash.h"
#include "flash/write_progress.h"
#include "install/plan.h"
#include "oem/oem.h"
#include "package/trust.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/paths.h"
#include "runtime/progress.h"
#include "runtime/relocate.h"
#include "runtime/scratch.h"
#include "runtime/text.h"
#include "signature/signature.h"
#include "transfer/transfer.h"

// Carries out one planned pass of a package after removing the OEM directory. The plan decides the
// route: either the package's own updater is unpacked and launched with the remaining kinds as
// parameters, or the images are written here step by step. The hand-over route may first copy the
// package to a temporary path, and it records a second name for the package in the caller's link
// record, which the caller moves back afterwards. The direct route prepares the applets and the
// customization, then runs the main steps and finally the slave-board steps. Both routes report
// failure through their return value, and the first failing result ends the pass.
static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// The entry's name may fill its field without a terminator.
int NameLen(const FILE_STRUCT_S &stEntry)
{
    return static_cast<int>(strnlen(stEntry.FileName, sizeof(stEntry.FileName)));
}

// The arguments are the same either way; the flag comes from the step's table row and only selects
// which log macro receives the line.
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

// The private copy of the image a step writes; one at a time, removed after its step.
constexpr const char kImageCopyName[] = "image.bin";
constexpr const char kCustomCopyName[] = "custom.zip";
// Room left beside a copy for the tool, its writers and the files of the run.
constexpr uint64_t kCopyMargin = uint64_t{8} << 20;

// Removes a private copy on every way out of its step.
class ScratchCopy {
  public:
    explicit ScratchCopy(const char *pszPath) : m_pszPath(pszPath) {}
    ~ScratchCopy() { (void)unlink(m_pszPath); }
    ScratchCopy(const ScratchCopy &) = delete;
    ScratchCopy &operator=(const ScratchCopy &) = delete;

  private:
    const char *m_pszPath;
};

// Whether a copy of ulLength bytes fits the scratch directory's file system and the free
// memory (the directory is in RAM on the device).
bool CopyFits(uint32_t ulLength)
{
    struct statvfs stFs {};
    if (statvfs(UPDATE_ScratchDir(), &stFs) != 0) {
        return false;
    }
    const uint64_t ullFsFree = uint64_t{stFs.f_bavail} * stFs.f_frsize;
    const uint64_t ullNeed = uint64_t{ulLength} + kCopyMargin;
    return ullNeed <= ullFsFree && ullNeed <= FUNC_MemAvailable();
}

// Where no copy fits: the package itself goes to the writer, and the NAND read-back holds
// flash to the digest of the check. A write that is not read back cannot prove that, and is
// not made.
int WriteWithoutCopy(const UPDATE_PKG_TRUST_S *pstTrust, const PLAN_STEP_S &stStep)
{
    const FLASH_WRITE_PLAN_S &stPlanned = stStep.stWrite;
    const PKG_RANGE_DIGEST_S *pstRange =
        UPDATE_FindRangeDigest(pstTrust, stPlanned.ulFileOffset, stPlanned.ulFileLength);
    if (pstRange == nullptr || stPlanned.ulKind != FLASH_WRITE_NAND || stPlanned.iReadBack != 1) {
        LOG_PRINT("no room for a private copy of the image for %s (%lu bytes) and no read-back "
                  "that could prove it, nothing written\n",
                  stPlanned.pszMtdDev, static_cast<unsigned long>(stPlanned.ulFileLength));
        return -1;
    }
    UniqueBlock<FLASH_WRITE_PLAN_S> plan(
        static_cast<FLASH_WRITE_PLAN_S *>(malloc(sizeof(FLASH_WRITE_PLAN_S))));
    if (!plan) {
        return -1;
    }
    *plan = stPlanned;
    plan->pucDigest = pstRange->Digest;
    LOG_PRINT("no room for a private copy of the image for %s (%lu bytes): written from the "
              "package, its read-back held to the package's check\n",
              stPlanned.pszMtdDev, static_cast<unsigned long>(stPlanned.ulFileLength));
    return UPDATE_RunFlashWrite(plan.get());
}

// The step's write, from a private copy of its range checked against the digest of the
// package's read pass. The copy holds the range at its own offset (the bytes before it are
// a hole, which takes no room), so the writer is planned again from the same input with only
// the file changed: the command lines keep their words, naming the copy for the package.
int WriteChecked(const UPDATE_PKG_TRUST_S *pstTrust, const PLAN_STEP_S &stStep)
{
    const FLASH_WRITE_PLAN_S &stPlanned = stStep.stWrite;
    const bool bReadsPackage =
        stStep.pstRow->enSlot != MTD_CONFIG && stPlanned.ulFileLength != 0 &&
        (stPlanned.ulKind == FLASH_WRITE_NOR ||
         (stPlanned.ulKind == FLASH_WRITE_NAND && stPlanned.szWrite[0] != '\0'));
    if (!bReadsPackage) {
        return UPDATE_RunFlashWrite(&stPlanned);
    }
    if (!CopyFits(stPlanned.ulFileLength)) {
        return WriteWithoutCopy(pstTrust, stStep);
    }
    char szCopy[UPDATE_CMD_WORD_LEN];
    UniqueFd fd(UPDATE_ScratchPath(kImageCopyName, szCopy, sizeof(szCopy)) == 0
                    ? UPDATE_ScratchCreate(kImageCopyName, 0600)
                    : -1);
    if (!fd.valid()) {
        LOG_PRINT("private copy %s not created (%s), nothing written\n", kImageCopyName,
                  strerror(errno));
        return -1;
    }
    const ScratchCopy remover(szCopy);
    const int iCopy = UPDATE_CopyCheckedRange(
        pstTrust, stPlanned.ulFileOffset, stPlanned.ulFileLength, fd.get(), stPlanned.ulFileOffset);
    fd.reset();
    if (iCopy != 0) {
        if (iCopy == PKG_ERR_CHANGED) {
            UPDATE_NoteFailReason(UPDATE_REASON_CRC);
        } else {
            LOG_PRINT("private copy %s not written (%s), nothing written\n", szCopy,
                      strerror(errno));
        }
        return -1;
    }
    FLASH_WRITE_INPUT_S stInput = stStep.stWriteInput;
    stInput.pszBinFile = szCopy;
    stInput.ullFileSize = uint64_t{stPlanned.ulFileOffset} + stPlanned.ulFileLength;
    UniqueBlock<FLASH_WRITE_PLAN_S> plan(
        static_cast<FLASH_WRITE_PLAN_S *>(malloc(sizeof(FLASH_WRITE_PLAN_S))));
    if (!plan) {
        return -1;
    }
    UPDATE_PlanFlashWrite(&stInput, plan.get());
    if (plan->ulKind != stPlanned.ulKind) {
        LOG_PRINT("%s", plan->szNote);
        return -1;
    }
    LOG_WRITE("image for %s written from its checked copy %s", stPlanned.pszMtdDev, szCopy);
    return UPDATE_RunFlashWrite(plan.get());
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
            iRet = WriteChecked(pstJob->pstTrust, stStep);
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

// Compares addresses, not contents: a planned step points at its row in the planner's table, so a
// copied row would not be recognised.
bool IsSlaveStep(const PLAN_STEP_S &stStep)
{
    for (const PLAN_IMAGE_STEP_S &stRow : PlanSlaveSteps) {
        if (stStep.pstRow == &stRow) {
            return true;
        }
    }
    return false;
}

// The relaunched updater checks the package it is handed again: its signature goes with it.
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
}

int HandOver(INSTALL_JOB_S *pstJob, PKG_LINK_S *pstLink, uint32_t ulKinds,
             const FILE_STRUCT_S &stUpdater)
{
    // The worker matched the payload CRC and the plan proved the updater's range.
    const UPDATE_REQUEST_S *pstRequest = pstJob->Request;

    char szUpdatePara[UPDATE_CMD_LEN] = {};
    int iRet = UPDATE_UnpackCheckedUpdater(&stUpdater, pstJob->pstTrust, PKG_CRC_HELD);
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
    return UPDATE_LaunchPackageUpdater(szPkgDir, szUpdatePara, pstJob->pstTrust);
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
        // A private copy of the archive as the package's check saw it.
        char szCustom[UPDATE_CMD_WORD_LEN];
        UniqueFd custom(UPDATE_ScratchPath(kCustomCopyName, szCustom, sizeof(szCustom)) == 0
                            ? UPDATE_ScratchCreate(kCustomCopyName, 0600)
                            : -1);
        if (!custom.valid()) {
            LOG_WRITE("update unpack custom file failed.\n");
            return -1;
        }
        const ScratchCopy remover(szCustom);
        iRet = UPDATE_CopyCheckedRange(pstJob->pstTrust, stCustom.FileOffset, stCustom.FileLength,
                                       custom.get(), 0);
        custom.reset();
        if (iRet != 0) {
            LOG_WRITE("update unpack custom file failed.\n");
            if (iRet == PKG_ERR_CHANGED) {
                UPDATE_NoteFailReason(UPDATE_REASON_CRC);
            }
            return -1;
        }
        LOG_WRITE("update UPDATE_LoadCustom.\n");
        if (UPDATE_LoadCustom(szCustom) != 0) {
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
    // Cleared before any early return, since the caller reads it even when the pass fails.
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
