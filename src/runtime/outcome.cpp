// The result file of an update run and the cause noted by the stage that failed.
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

// The worker notes causes while the main thread may read them after a stalled watch.
std::atomic<const char *> gReason{nullptr};

constexpr int kResultStalled = -5;

std::atomic<bool> gKeepLast{false};
std::atomic<unsigned> gAttempts{0};

void WriteLastResult(int iResult, const char *pszToken)
{
    char szLine[128];
    int iLen = UPDATE_FormatLastResult(szLine, sizeof(szLine), iResult, pszToken,
                                       UPDATE_GetBytesReceived(), gAttempts.load(),
                                       static_cast<long long>(time(nullptr)));
    if (iLen < 0 || FUNC_ReplaceFileDurable(UPDATE_LAST_RESULT_PATH, szLine,
                                            static_cast<size_t>(iLen), 0644) != 0) {
        LOG_WRITE("failed to write %s\n", UPDATE_LAST_RESULT_PATH);
    }
}

} // namespace

void UPDATE_NoteFailReason(const char *pszToken)
{
    const char *pszNone = nullptr;
    (void)gReason.compare_exchange_strong(pszNone, pszToken);
}

void UPDATE_SetFailReason(const char *pszToken)
{
    gReason.store(pszToken);
}

const char *UPDATE_GetFailReason()
{
    return gReason.load();
}

void UPDATE_ClearFailReason()
{
    gReason.store(nullptr);
}

const char *UPDATE_FailReason(int iResult)
{
    const char *pszReason = UPDATE_GetFailReason();
    if (pszReason == nullptr) {
        pszReason = iResult == kResultStalled ? UPDATE_REASON_STALLED : UPDATE_REASON_FAILED;
    }
    return pszReason;
}

int UPDATE_FormatResult(char *pszBuf, unsigned long ulSize, int iResult, const char *pszOkToken)
{
    const char *pszReason = pszOkToken != nullptr ? pszOkToken : UPDATE_REASON_OK;
    if (iResult != 0) {
        pszReason = UPDATE_FailReason(iResult);
    }
    int iLen = snprintf(pszBuf, ulSize, "%d %s\n", iResult, pszReason);
    return (iLen < 0 || static_cast<unsigned long>(iLen) >= ulSize) ? -1 : iLen;
}

int UPDATE_WriteResultFile(int iResult, const char *pszOkToken)
{
    char szText[64];
    int iLen = UPDATE_FormatResult(szText, sizeof(szText), iResult, pszOkToken);
    if (iLen < 0 ||
        FUNC_ReplaceFile(UPDATE_RESULT_PATH, szText, static_cast<size_t>(iLen), 0644) != 0) {
        LOG_WRITE("failed to write %s\n", UPDATE_RESULT_PATH);
        return -1;
    }
    if (gKeepLast.load()) {
        const char *pszReason = pszOkToken != nullptr ? pszOkToken : UPDATE_REASON_OK;
        WriteLastResult(iResult, iResult != 0 ? UPDATE_FailReason(iResult) : pszReason);
    }
    return 0;
}

void UPDATE_RemoveResultFile()
{
    (void)unlink(UPDATE_RESULT_PATH);
}

void UPDATE_KeepLastResult(bool bKeep)
{
    gKeepLast.store(bKeep);
}

void UPDATE_NoteDownloadAttempts(unsigned ulAttempts)
{
    gAttempts.store(ulAttempts);
}

int UPDATE_FormatLastResult(char *pszBuf, unsigned long ulSize, int iResult, const char *pszToken,
                            unsigned long long ullBytes, unsigned ulAttempts, long long llTime)
{
    int iLen = snprintf(pszBuf, ulSize, "%d %s %llu %u %lld\n", iResult, pszToken, ullBytes,
                        ulAttempts, llTime);
    return (iLen < 0 || static_cast<unsigned long>(iLen) >= ulSize) ? -1 : iLen;
}
