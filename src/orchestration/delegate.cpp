// Delegation of a request with words this updater does not know: fetch the package, check
// it, and run the updater it carries with the request's words.
#include "orchestration/orchestration.h"

#include <cstring>

#include "flash/flash.h"
#include "install/install.h"
#include "install/plan.h"
#include "package/package.h"
#include "package/trust.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/text.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// 0 when the package's own updater exited with 0; otherwise the failure, recorded in the run.
int Delegate(UPDATE_RUN_S *pstRun, const char *pszUnknownWords)
{
    UPDATE_REQUEST_S *pstRequest = pstRun->request.get();
    char szRemoteName[UPDATE_PATH_LEN] = {};
    char szLocalPath[UPDATE_PATH_LEN] = {};
    if (UPDATE_BuildPkgPath(pstRequest, szRemoteName, szLocalPath) != 0) {
        return RUN_Fail(pstRun, -1, nullptr);
    }

    // The new updater must get the request as it was asked, or nothing: a word dropped, a
    // check without its "-c" or a kind without its word would make it do something else. So
    // the words are built before anything is fetched. The parser keeps the unrecognised
    // words as quoted shell words, so that each reaches the new updater as the text it was.
    char szParam[UPDATE_CMD_LEN] = {};
    // The new updater is given the package to install; a bare image's write is no request
    // it could be handed.
    if (pstRequest->DebugFlag == 1) {
        return RUN_FAIL(pstRun, -1, nullptr, "single-image request (-d), not handed on\n");
    }
    if ((pstRequest->CutFlag & UPDATE_CUT_WORDS) != 0) {
        return RUN_FAIL(pstRun, -1, nullptr,
                        "unrecognised words longer than %u characters, not handed on\n",
                        static_cast<unsigned>(UPDATE_UNKNOWN_WORDS_LEN - 1));
    }
    const uint32_t ulBoardKinds = FlashLayout != nullptr ? FlashLayout->SupportType : 0;
    int iRet = UPDATE_BuildRelaunchParam(pstRequest, ulBoardKinds, pszUnknownWords, szParam,
                                         sizeof(szParam));
    if (iRet == UPDATE_PARAM_NO_WORD) {
        return RUN_FAIL(pstRun, -1, nullptr, "no word for image kinds 0x%x, not handed on\n",
                        static_cast<unsigned>(pstRequest->UpdateType));
    }
    if (iRet != 0) {
        return RUN_FAIL(pstRun, -1, nullptr, "relaunch words too long, not handed on: %s\n",
                        pszUnknownWords);
    }

    pstRun->trust = UPDATE_NewPkgTrust();
    UPDATE_PKG_TRUST_S *pstTrust = pstRun->trust.get();
    if (pstTrust == nullptr) {
        return RUN_Fail(pstRun, -1, nullptr);
    }
    iRet = UPDATE_GetRemoteBin(pstRequest->TransType, pstRequest->remote, pstRequest->user,
                               pstRequest->password, szRemoteName, pstRequest->url, pstTrust);
    if (iRet != 0) {
        return RUN_FAIL(pstRun, iRet, nullptr, "Get File failed.");
    }

    // Every later read is of the file opened here (or by the signature check).
    uint32_t ulFileCount = 0;
    UniqueBlock<FILE_STRUCT_S> table(
        (pstTrust->iFd >= 0 || UPDATE_OpenPkgTrust(pstTrust, szLocalPath) == 0) &&
                UPDATE_ReadPkgTrustHeader(pstTrust) == 0
            ? UPDATE_ReadSubImageTable(pstTrust, &ulFileCount)
            : nullptr);
    if (!table) {
        return RUN_FAIL(pstRun, -1, nullptr, "update failed! please try again!");
    }

    FILE_STRUCT_S stUpdater =
        UPDATE_WebRelEntry(FlashLayout, table.get(), ulFileCount, PKG_UPDATER_INDEX_DELTA);
    if (stUpdater.FileLength == 0) {
        (void)RUN_FAIL(pstRun, -1, UPDATE_REASON_UNKNOWN_WORD, "RelocateUpdate failed.");
        UPDATE_ReportUnknownWords(pszUnknownWords);
        return -1;
    }

    iRet = UPDATE_UnpackCheckedUpdater(&stUpdater, pstTrust, PKG_CRC_UNCHECKED);
    if (iRet == PKG_ERR_CRC) {
        return RUN_FAIL(pstRun, -4, UPDATE_REASON_CRC, "update check crc failed.");
    }
    if (iRet != 0) {
        return RUN_FAIL(pstRun, iRet, nullptr, "RelocateUpdate failed.");
    }

    char szPkgDir[UPDATE_PATH_LEN] = {};
    iRet = UPDATE_GetPkgDir(szLocalPath, szPkgDir, sizeof(szPkgDir));
    if (iRet != 0) {
        return RUN_Fail(pstRun, iRet, nullptr);
    }
    // The package's updater publishes its own progress and failure: its result is recorded,
    // not published over it.
    iRet = UPDATE_LaunchPackageUpdater(szPkgDir, szParam, pstTrust);
    pstRun->stOutcome.lCode.store(iRet);
    return iRet;
}

} // namespace

int UPDATE_DelegateToPackage(UPDATE_RUN_S *pstRun, const char *pszUnknownWords)
{
    int iRet = Delegate(pstRun, pszUnknownWords);
    pstRun->trust.reset();
    return iRet;
}
