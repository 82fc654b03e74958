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

int UPDATE_DelegateToPackage(UPDATE_REQUEST_S *pstRequest, const char *pszUnknownWords)
{
    char szRemoteName[UPDATE_PATH_LEN] = {};
    char szLocalPath[UPDATE_PATH_LEN] = {};
    if (UPDATE_BuildPkgPath(pstRequest, szRemoteName, szLocalPath) != 0) {
        return -1;
    }

    // The new updater must get the request as it was asked, or nothing: a word dropped, a
    // check without its "-c" or a kind without its word would make it do something else. So
    // the words are built before anything is fetched. The parser keeps the unrecognised
    // words as quoted shell words, so that each reaches the new updater as the text it was.
    char szParam[UPDATE_CMD_LEN] = {};
    // The new updater is given the package to install; a bare image's write is no request
    // it could be handed.
    if (pstRequest->DebugFlag == 1) {
        LOG_PRINT("single-image request (-d), not handed on\n");
        return -1;
    }
    if ((pstRequest->CutFlag & UPDATE_CUT_WORDS) != 0) {
        LOG_PRINT("unrecognised words longer than %u characters, not handed on\n",
                  static_cast<unsigned>(UPDATE_UNKNOWN_WORDS_LEN - 1));
        return -1;
    }
    const uint32_t ulBoardKinds = FlashLayout != nullptr ? FlashLayout->SupportType : 0;
    int iRet = UPDATE_BuildRelaunchParam(pstRequest, ulBoardKinds, pszUnknownWords, szParam,
                                         sizeof(szParam));
    if (iRet == UPDATE_PARAM_NO_WORD) {
        LOG_PRINT("no word for image kinds 0x%x, not handed on\n",
                  static_cast<unsigned>(pstRequest->UpdateType));
        return -1;
    }
    if (iRet != 0) {
        LOG_PRINT("relaunch words too long, not handed on: %s\n", pszUnknownWords);
        return -1;
    }

    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    if (!trust) {
        UPDATE_ReportFail(-1);
        return -1;
    }
    iRet = UPDATE_GetRemoteBin(pstRequest->TransType, pstRequest->remote, pstRequest->user,
                               pstRequest->password, szRemoteName, pstRequest->url, trust.get());
    if (iRet != 0) {
        LOG_PRINT("Get File failed.");
        UPDATE_ReportFail(iRet);
        return iRet;
    }

    // Every later read is of the file opened here (or by the signature check).
    uint32_t ulFileCount = 0;
    UniqueBlock<FILE_STRUCT_S> table(
        (trust->iFd >= 0 || UPDATE_OpenPkgTrust(trust.get(), szLocalPath) == 0) &&
                UPDATE_ReadPkgTrustHeader(trust.get()) == 0
            ? UPDATE_ReadTrustedTable(trust.get(), &ulFileCount)
            : nullptr);
    if (!table) {
        LOG_PRINT("update failed! please try again!");
        UPDATE_ReportFail(-1);
        return -1;
    }

    FILE_STRUCT_S stUpdater =
        UPDATE_WebRelEntry(FlashLayout, table.get(), ulFileCount, PKG_UPDATER_INDEX_DELTA);
    if (stUpdater.FileLength == 0) {
        LOG_PRINT("RelocateUpdate failed.");
        UPDATE_ReportUnknownWords(pszUnknownWords);
        UPDATE_ReportFail(-1);
        return -1;
    }

    iRet = UPDATE_UnpackCheckedUpdater(&stUpdater, trust.get(), PKG_CRC_UNCHECKED);
    if (iRet == PKG_ERR_CRC) {
        LOG_PRINT("update check crc failed.");
        UPDATE_NoteFailReason(UPDATE_REASON_CRC);
        UPDATE_ReportFail(-4);
        return -4;
    }
    if (iRet != 0) {
        LOG_PRINT("RelocateUpdate failed.");
        UPDATE_ReportFail(iRet);
        return iRet;
    }

    char szPkgDir[UPDATE_PATH_LEN] = {};
    iRet = UPDATE_GetPkgDir(szLocalPath, szPkgDir, sizeof(szPkgDir));
    if (iRet != 0) {
        return iRet;
    }
    return UPDATE_LaunchPackageUpdater(szPkgDir, szParam, trust.get());
}
