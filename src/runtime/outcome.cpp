// The outcome of an update run: its cause, the result file and the persistent result line.
#include "runtime/outcome.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/progress.h"
#include "update_config.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// The one run of this process whose outcome the lower modules' notes reach: bound by the run's
// owner on the main thread before its worker starts, read by the worker's steps.
std::atomic<UPDATE_OUTCOME_S *> BoundOutcome{nullptr};

constexpr int kResultStalled = -5;

void WriteLastResult(const UPDATE_OUTCOME_S *pstOutcome, int iResult, const char *pszToken)
{
    char szLine[128];
    int iLen = UPDATE_FormatLastResult(szLine, sizeof(szLine), iResult, pszToken,
                                       UPDATE_GetBytesReceived(), pstOutcome->ulAttempts.load(),
                                       static_cast<long long>(time(nullptr)));
    if (iLen < 0 || FUNC_ReplaceFileDurable(UPDATE_LAST_RESULT_PATH, szLine,
                                            static_cast<size_t>(iLen), 0644) != 0) {
        LOG_WRITE("failed to write %s\n", UPDATE_LAST_RESULT_PATH);
    }
}

} // namespace

void UPDATE_OutcomeNote(UPDATE_OUTCOME_S *pstOutcome, const char *pszToken)
{
    const char *pszNone = nullptr;
    (void)pstOutcome->pszReason.compare_exchange_strong(pszNone, pszToken);
}

void UPDATE_OutcomeOverride(UPDATE_OUTCOME_S *pstOutcome, const char *pszToken)
{
    pstOutcome->pszReason.store(pszToken);
}

const char *UPDATE_OutcomeReason(const UPDATE_OUTCOME_S *pstOutcome, int iResult)
{
    const char *pszReason = pstOutcome->pszReason.load();
    if (pszReason == nullptr) {
        pszReason = iResult == kResultStalled ? UPDATE_REASON_STALLED : UPDATE_REASON_FAILED;
    }
    return pszReason;
}

int UPDATE_FormatResult(const UPDATE_OUTCOME_S *pstOutcome, char *pszBuf, unsigned long ulSize,
                        int iResult, const char *pszOkToken)
{
    const char *pszReason = pszOkToken != nullptr ? pszOkToken : UPDATE_REASON_OK;
    if (iResult != 0) {
        pszReason = UPDATE_OutcomeReason(pstOutcome, iResult);
    }
    int iLen = snprintf(pszBuf, ulSize, "%d %s\n", iResult, pszReason);
    return (iLen < 0 || static_cast<unsigned long>(iLen) >= ulSize) ? -1 : iLen;
}

int UPDATE_WriteResultFile(const UPDATE_OUTCOME_S *pstOutcome, int iResult, const char *pszOkToken)
{
    char szText[64];
    int iLen = UPDATE_FormatResult(pstOutcome, szText, sizeof(szText), iResult, pszOkToken);
    if (iLen < 0 ||
        FUNC_ReplaceFile(UPDATE_RESULT_PATH, szText, static_cast<size_t>(iLen), 0644) != 0) {
        LOG_WRITE("failed to write %s\n", UPDATE_RESULT_PATH);
        return -1;
    }
    if (pstOutcome->bKeepLast) {
        const char *pszReason = pszOkToken != nullptr ? pszOkToken : UPDATE_REASON_OK;
        WriteLastResult(pstOutcome, iResult,
                        iResult != 0 ? UPDATE_OutcomeReason(pstOutcome, iResult) : pszReason);
    }
    return 0;
}

void UPDATE_BindOutcome(UPDATE_OUTCOME_S *pstOutcome)
{
    BoundOutcome.store(pstOutcome);
}

UPDATE_OUTCOME_S *UPDATE_BoundOutcome()
{
    return BoundOutcome.load();
}

void UPDATE_NoteFailReason(const char *pszToken)
{
    UPDATE_OUTCOME_S *pstOutcome = BoundOutcome.load();
    if (pstOutcome != nullptr) {
        UPDATE_OutcomeNote(pstOutcome, pszToken);
    }
}

void UPDATE_RemoveResultFile()
{
    (void)unlink(UPDATE_RESULT_PATH);
}

void UPDATE_NoteDownloadAttempts(unsigned ulAttempts)
{
    UPDATE_OUTCOME_S *pstOutcome = BoundOutcome.load();
    if (pstOutcome != nullptr) {
        pstOutcome->ulAttempts.store(ulAttempts);
    }
}

int UPDATE_FormatLastResult(char *pszBuf, unsigned long ulSize, int iResult, const char *pszToken,
                            unsigned long long ullBytes, unsigned ulAttempts, long long llTime)
{
    int iLen = snprintf(pszBuf, ulSize, "%d %s %llu %u %lld\n", iResult, pszToken, ullBytes,
                        ulAttempts, llTime);
    return (iLen < 0 || static_cast<unsigned long>(iLen) >= ulSize) ? -1 : iLen;
}
