// The run's private scratch directory and the files created in it.
#include "runtime/scratch.h"

#include "runtime/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

const char *UPDATE_ScratchDir()
{
    return UPDATE_TMP_DIR;
}

int UPDATE_ScratchPath(const char *pszName, char *pszOut, size_t ulSize)
{
    const int iLen = snprintf(pszOut, ulSize, "%s/%s", UPDATE_ScratchDir(), pszName);
    return iLen < 0 || static_cast<size_t>(iLen) >= ulSize ? -1 : 0;
}

int UPDATE_ScratchCreate(const char *pszName, mode_t mode)
{
    char szPath[256];
    if (UPDATE_ScratchPath(pszName, szPath, sizeof(szPath)) != 0) {
        return -1;
    }
    unlink(szPath);
    return open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}
