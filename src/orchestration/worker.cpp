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
// (the run's failure, recorded).
bool OperatorAcceptsBootLoader(UPDATE_RUN_S *pstRun)
{
    LOG_PRINT("warning: it will be a risk to update u-boot!");
    if (UPDATE_ConfirmUpdate() != 0) {
        (void)RUN_FAIL(pstRun, -1, UPDATE_REASON_DECLINED, "\r\nuser quit updating u-boot.bin!");
        return false;
    }
    return true;
}

// Before this process writes the boot loader itself: the operator's word where it was not
// asked for yet (a request that offered the hand-over to a package without an updater is
// installed here, and nobody else would ask), then the environments re-sealed where the
// new boot loader needs it. A hand-over leaves both to the package's updater. 0, or -1 with
// the run's failure recorded.
int PrepareBootLoaderWrite(UPDATE_RUN_S *pstRun, bool bAsk)
{
    if (bAsk && !OperatorAcceptsBootLoader(pstRun)) {
        return -1;
    }
    if (UPDATE_NeedUpdateEnv() != 1) {
        LOG_PRINT("\nno need to update envcrc bakenvcrc. ");
        return 0;
    }
    if (UPDATE_BeginChange(UPDATE_CHANGE_BOOTENV) != 0) {
        return RUN_Fail(pstRun, -1, nullptr);
    }
    int iRet = UPDATE_UpdateEnvCrc();
    if (iRet != 0) {
        return RUN_FAIL(pstRun, -1, nullptr, "\nfailed to update back env iRet %d.\n", iRet);
    }
    LOG_PRINT("\nsuccess to update envcrc bakenvcrc. ");
    return 0;
}

} // namespace

namespace {

// The worker's steps on the run; every way out of a failure records it through RUN_Fail.
void LoadUpdate(UPDATE_RUN_S *pstRun)
{
    UPDATE_REQUEST_S *pstRequest = pstRun->request.get();
    const uint32_t ulUpdateType = pstRequest->UpdateType;
    const uint16_t usTransType = pstRequest->TransType;
    const uint16_t usForceFlag = pstRequest->ForceFlag;
    const uint16_t usCheckFlag = pstRequest->CheckFlag;

    LOG_WRITE("UPDATE_LoadUpdate\n");

    UniqueBlock<char> compatList(static_cast<char *>(calloc(1, PKG_COMPAT_LIST_LEN)));
    if (!compatList) {
        (void)RUN_FAIL(pstRun, -1, nullptr, "compare version failed.");
        return;
    }

    char szRemoteName[UPDATE_PATH_LEN] = {};
    char szLocalPath[UPDATE_PATH_LEN] = {};
    if (UPDATE_BuildPkgPath(pstRequest, szRemoteName, szLocalPath) != 0) {
        (void)RUN_Fail(pstRun, -1, nullptr);
        return;
    }

    pstRun->trust = UPDATE_NewPkgTrust();
    UPDATE_PKG_TRUST_S *pstTrust = pstRun->trust.get();
    if (pstTrust == nullptr) {
        (void)RUN_Fail(pstRun, -1, nullptr);
        return;
    }
    // A check ends with its verdict and copies nothing out of the package: its pass is the
    // signature's hash and the CRC only.
    pstTrust->iNoRangeDigests = usCheckFlag == 1 ? 1 : 0;
    char szHeadText[PKG_HEAD_TEXT_LEN] = {};
    int iRet = UPDATE_GetRemoteVersion(usTransType, pstRequest->remote, pstRequest->user,
                                       pstRequest->password, szRemoteName, pstRequest->url,
                                       szHeadText, compatList.get(), pstTrust);
    if (iRet != 0) {
        (void)RUN_FAIL(pstRun, iRet, nullptr, "compare version failed.");
        return;
    }

    uint32_t ulFileCount = 0;
    UniqueBlock<FILE_STRUCT_S> table(UPDATE_ReadSubImageTable(pstTrust, &ulFileCount));
    if (!table) {
        (void)RUN_FAIL(pstRun, -1, UPDATE_REASON_BAD_PACKAGE, "update failed! please try again!");
        return;
    }

    // The upgrade decision splits the head text in place: whether it carries a crcSum is read
    // before.
    PKG_HEAD_FIELDS_S stHeadFields;
    UPDATE_ParseHeadText(szHeadText, sizeof(szHeadText), &stHeadFields);

    uint32_t ulHeadCrc = 0;
    iRet = UPDATE_CheckUpdateValid(usForceFlag, szHeadText, compatList.get(), &ulHeadCrc);
    if (iRet != 0) {
        (void)RUN_FAIL(pstRun, iRet, nullptr, "check update valid failed.");
        return;
    }
    compatList.reset();

    // Everything after this point trusts the payload, so it is checked here, once per run,
    // before the plan, the boot environments and the install.
    if (CheckPayloadCrc(pstTrust, ulHeadCrc, stHeadFields.iHasCrc != 0,
                        usForceFlag == 1 && usCheckFlag != 1) != 0) {
        table.reset();
        // The clean-up takes the progress file with it: the failure is published after it.
        (void)UPDATE_RemoveAllTmpFiles();
        (void)RUN_FAIL(pstRun, -4, UPDATE_REASON_CRC, "update check crc failed.");
        return;
    }

    // The plan holds every command line of the run: too large for the worker's stack.
    pstRun->plan.reset(static_cast<INSTALL_PLAN_S *>(calloc(1, sizeof(INSTALL_PLAN_S))));
    INSTALL_PLAN_S *pstPlan = pstRun->plan.get();
    if (ProvePlan(pstRequest, pstTrust, table.get(), ulFileCount, pstPlan) != 0) {
        (void)RUN_Fail(pstRun, PLAN_REFUSED, UPDATE_REASON_PLAN);
        return;
    }

    // A boot loader that this process writes itself is a risk the operator must accept, once
    // everything the plan can know is proven (a refusal asks nothing); with the updater kind
    // the package's own updater asks instead (and if the package carries none, the question
    // comes once the plan shows this process writes it).
    const bool bAskedEarly =
        (ulUpdateType & IMAGE_UBOOT) != 0 && (ulUpdateType & IMAGE_UPDATE) == 0;
    if (bAskedEarly && !OperatorAcceptsBootLoader(pstRun)) {
        return;
    }

    if (usCheckFlag == 1) {
        UPDATE_ReportCheckVerdict(szHeadText, ulHeadCrc, usForceFlag, pstTrust);
        UPDATE_SetProgressState(0, 0, 1);
        return;
    }

    if (pstPlan->iWritesBootLoader == 1 && PrepareBootLoaderWrite(pstRun, !bAskedEarly) != 0) {
        return;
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
    stJob.pstPlan = pstPlan;
    stJob.pstTrust = pstTrust;
    iRet = UPDATE_LoadByType(&stJob);
    if (iRet != 0) {
        (void)RUN_FAIL(pstRun, iRet, iRet == -4 ? UPDATE_REASON_CRC : UPDATE_REASON_INSTALL,
                       "update failed! please try again!, ulRet=%d\n", iRet);
        return;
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
}

} // namespace

void *UPDATE_LoadUpdate(void *pvRun)
{
    auto *pstRun = static_cast<UPDATE_RUN_S *>(pvRun);
    LoadUpdate(pstRun);
    // The package's descriptor and the plan end with the worker's steps, as the steps' own
    // locals did: the main thread's end reads only the outcome and the request.
    pstRun->trust.reset();
    pstRun->plan.reset();
    return nullptr;
}
