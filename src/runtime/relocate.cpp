// Moving the running updater into RAM before it touches flash, and relaunching the updater a
// package carries under the watch.
#include "runtime/relocate.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/progress.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

namespace {

// The RAM copy of this process: "/tmp/memupdate.PID". The name is this run's own, so no other
// process has it open for writing when it is started (a shared name let a second run's copy
// make the first run's start fail with ETXTBSY). The process keeps its id across execve,
// which is how the copy knows itself.
int RamCopyName(long lPid, char *pszBuf, size_t ulSize)
{
    int iLen = snprintf(pszBuf, ulSize, "%s.%ld", UPDATE_RAM_COPY, lPid);
    return iLen < 0 || static_cast<size_t>(iLen) >= ulSize ? -1 : 0;
}

// Copies the running executable to pszDst, executable for its owner; 0, or -1 with errno.
// A cut copy is removed.
int CopySelf(const char *pszDst)
{
    UniqueFd src(open(UPDATE_SELF_EXE, O_RDONLY | O_CLOEXEC));
    if (!src.valid()) {
        return -1;
    }
    (void)unlink(pszDst);
    UniqueFd dst(open(pszDst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!dst.valid()) {
        return -1;
    }
    auto fail = [pszDst]() {
        int iErr = errno;
        (void)unlink(pszDst);
        errno = iErr;
        return -1;
    };
    static char abBuf[64 * 1024];
    for (;;) {
        ssize_t n = read(src.get(), abBuf, sizeof(abBuf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail();
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(dst.get(), abBuf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                if (w == 0) {
                    errno = ENOSPC;
                }
                return fail();
            }
            done += w;
        }
    }
    if (close(dst.release()) != 0) {
        return fail();
    }
    return 0;
}

// The progress file of the child updater that runs now, for the group callback.
std::atomic<const char *> ChildProgressFile{nullptr};

void NoteUpdaterGroup(pid_t pgid)
{
    UPDATE_SetChildUpdater(pgid, ChildProgressFile.load());
}

} // namespace

bool UPDATE_IsRamCopy(const char *pszExe)
{
    char szOwn[UPDATE_SELF_PATH_LEN];
    return strcmp(pszExe, UPDATE_RAM_COPY) == 0 ||
           (RamCopyName(static_cast<long>(getpid()), szOwn, sizeof(szOwn)) == 0 &&
            strcmp(pszExe, szOwn) == 0);
}

int UPDATE_RunFromRam(char *argv[])
{
    char szExe[UPDATE_SELF_PATH_LEN] = {};
    ssize_t len = readlink(UPDATE_SELF_EXE, szExe, sizeof(szExe));
    if (len < 0 || static_cast<size_t>(len) >= sizeof(szExe)) {
        LOG_PRINT("read update link failed, error: %s\n", strerror(len < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    szExe[len] = '\0';
    if (UPDATE_IsRamCopy(szExe) || strcmp(szExe, UPDATE_BUSYBOX_PATH) == 0) {
        return 0;
    }

    char szCopy[UPDATE_SELF_PATH_LEN];
    if (RamCopyName(static_cast<long>(getpid()), szCopy, sizeof(szCopy)) != 0) {
        return -1;
    }
    if (CopySelf(szCopy) != 0) {
        LOG_PRINT("failed to copy %s to %s: %s\n", szExe, szCopy, strerror(errno));
        return -1;
    }
    (void)fflush(stdout);
    (void)execve(szCopy, argv, environ);
    int iErr = errno;
    (void)unlink(szCopy);
    LOG_WRITE("failed to start progress %s \n", szCopy);
    LOG_PRINT("failed to start %s: %s\n", szCopy, strerror(iErr));
    return -1;
}

void UPDATE_RemoveStaleRamCopies()
{
    char szOwn[UPDATE_SELF_PATH_LEN];
    if (RamCopyName(static_cast<long>(getpid()), szOwn, sizeof(szOwn)) != 0) {
        return;
    }
    const char *pszBase = strrchr(UPDATE_RAM_COPY, '/') + 1;
    size_t ulBaseLen = strlen(pszBase);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(UPDATE_TMP_DIR), closedir);
    if (!dir) {
        return;
    }
    while (const struct dirent *pstEntry = readdir(dir.get())) {
        const char *pszName = pstEntry->d_name;
        if (strncmp(pszName, pszBase, ulBaseLen) != 0 || pszName[ulBaseLen] != '.' ||
            pszName[ulBaseLen + 1] == '\0' ||
            strspn(pszName + ulBaseLen + 1, "0123456789") != strlen(pszName + ulBaseLen + 1)) {
            continue;
        }
        char szPath[UPDATE_SELF_PATH_LEN * 2];
        int iLen = snprintf(szPath, sizeof(szPath), "%s/%s", UPDATE_TMP_DIR, pszName);
        if (iLen > 0 && static_cast<size_t>(iLen) < sizeof(szPath) && strcmp(szPath, szOwn) != 0) {
            (void)unlink(szPath);
        }
    }
}

void UPDATE_RemoveRamFiles()
{
    char szOwn[UPDATE_SELF_PATH_LEN];
    if (RamCopyName(static_cast<long>(getpid()), szOwn, sizeof(szOwn)) == 0) {
        (void)unlink(szOwn);
    }
    (void)unlink(UPDATE_RAM_COPY);
    (void)unlink(UPDATE_BUSYBOX_PATH);
}

int UPDATE_BuildLaunchCmd(const char *pszPkgDir, const char *pszParam, char *pszCmd, size_t ulSize)
{
    char szUpdater[UPDATE_CMD_LEN];
    (void)snprintf(szUpdater, sizeof(szUpdater), "%s update", UPDATE_BUSYBOX_PATH);
    return FUNC_FormatCmd(pszCmd, ulSize, "chmod +x %s; %s -local %s %s -loop", UPDATE_BUSYBOX_PATH,
                          szUpdater, FUNC_ShellQuote(pszPkgDir).c_str(), pszParam);
}

int UPDATE_RunPackageUpdater(const char *pszCmd, const char *pszProgressFile)
{
    LOG_WRITE("%s\n", pszCmd);
    LOG_PRINT("Launch update cmd (%s)\n", pszCmd);
    // Whatever the package's updater does is out of this run's hands: it counts as changed.
    if (UPDATE_BeginChange(UPDATE_CHANGE_CODE) != 0) {
        return -1;
    }
    // The watch counts what the child publishes and ends its group when it stalls.
    ChildProgressFile.store(pszProgressFile);
    int iRet = CMD_Ops().RunShellGroup(pszCmd, NoteUpdaterGroup);
    if (iRet != 0) {
        LOG_PRINT("Launch update cmd (%s) failed\n", pszCmd);
    }
    return iRet;
}
