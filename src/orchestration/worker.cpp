// The update worker: fetch, verify, install and close one update on its own thread.
#include "orchestration/orchestration.h"

#include <cstdlib>
#include <cstring>

#include "bootenv/bootenv.h"
#include "flash/flash.h"
#include "install/install.h"
#include "install/plan.h"
#include "package/package.h"
#include "package/trust.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/guard.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "signature/signature.h"
#include "transfer/transfer.h"
#include "version/compat.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// Ends the update as failed with lCode; the caller has released what it holds.
void Fail(int32_t lCode)
{
    UPDATE_ReportFail(lCode);
}

// 0 when the payload matches the head text's crcSum. A package without crcSum is let through
// only when bForceUnchecked (forced install); a crcSum that is present must always match.
// The read pass that takes the CRC also takes the digests every later use of the package is
// checked against, so it runs also where the CRC is not compared.
int CheckPayloadCrc(UPDATE_PKG_TRUST_S *pstTrust, uint32_t ulHeadCrc, bool bHasCrc,
                    bool bForceUnchecked)
{
    // A signed package's pass ran with its signature check: it is read once.
    if (pstTrust->iScanned != 1 && UPDATE_ScanPackage(pstTrust, nullptr, nullptr) != 0) {
        LOG_WRITE("read %s failed.", pstTrust->szPath);
        return -1;
    }
    if (!bHasCrc && bForceUnchecked) {
        LOG_PRINT("package %s has no crcSum, installed unchecked because of -f\n",
                  pstTrust->szPath);
        return 0;
    }
    LOG_WRITE("Read head crc: %u, count file crc: %u.", ulHeadCrc, pstTrust->ulPayloadCrc);
    return pstTrust->iHasCrc == 1 && pstTrust->ulPayloadCrc == ulHeadCrc ? 0 : -1;
}

// Builds the run's plan from the device's facts and proves it; 0, or PLAN_REFUSED with the
// reason reported. Nothing on the device has changed at this point.
int ProvePlan(const UPDATE_REQUEST_S *pstRequest, const UPDATE_PKG_TRUST_S *pstTrust,
              const FILE_STRUCT_S *pstTable, uint32_t ulFileCount, INSTALL_PLAN_S *pstPlan)
{
    const char *pszBinFile = pstTrust->szPath;
    PLAN_FACTS_S stFacts{};
    if (pstPlan == nullptr || UPDATE_ReadPlanFacts(FlashLayout, pszBinFile, &stFacts) != 0) {
        LOG_PRINT("update plan refused, nothing changed.\n");
        return PLAN_REFUSED;
    }
    // The ranges are proven against the file the run holds open, whatever the name now is.
    stFacts.ullPkgSize = pstTrust->ullSize;
    // Whether a boot-loader write re-seals the environments, and over which size, is known
    // now: the plan proves that they fit. Only a request for the boot loader writes it, and
    // only then is the decision worth its reads of the device's identity.
    stFacts.ulEnvSize = (pstRequest->UpdateType & IMAGE_UBOOT) != 0 ? UPDATE_EnvResealSize() : 0;
    PLAN_INPUT_S stInput{
        pstRequest->UpdateType, FlashLayout, pstTable, ulFileCount, &stFacts, pszBinFile};
    char szReason[PLAN_REASON_LEN] = {};
    if (UPDATE_BuildInstallPlan(&stInput, pstPlan, szReason, sizeof(szReason)) != 0) {
        LOG_PRINT("%s\n", szReason);
        LOG_PRINT("update plan refused, nothing changed.\n");
        return PLAN_REFUSED;
    }
    return 0;
}

// The operator's word on a boot loader this process is about to write; false when declined
// (recorded as the run's cause).
bool OperatorAcceptsBootLoader()
{
    LOG_PRINT("warning: it will be a risk to update u-boot!");
    if (UPDATE_ConfirmUpdate() != 0) {
        LOG_PRINT("\r\nuser quit updating u-boot.bin!");
        UPDATE_NoteFailReason(UPDATE_REASON_DECLINED);
        return false;
    }
    return true;
}

// Before this process writes the boot loader itself: the operator's word where it was not
// asked for yet (a request that offered the hand-over to a package without an updater is
// installed here, and nobody else would ask), then the environments re-sealed where the
// new boot loader needs it. A hand-over leaves both to the package's updater. 0, or -1.
int PrepareBootLoaderWrite(bool bAsk)
{
    if (bAsk && !OperatorAcceptsBootLoader()) {
        return -1;
    }
    if (UPDATE_NeedUpdateEnv() != 1) {
        LOG_PRINT("\nno need to update envcrc bakenvcrc. ");
        return 0;
    }
    if (UPDATE_BeginChange(UPDATE_CHANGE_BOOTENV) != 0) {
        return -1;
    }
    int iRet = UPDATE_UpdateEnvCrc();
    if (iRet != 0) {
        LOG_PRINT("\nfailed to update back env iRet %d.\n", iRet);
        return -1;
    }
    LOG_PRINT("\nsuccess to update envcrc bakenvcrc. ");
    return 0;
}

} // namespace

