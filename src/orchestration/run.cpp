// The one way an update run fails: its message, its cause and its code recorded together.
#include "orchestration/run.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/log.h"
#include "runtime/text.h"
#include "transfer/transfer.h"

int RUN_Fail(UPDATE_RUN_S *pstRun, int iCode, const char *pszToken)
{
    if (pszToken != nullptr) {
        UPDATE_OutcomeNote(&pstRun->stOutcome, pszToken);
    }
    pstRun->stOutcome.lCode.store(iCode);
    if (pstRun->bPublishes) {
        UPDATE_ReportFail(iCode);
    }
    return iCode;
}

int RUN_FailSay(UPDATE_RUN_S *pstRun, const char *pszFile, int iLine, int iCode,
                const char *pszToken, const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    va_list again;
    va_copy(again, args);
    const int iLen = vsnprintf(nullptr, 0, pszFmt, args);
    va_end(args);
    std::string message(iLen > 0 ? static_cast<size_t>(iLen) : 0, '\0');
    if (iLen > 0) {
        (void)vsnprintf(message.data(), message.size() + 1, pszFmt, again);
    }
    va_end(again);
    // The log and the console get the whole text; the record keeps its bounded copy.
    UPDATE_LogPrint(pszFile, iLine, "%s", message.c_str());
    (void)FUNC_CopyText(pstRun->stOutcome.szMessage, message);
    return RUN_Fail(pstRun, iCode, pszToken);
}
