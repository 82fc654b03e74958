// The run's private scratch directory, the files created in it, the fixed names of the shared
// directory that lead into it, and the check of programs others leave there.
#include "runtime/scratch.h"

#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"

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

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

namespace {

constexpr size_t kDirLen = 64;
char ScratchDir[kDirLen] = {};

// The shared directory's entry NAME names a private directory of ours ("update-run.XXXXXX").
bool IsScratchName(const char *pszName)
{
    const size_t ulPrefix = strlen(UPDATE_SCRATCH_PREFIX);
    return strncmp(pszName, UPDATE_SCRATCH_PREFIX, ulPrefix) == 0 &&
           strlen(pszName + ulPrefix) == 6 && strchr(pszName + ulPrefix, '/') == nullptr;
}

// The directory at pszPath is one of ours: no link, a directory of this user that nobody else
// may enter.
bool IsOwnDir(const char *pszPath)
{
    struct stat st {};
    return lstat(pszPath, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// The path named by the environment word, when it is a private directory in the shared one.
bool AdoptFromEnv()
{
    const char *pszWord = getenv(UPDATE_SCRATCH_ENV);
    if (pszWord == nullptr) {
        return false;
    }
    const size_t ulBase = strlen(UPDATE_TMP_DIR);
    if (strlen(pszWord) >= sizeof(ScratchDir) || strncmp(pszWord, UPDATE_TMP_DIR, ulBase) != 0 ||
        pszWord[ulBase] != '/' || !IsScratchName(pszWord + ulBase + 1) || !IsOwnDir(pszWord)) {
        return false;
    }
    FUNC_CopyText(ScratchDir, pszWord);
    return true;
}

// Removes the tree at dirfd/pszName without following any link in it.
void RemoveTree(int parentFd, const char *pszName, int iDepth)
{
    if (iDepth > 8) {
        return;
    }
    UniqueFd fd(openat(parentFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
        std::unique_ptr<DIR, int (*)(DIR *)> dir(fdopendir(fd.get()), closedir);
        if (dir) {
            (void)fd.release();
            const int sub = dirfd(dir.get());
            while (const struct dirent *pstEntry = readdir(dir.get())) {
                if (strcmp(pstEntry->d_name, ".") == 0 || strcmp(pstEntry->d_name, "..") == 0) {
                    continue;
                }
                if (unlinkat(sub, pstEntry->d_name, 0) != 0 && errno == EISDIR) {
                    RemoveTree(sub, pstEntry->d_name, iDepth + 1);
                }
            }
        }
    }
    (void)unlinkat(parentFd, pszName, AT_REMOVEDIR);
}

// The directory part of an absolute path ("/" for a name at the top).
std::string ParentDir(const char *pszPath)
{
    const char *pszSlash = strrchr(pszPath, '/');
    return pszSlash == nullptr || pszSlash == pszPath ? std::string("/")
                                                      : std::string(pszPath, pszSlash);
}

} // namespace

const char *UPDATE_ScratchDir()
{
    return ScratchDir[0] != '\0' ? ScratchDir : UPDATE_TMP_DIR;
}

bool UPDATE_ScratchReady()
{
    return ScratchDir[0] != '\0';
}

int UPDATE_ScratchInit()
{
    if (ScratchDir[0] == '\0' && !AdoptFromEnv()) {
        char szTemplate[kDirLen];
        (void)snprintf(szTemplate, sizeof(szTemplate), "%s/%sXXXXXX", UPDATE_TMP_DIR,
                       UPDATE_SCRATCH_PREFIX);
        if (mkdtemp(szTemplate) == nullptr) {
            return -1;
        }
        // mkdtemp makes it 0700 whatever the umask; the proof is taken anyway, on the name.
        if (!IsOwnDir(szTemplate)) {
            (void)rmdir(szTemplate);
            errno = EPERM;
            return -1;
        }
        FUNC_CopyText(ScratchDir, szTemplate);
    }
    return setenv(UPDATE_SCRATCH_ENV, ScratchDir, 1);
}

void UPDATE_RemoveStaleScratch()
{
    UniqueFd base(open(UPDATE_TMP_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(UPDATE_TMP_DIR), closedir);
    if (!base.valid() || !dir) {
        return;
    }
    const char *pszOwn = strrchr(ScratchDir, '/');
    while (const struct dirent *pstEntry = readdir(dir.get())) {
        const char *pszName = pstEntry->d_name;
        if (!IsScratchName(pszName) || (pszOwn != nullptr && strcmp(pszName, pszOwn + 1) == 0)) {
            continue;
        }
        struct stat st {};
        // Only a directory of ours: another account's entry of that name is left alone.
        if (fstatat(base.get(), pszName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == geteuid()) {
            RemoveTree(base.get(), pszName, 0);
        }
    }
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
        errno = ENAMETOOLONG;
        return -1;
    }
    (void)unlink(szPath);
    return open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool UPDATE_IsOwnFile(int fd, const char *pszPath)
{
    struct stat stFd {};
    if (fstat(fd, &stFd) != 0 || !S_ISREG(stFd.st_mode) || stFd.st_uid != geteuid() ||
        (stFd.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    if (pszPath == nullptr) {
        return true;
    }
    struct stat stPath {};
    return lstat(pszPath, &stPath) == 0 && stPath.st_dev == stFd.st_dev &&
           stPath.st_ino == stFd.st_ino;
}

int UPDATE_ScratchLinkName(const char *pszFixed, const char *pszName)
{
    if (!UPDATE_ScratchReady()) {
        errno = ENOENT;
        return -1;
    }
    // Relative to the shared directory, so the link means the same seen from any root.
    const char *pszDirName = strrchr(ScratchDir, '/') + 1;
    char szTarget[256];
    const int iLen = snprintf(szTarget, sizeof(szTarget), "%s/%s", pszDirName, pszName);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szTarget)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (unlink(pszFixed) != 0 && errno != ENOENT) {
        return -1;
    }
    return symlink(szTarget, pszFixed);
}

int UPDATE_CheckOutsideProgram(const char *pszPath, int *pFd)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        return 0;
    }
    const char *pszWhy = nullptr;
    struct stat st {};
    struct stat stDir {};
    if (!fd.valid()) {
        pszWhy = errno == ELOOP ? "a symbolic link" : strerror(errno);
    } else if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        pszWhy = "not a regular file";
    } else if (st.st_uid != 0) {
        pszWhy = "not owned by root";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        pszWhy = "writable by others";
    } else if ((st.st_mode & S_IXUSR) == 0) {
        pszWhy = "not executable";
    } else if (stat(ParentDir(pszPath).c_str(), &stDir) != 0 ||
               ((stDir.st_mode & S_IWOTH) != 0 && (stDir.st_mode & S_ISVTX) == 0)) {
        // In a directory anyone may write without the sticky bit, anyone may replace it.
        pszWhy = "in a directory others may change";
    }
    if (pszWhy != nullptr) {
        LOG_NOTE("%s refused: %s, not run.\n", pszPath, pszWhy);
        return -1;
    }
    if (pFd != nullptr) {
        *pFd = fd.release();
    }
    return 1;
}

int UPDATE_PrepareFixedName(const char *pszFixed)
{
    if (!UPDATE_ScratchReady()) {
        return unlink(pszFixed) != 0 && errno != ENOENT ? -1 : 0;
    }
    UPDATE_RemoveFixedName(pszFixed);
    const char *pszBase = strrchr(pszFixed, '/');
    return UPDATE_ScratchLinkName(pszFixed, pszBase != nullptr ? pszBase + 1 : pszFixed);
}

void UPDATE_RemoveFixedName(const char *pszFixed)
{
    (void)unlink(pszFixed);
    const char *pszBase = strrchr(pszFixed, '/');
    char szOwn[256];
    if (UPDATE_ScratchReady() && UPDATE_ScratchPath(pszBase != nullptr ? pszBase + 1 : pszFixed,
                                                    szOwn, sizeof(szOwn)) == 0) {
        (void)unlink(szOwn);
    }
}
