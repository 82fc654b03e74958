// The result file of an update run and the cause noted by the stage that failed.
#include "runtime/outcome.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "runtime/fs.h"
#include "runtime/log.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// The worker notes causes while the main thread may read them after a stalled watch.
std::atomic<const char *> gReason{nullptr};

constexpr int kResultStalled = -5;

} // namespace

void UPDATE_NoteFailReason(const char *pszToken)
{
    const char *pszNone = nullptr;
    (void)gReason.compare_exchange_strong(pszNone, pszToken);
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
    return 0;
}

void UPDATE_RemoveResultFile()
{
    (void)unlink(UPDATE_RESULT_PATH);
}
