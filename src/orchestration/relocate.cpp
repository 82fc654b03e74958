// Moving the running updater into RAM before it touches flash.
#include "orchestration/relocate.h"
#include "orchestration/orchestration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/log.h"
#include "runtime/text.h"

// Gets an updater running from /tmp in two ways. UPDATE_RunFromRam replaces the current process
// with a copy of its own executable, while UPDATE_LaunchPackageUpdater runs the package's updater
// as a child and waits for it. The package updater must already be unpacked to UPDATE_PKG_UPDATER
// before the launch.
static constexpr const char LOG_MODULE[] = "update_comm.cpp";

extern char **environ;

int UPDATE_RunFromRam(char *argv[])
{
    char szExe[64] = {};
    ssize_t len = readlink(UPDATE_SELF_EXE, szExe, sizeof(szExe));
    // readlink adds no terminator and cuts silently, so a result of 64 may be a truncated path and
    // leaves no room for the NUL; 63 characters is the longest accepted.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(szExe)) {
        LOG_PRINT("read update link failed, error: %s\n", strerror(len < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    szExe[len] = '\0';
    // Stops the re-executed copy from copying itself again without end; a package's updater
    // started from its own path is also left where it is.
    if (strcmp(szExe, UPDATE_RAM_COPY) == 0 || strcmp(szExe, UPDATE_PKG_UPDATER) == 0) {
        return 0;
    }

    char szCmd[UPDATE_CMD_LEN];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cp  -f %s %s", FUNC_ShellQuote(szExe).c_str(),
                       UPDATE_RAM_COPY) != 0) {
        return -1;
    }
    int iRet = FUNC_RunShell(szCmd);
    if (iRet != 0) {
        LOG_WRITE("failed to exec cmd %s, iRet %d\n", szCmd, iRet);
        return iRet;
    }
    (void)fflush(stdout);
    (void)execve(UPDATE_RAM_COPY, argv, environ);
    // Reached only when execve failed, since on success it does not return.
    LOG_WRITE("failed to start progress %s \n", UPDATE_RAM_COPY);
    return -1;
}

// The ";" makes the line's status that of the updater, not of chmod. pszParam goes in unquoted, so
// it must already be shell-quoted words.
int UPDATE_BuildLaunchCmd(const char *pszPkgDir, const char *pszParam, char *pszCmd, size_t ulSize)
{
    char szUpdater[UPDATE_CMD_LEN];
    snprintf(szUpdater, sizeof(szUpdater), "%s update", UPDATE_PKG_UPDATER);
    return FUNC_FormatCmd(pszCmd, ulSize, "chmod +x %s; %s -local %s %s -loop", UPDATE_PKG_UPDATER,
                          szUpdater, FUNC_ShellQuote(pszPkgDir).c_str(), pszParam);
}

int UPDATE_LaunchPackageUpdater(const char *pszPkgDir, const char *pszParam)
{
    char szCmd[UPDATE_CMD_LEN];
    if (UPDATE_BuildLaunchCmd(pszPkgDir, pszParam, szCmd, sizeof(szCmd)) != 0) {
        return -1;
    }
    LOG_WRITE("%s\n", szCmd);
    LOG_PRINT("Launch update cmd (%s)\n", szCmd);
    // The flag spans just the blocking call and is cleared before the result is examined, so a
    // failed child does not leave it set.
    UPDATE_SetChildUpdaterRunning(1);
    int iRet = CMD_Ops().RunShell(szCmd);
    UPDATE_SetChildUpdaterRunning(0);
    if (iRet != 0) {
        LOG_PRINT("Launch update cmd (%s) failed\n", szCmd);
    }
    return iRet;
}