void *UPDATE_LoadUpdate(void *pvRequest)
{
    auto *pstRequest = static_cast<UPDATE_REQUEST_S *>(pvRequest);
    const uint32_t ulUpdateType = pstRequest->UpdateType;
    const uint16_t usTransType = pstRequest->TransType;
    const uint16_t usForceFlag = pstRequest->ForceFlag;
    const uint16_t usCheckFlag = pstRequest->CheckFlag;
    const char *pszRemote = pstRequest->remote;
    const char *pszUser = pstRequest->user;
    const char *pszPassword = pstRequest->password;
    const char *pszUrl = pstRequest->url;

    LOG_WRITE("UPDATE_LoadUpdate\n");

    UniqueBlock<char> compatList(static_cast<char *>(calloc(1, PKG_COMPAT_LIST_LEN)));
    if (!compatList) {
        LOG_PRINT("compare version failed.");
        Fail(-1);
        return nullptr;
    }

    char szRemoteName[UPDATE_PATH_LEN] = {};
    char szLocalPath[UPDATE_PATH_LEN] = {};
    if (UPDATE_BuildPkgPath(pstRequest, szRemoteName, szLocalPath) != 0) {
        Fail(-1);
        return nullptr;
    }

    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    if (!trust) {
        Fail(-1);
        return nullptr;
    }
    char szHeadText[PKG_HEAD_TEXT_LEN] = {};
    int iRet = UPDATE_GetRemoteVersion(usTransType, pszRemote, pszUser, pszPassword, szRemoteName,
                                       pszUrl, szHeadText, compatList.get(), trust.get());
    if (iRet != 0) {
        LOG_PRINT("compare version failed.");
        Fail(iRet);
        return nullptr;
    }

    uint32_t ulFileCount = 0;
    UniqueBlock<FILE_STRUCT_S> table(UPDATE_ReadTrustedTable(trust.get(), &ulFileCount));
    if (!table) {
        UPDATE_NoteFailReason(UPDATE_REASON_BAD_PACKAGE);
        LOG_PRINT("update failed! please try again!");
        Fail(-1);
        return nullptr;
    }

    // The upgrade decision splits the head text in place: whether it carries a crcSum is read
    // before.
    PKG_HEAD_FIELDS_S stHeadFields;
    UPDATE_ParseHeadText(szHeadText, sizeof(szHeadText), &stHeadFields);

    uint32_t ulHeadCrc = 0;
    iRet = UPDATE_CheckUpdateValid(usForceFlag, szHeadText, compatList.get(), &ulHeadCrc);
    if (iRet != 0) {
        LOG_PRINT("check update valid failed.");
        Fail(iRet);
        return nullptr;
    }
    compatList.reset();

    // Everything after this point trusts the payload, so it is checked here, once per run,
    // before the plan, the boot environments and the install.
    if (CheckPayloadCrc(trust.get(), ulHeadCrc, stHeadFields.iHasCrc != 0,
                        usForceFlag == 1 && usCheckFlag != 1) != 0) {
        LOG_PRINT("update check crc failed.");
        UPDATE_NoteFailReason(UPDATE_REASON_CRC);
        table.reset();
        (void)UPDATE_RemoveAllTmpFiles();
        Fail(-4);
        return nullptr;
    }

    // The plan holds every command line of the run: too large for the worker's stack.
    UniqueBlock<INSTALL_PLAN_S> plan(
        static_cast<INSTALL_PLAN_S *>(calloc(1, sizeof(INSTALL_PLAN_S))));
    if (ProvePlan(pstRequest, trust.get(), table.get(), ulFileCount, plan.get()) != 0) {
        UPDATE_NoteFailReason(UPDATE_REASON_PLAN);
        table.reset();
        Fail(PLAN_REFUSED);
        return nullptr;
    }

    // A boot loader that this process writes itself is a risk the operator must accept, once
    // everything the plan can know is proven (a refusal asks nothing); with the updater kind
    // the package's own updater asks instead (and if the package carries none, the question
    // comes once the plan shows this process writes it).
    const bool bAskedEarly =
        (ulUpdateType & IMAGE_UBOOT) != 0 && (ulUpdateType & IMAGE_UPDATE) == 0;
    if (bAskedEarly && !OperatorAcceptsBootLoader()) {
        table.reset();
        Fail(-1);
        return nullptr;
    }

    if (usCheckFlag == 1) {
        UPDATE_ReportCheckVerdict(szHeadText, ulHeadCrc, usForceFlag, trust.get());
        table.reset();
        UPDATE_SetProgressState(0, 0, 1);
        return nullptr;
    }

    if (plan->iWritesBootLoader == 1 && PrepareBootLoaderWrite(!bAskedEarly) != 0) {
        table.reset();
        Fail(-1);
        return nullptr;
    }

    if (DaemonsKilled == 0) {
        (void)FUNC_KillDaemons();
    }

    INSTALL_JOB_S stJob = {};
    stJob.Request = pstRequest;
    stJob.pszBinFile = szLocalPath;
    stJob.pstFileStruct = table.get();
    stJob.ulFileCount = ulFileCount;
    stJob.HeadCrc = ulHeadCrc;
    stJob.pstPlan = plan.get();
    stJob.pstTrust = trust.get();
    iRet = UPDATE_LoadByType(&stJob);
    if (iRet != 0) {
        LOG_PRINT("update failed! please try again!, ulRet=%d\n", iRet);
        UPDATE_NoteFailReason(iRet == -4 ? UPDATE_REASON_CRC : UPDATE_REASON_INSTALL);
        table.reset();
        Fail(iRet);
        return nullptr;
    }

    UPDATE_SetRate(99);
    UPDATE_SetRate(100);

    // From here on the main thread may run its end steps; only local copies are read.
    if (UPDATE_IsFullUpdate(ulUpdateType)) {
        UPDATE_WriteUpdateRecord(szHeadText, sizeof(szHeadText));
    }
    LOG_PRINT("done!");
    table.reset();
    (void)UPDATE_RemoveTmpFiles();
    return nullptr;
}
