// The start-of-update records: the command line and the request summary, password masked.
#include <cstring>

#include "app/update.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

static bool IsPasswordWord(const char *pszWord)
{
    return strcmp(pszWord, "-p") == 0 || strcmp(pszWord, "-password") == 0;
}

void UPDATE_JoinArgs(int argc, char *argv[], char *pszBuf, size_t ulSize)
{
    if (ulSize == 0) {
        return;
    }
    pszBuf[0] = '\0';
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        // Every word after a password option is masked, even one the parser took as the value
        // of another option: masking too much never leaks a secret.
        bool bSecret = i > 0 && IsPasswordWord(argv[i - 1]);
        (void)FUNC_AppendText(pszBuf, ulSize, bSecret ? UPDATE_PASSWORD_MASK : argv[i]);
        (void)FUNC_AppendText(pszBuf, ulSize, " ");
    }
}

void UPDATE_LogStart(int argc, char *argv[], const UPDATE_REQUEST_S *pstRequest)
{
    char szLine[512];
    UPDATE_JoinArgs(argc, argv, szLine, sizeof(szLine));
    LOG_PRINT("Start update process: %s\n", szLine);
    LOG_WRITE("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
              static_cast<unsigned>(pstRequest->TransType),
              static_cast<unsigned>(pstRequest->UpdateType),
              static_cast<unsigned>(pstRequest->ForceFlag), pstRequest->remote, pstRequest->user,
              UPDATE_PASSWORD_MASK);
}
