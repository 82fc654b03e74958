// File-system helpers.
#include "runtime/fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

bool FUNC_FileExists(const char *pszPath)
{
    return pszPath != nullptr && access(pszPath, F_OK) == 0;
}

bool FUNC_IsRunnable(const char *pszPath)
{
    return pszPath != nullptr && access(pszPath, R_OK | X_OK) == 0;
}

int FUNC_ReplaceFile(const char *pszPath, const void *pvData, size_t ulLen)
{
    if (pszPath == nullptr || (pvData == nullptr && ulLen != 0)) {
        return -1;
    }
    std::string tmp = std::string(pszPath) + ".XXXXXX";
    UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return -1;
    }
    const auto *pucData = static_cast<const unsigned char *>(pvData);
    size_t ulDone = 0;
    bool bOk = fchmod(fd.get(), 0644) == 0;
    while (bOk && ulDone < ulLen) {
        ssize_t n = write(fd.get(), pucData + ulDone, ulLen - ulDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        bOk = n > 0;
        ulDone += bOk ? static_cast<size_t>(n) : 0;
    }
    bOk = bOk && close(fd.release()) == 0 && rename(tmp.c_str(), pszPath) == 0;
    if (!bOk) {
        (void)unlink(tmp.c_str());
        return -1;
    }
    return 0;
}
