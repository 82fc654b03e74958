// The single-instance guard, removal of scratch files and the reboot sequence.
#include "runtime/guard.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/scratch.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

static constexpr const char kPsResultName[] = "psResult";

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
    // The redirect opens its file by name: in the run's private directory no other account
    // can put a link there.
    char szResult[128];
    if (UPDATE_ScratchPath(kPsResultName, szResult, sizeof(szResult)) != 0) {
        return -1;
    }
    const std::string result = FUNC_ShellQuote(szResult);
    char szCmd[256];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "pidof %s > %s", FUNC_ShellQuote(pszName).c_str(),
                       result.c_str()) != 0) {
        return -1;
    }
    (void)FUNC_RunShell(szCmd);

    char szCat[256];
    if (FUNC_FormatCmd(szCat, sizeof(szCat), "cat %s", result.c_str()) != 0) {
        return -1;
    }
    FILE *pipe = popen(szCat, "re");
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
    (void)unlink(szResult);
    return iCount;
}

namespace {

bool OwnsRunLock = false;

// The descriptor named by the environment word, when it is still the lock file at pszPath and
// the lock on it is held through it (by this process or, inherited, by its starter).
bool InheritedLock(const char *pszPath, const char *pszEnv, long *plOwner)
{
    const char *pszWord = getenv(pszEnv);
    if (pszWord == nullptr) {
        return false;
    }
    char *pszEnd = nullptr;
    errno = 0;
    long lFd = strtol(pszWord, &pszEnd, 10);
    if (errno != 0 || pszEnd == pszWord || *pszEnd != ':' || lFd < 0 || lFd > INT32_MAX) {
        return false;
    }
    const char *pszOwner = pszEnd + 1;
    long lOwner = strtol(pszOwner, &pszEnd, 10);
    if (errno != 0 || pszEnd == pszOwner || *pszEnd != '\0') {
        return false;
    }
    int fd = static_cast<int>(lFd);
    struct stat stFd {};
    struct stat stPath {};
    if (fstat(fd, &stFd) != 0 || stat(pszPath, &stPath) != 0 || stFd.st_dev != stPath.st_dev ||
        stFd.st_ino != stPath.st_ino) {
        return false;
    }
    // Locking again through the same open file succeeds only for its holders; it also takes
    // a lock that nobody holds any more.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    *plOwner = lOwner;
    return true;
}

// Opens the lock file, which must be this user's own regular file: one another account made
// (anyone may create files in "/tmp", and hold a lock on them for ever) or any other kind of
// entry is removed with a record, and the run goes on with a file of its own.
int OpenOwnLockFile(const char *pszPath)
{
    for (int iTry = 0; iTry < 3; ++iTry) {
        int fd = open(pszPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        const int iErr = errno;
        if (fd >= 0) {
            (void)close(fd);
        }
        struct stat stName {};
        if (lstat(pszPath, &stName) != 0 ||
            (S_ISREG(stName.st_mode) && stName.st_uid == geteuid())) {
            if (fd < 0) {
                errno = iErr; // not a foreign entry: the open itself failed
                return -1;
            }
            continue; // ours by now: open again
        }
        LOG_NOTE("lock file %s not owned by this user (uid %ld), removed\n", pszPath,
                 static_cast<long>(stName.st_uid));
        if (unlink(pszPath) != 0 && errno != ENOENT) {
            return -1;
        }
    }
    errno = EPERM;
    return -1;
}

// True when pszPath still names the open file fd (the name may have been replaced while the
// lock was taken).
bool StillNamed(int fd, const char *pszPath)
{
    struct stat stFd {};
    struct stat stPath {};
    return fstat(fd, &stFd) == 0 && lstat(pszPath, &stPath) == 0 && stFd.st_dev == stPath.st_dev &&
           stFd.st_ino == stPath.st_ino;
}

} // namespace

UPDATE_LOCK_E UPDATE_TakeRunLockAt(const char *pszPath, const char *pszEnv)
{
    long lOwner = 0;
    if (InheritedLock(pszPath, pszEnv, &lOwner)) {
        OwnsRunLock = lOwner == static_cast<long>(getpid());
        return OwnsRunLock ? UPDATE_LOCK_RESUMED : UPDATE_LOCK_INHERITED;
    }
    // Not close-on-exec: the lock must live on in the RAM copy and in every child.
    int fdRaw = OpenOwnLockFile(pszPath);
    if (fdRaw < 0) {
        return UPDATE_LOCK_ERROR;
    }
    // Kept clear of the standard streams, which a child may have closed or redirected.
    if (fdRaw <= STDERR_FILENO) {
        int fdHigh = fcntl(fdRaw, F_DUPFD, STDERR_FILENO + 1);
        int iErr = errno;
        (void)close(fdRaw);
        if (fdHigh < 0) {
            errno = iErr;
            return UPDATE_LOCK_ERROR;
        }
        fdRaw = fdHigh;
    }
    if (flock(fdRaw, LOCK_EX | LOCK_NB) != 0) {
        int iErr = errno;
        (void)close(fdRaw);
        errno = iErr;
        return iErr == EWOULDBLOCK ? UPDATE_LOCK_BUSY : UPDATE_LOCK_ERROR;
    }
    // A lock on a file the name no longer leads to keeps nobody out: another run of ours
    // replaced a foreign file meanwhile, and its lock is the run's lock.
    if (!StillNamed(fdRaw, pszPath)) {
        (void)close(fdRaw);
        errno = EWOULDBLOCK;
        return UPDATE_LOCK_BUSY;
    }
    char szWord[48];
    (void)snprintf(szWord, sizeof(szWord), "%d:%ld", fdRaw, static_cast<long>(getpid()));
    if (setenv(pszEnv, szWord, 1) != 0) {
        int iErr = errno;
        (void)close(fdRaw);
        errno = iErr;
        return UPDATE_LOCK_ERROR;
    }
    OwnsRunLock = true;
    return UPDATE_LOCK_TAKEN;
}

UPDATE_LOCK_E UPDATE_TakeRunLock()
{
    return UPDATE_TakeRunLockAt(UPDATE_LOCK_PATH, UPDATE_LOCK_ENV);
}

bool UPDATE_OwnsRunLock()
{
    return OwnsRunLock;
}

int UPDATE_RemoveTmpFiles()
{
    const int iRet = FUNC_RunShell("rm -rf /tmp/Program.bin /tmp/psResult");
    // What the fixed names led to in the run's private directory goes with them.
    for (const char *pszFixed : {"/tmp/Program.bin", UPDATE_PS_RESULT_PATH}) {
        UPDATE_RemoveFixedName(pszFixed);
    }
    return iRet;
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
