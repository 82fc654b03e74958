// The start-of-update records: the command line and the request summary, password masked.
#include <cstring>
#include <string>
#include <string_view>

#include "app/update.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

static bool IsPasswordWord(const char *pszWord)
{
    return strcmp(pszWord, "-p") == 0 || strcmp(pszWord, "-password") == 0;
}

// A cloud URL may carry a password in its user part ("https://user:secret@host/..."): the
// password is shown as the mask, the rest of the URL as given.
static std::string MaskUrlPassword(std::string_view url)
{
    size_t ulScheme = url.find("://");
    if (ulScheme == std::string_view::npos) {
        return std::string(url);
    }
    size_t ulAuthority = ulScheme + 3;
    size_t ulAuthorityEnd = url.find_first_of("/?#", ulAuthority);
    if (ulAuthorityEnd == std::string_view::npos) {
        ulAuthorityEnd = url.size();
    }
    std::string_view authority = url.substr(ulAuthority, ulAuthorityEnd - ulAuthority);
    size_t ulAt = authority.rfind('@');
    size_t ulColon = authority.find(':');
    if (ulAt == std::string_view::npos || ulColon == std::string_view::npos || ulColon > ulAt) {
        return std::string(url);
    }
    std::string masked(url.substr(0, ulAuthority + ulColon + 1));
    masked += UPDATE_PASSWORD_MASK;
    masked += url.substr(ulAuthority + ulAt);
    return masked;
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
        bool bUrl = i > 0 && strcmp(argv[i - 1], "-nimbus") == 0;
        std::string word = bUrl ? MaskUrlPassword(argv[i]) : std::string(argv[i]);
        (void)FUNC_AppendText(pszBuf, ulSize, bSecret ? UPDATE_PASSWORD_MASK : word);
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
