// File-system helpers.
#include "runtime/fs.h"

bool FUNC_FileExists(const char *pszPath)
{
    return pszPath != nullptr && access(pszPath, F_OK) == 0;
}

bool FUNC_IsRunnable(const char *pszPath)
{
    return pszPath != nullptr && access(pszPath, R_OK | X_OK) == 0;
}
