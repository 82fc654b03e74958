// Moving the running updater into RAM before it touches flash, and relaunching the updater a
// package carries under the watch.
#include "runtime/relocate.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/progress.h"
#include "runtime/scratch.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

namespace {

// The name RAM copies had in the shared directory before they moved into the run's private
// one: "/tmp/memupdate.PID". Only what older runs left under it is looked for.
int RamCopyName(long lPid, char *pszBuf, size_t ulSize)
{
    int iLen = snprintf(pszBuf, ulSize, "%s.%ld", UPDATE_RAM_COPY, lPid);
    return iLen < 0 || static_cast<size_t>(iLen) >= ulSize ? -1 : 0;
}

// The file name of the RAM copy in the run's private directory. The directory is the run's
// own, so no other process has the copy open for writing when it is started.
constexpr const char kRamCopyName[] = "memupdate";

// The buffered copy for a pair sendfile refuses. On the heap: the copy runs on the worker's
// stack too, and a buffer shared between calls would be shared between threads.
int CopyFileBuffered(int iSrc, int iDst)
{
    constexpr size_t kCopyChunk = size_t{64} * 1024;
    UniqueBlock<unsigned char> buf(static_cast<unsigned char *>(malloc(kCopyChunk)));
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    for (;;) {
        ssize_t n = FUNC_ReadFull(iSrc, buf.get(), kCopyChunk);
        if (n <= 0) {
            return static_cast<int>(n);
        }
        if (FUNC_WriteFull(iDst, buf.get(), static_cast<size_t>(n)) != 0) {
            return -1;
        }
    }
}

// Copies the rest of iSrc into iDst: inside the kernel where it can (sendfile: the 6 MB
// program takes one copy, not two through this process's buffer), else through a buffer.
// 0, or -1 with errno.
int CopyFileData(int iSrc, int iDst)
{
    for (;;) {
        ssize_t n = sendfile(iDst, iSrc, nullptr, 1 << 30);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return -1;
        }
        // Nothing was copied by the failed call, and both offsets stand where it left them.
        return CopyFileBuffered(iSrc, iDst);
    }
}

} // namespace

int UPDATE_CopySelfTo(const char *pszName)
{
    char szDst[UPDATE_SELF_PATH_LEN * 2];
    if (UPDATE_ScratchPath(pszName, szDst, sizeof(szDst)) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    UniqueFd src(open(UPDATE_SELF_EXE, O_RDONLY | O_CLOEXEC));
    if (!src.valid()) {
        return -1;
    }
    UniqueFd dst(UPDATE_ScratchCreate(pszName, 0700));
    if (!dst.valid()) {
        return -1;
    }
    const char *pszDst = szDst;
    auto fail = [pszDst]() {
        int iErr = errno;
        (void)unlink(pszDst);
        errno = iErr;
        return -1;
    };
    if (CopyFileData(src.get(), dst.get()) != 0) {
        return fail();
    }
    // The file about to run as root is the one written here, and still this process's own.
    if (!UPDATE_IsOwnFile(dst.get(), pszDst)) {
        errno = EPERM;
        return fail();
    }
    if (close(dst.release()) != 0) {
        return fail();
    }
    return 0;
}

namespace {

// The progress file of the child updater that runs now, for the group callback.
std::atomic<const char *> ChildProgressFile{nullptr};

void NoteUpdaterGroup(pid_t pgid)
{
    UPDATE_SetChildUpdater(pgid, ChildProgressFile.load());
}

} // namespace

bool UPDATE_IsRamCopy(const char *pszExe)
{
    // Whatever runs from the run's private directory was put there by this run.
    const size_t ulDir = strlen(UPDATE_ScratchDir());
    return strcmp(pszExe, UPDATE_RAM_COPY) == 0 ||
           (UPDATE_ScratchReady() && strncmp(pszExe, UPDATE_ScratchDir(), ulDir) == 0 &&
            pszExe[ulDir] == '/');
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
    if (!UPDATE_ScratchReady() || UPDATE_ScratchPath(kRamCopyName, szCopy, sizeof(szCopy)) != 0) {
        LOG_PRINT("no private directory for the copy of %s\n", szExe);
        return -1;
    }
    if (UPDATE_CopySelfTo(kRamCopyName) != 0) {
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
    char szOwn[UPDATE_SELF_PATH_LEN * 2];
    for (const char *pszName : {kRamCopyName, UPDATE_APPLET_HOST_NAME}) {
        if (UPDATE_ScratchReady() && UPDATE_ScratchPath(pszName, szOwn, sizeof(szOwn)) == 0) {
            (void)unlink(szOwn);
        }
    }
    (void)unlink(UPDATE_RAM_COPY);
    (void)unlink(UPDATE_BUSYBOX_PATH);
}

int UPDATE_ProvideAppletHost(const char *pszAltHost)
{
    char szHost[UPDATE_SELF_PATH_LEN * 2];
    if (!UPDATE_ScratchReady() ||
        UPDATE_ScratchPath(UPDATE_APPLET_HOST_NAME, szHost, sizeof(szHost)) != 0) {
        LOG_PRINT("exec cmd %s failed\n", "(no private directory for the applets)");
        return -1;
    }
    UniqueFd own(open(szHost, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    bool bReady = own.valid() && UPDATE_IsOwnFile(own.get(), nullptr);
    own.reset();
    if (!bReady) {
        (void)unlink(szHost);
        int fdAlt = -1;
        if (UPDATE_CheckOutsideProgram(pszAltHost, &fdAlt) == 1) {
            // The checked file itself, by its descriptor: a name can be swapped after a check.
            UniqueFd alt(fdAlt);
            char szFdPath[32];
            (void)snprintf(szFdPath, sizeof(szFdPath), "/proc/self/fd/%d", alt.get());
            bReady = linkat(AT_FDCWD, szFdPath, AT_FDCWD, szHost, AT_SYMLINK_FOLLOW) == 0;
        }
    }
    if (!bReady) {
        // One RAM copy of the program serves as the applet host too.
        char szCopy[UPDATE_SELF_PATH_LEN * 2];
        bReady = UPDATE_ScratchPath(kRamCopyName, szCopy, sizeof(szCopy)) == 0 &&
                 link(szCopy, szHost) == 0;
    }
    if (!bReady && UPDATE_CopySelfTo(UPDATE_APPLET_HOST_NAME) != 0) {
        LOG_PRINT("exec cmd %s failed\n", "(copy of the program for the applets)");
        return -1;
    }
    if (UPDATE_ScratchLinkName(UPDATE_BUSYBOX_PATH, UPDATE_APPLET_HOST_NAME) != 0) {
        LOG_PRINT("exec cmd %s failed: %s\n", "(link to the applets)", strerror(errno));
        return -1;
    }
    return 0;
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
