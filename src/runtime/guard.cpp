// The single-instance guard, removal of scratch files and the reboot sequence.
#include "runtime/guard.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

int FUNC_CountPidLine(const char *pszLine)
{
    size_t len = strcspn(pszLine, "\n");
    if (len == 0) {
        return 0;
    }
    int iCount = 1;
    for (size_t i = 0; i < len; ++i) {
        if (pszLine[i] == ' ') {
            ++iCount;
        }
    }
    return iCount;
}

int FUNC_CountPid(const char *pszName)
{
    if (pszName == nullptr) {
        return -1;
    }
    char szCmd[256];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "pidof %s > %s", FUNC_ShellQuote(pszName).c_str(),
                       UPDATE_PS_RESULT_PATH) != 0) {
        return -1;
    }
    (void)FUNC_RunShell(szCmd);

    FILE *pipe = popen("cat /tmp/psResult", "re");
    if (pipe == nullptr) {
        LOG_WRITE("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    char szLine[500] = {};
    if (fgets(szLine, sizeof(szLine), pipe) == nullptr) {
        LOG_WRITE("fgets psResult file failed");
        (void)pclose(pipe);
        return -1;
    }
    (void)pclose(pipe);
    int iCount = FUNC_CountPidLine(szLine);
    LOG_WRITE("Runing %s count is: %d\n", pszName, iCount);
    (void)FUNC_RunShell("rm -rf /tmp/psResult");
    return iCount;
}

int UPDATE_RemoveTmpFiles()
{
    return FUNC_RunShell("rm -rf /tmp/Program.bin /tmp/psResult");
}

int UPDATE_RemoveAllTmpFiles()
{
    (void)UPDATE_RemoveTmpFiles();
    return FUNC_RunShell("rm -rf /tmp/update_rate.log");
}

void UPDATE_Reboot()
{
    for (unsigned uPause : {6U, 2U, 1U}) {
        (void)sleep(uPause);
        sync();
        (void)kill(1, SIGTERM);
    }
    UniqueFd fd(open(UPDATE_RESET_ENTRY, O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return;
    }
    (void)!write(fd.get(), "r", 1);
}
