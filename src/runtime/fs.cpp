// File-system helpers.
#include "runtime/fs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

uint64_t FUNC_MemAvailable()
{
    UniqueFile file(fopen("/proc/meminfo", "re"));
    char szLine[128];
    constexpr std::string_view kKey = "MemAvailable:";
    while (file && fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        if (std::string_view(szLine).substr(0, kKey.size()) == kKey) {
            char *pszEnd = nullptr;
            const unsigned long long ullKib = strtoull(szLine + kKey.size(), &pszEnd, 10);
            if (pszEnd != szLine + kKey.size()) {
                return uint64_t{ullKib} * 1024;
            }
        }
    }
    struct sysinfo stInfo {};
    if (sysinfo(&stInfo) != 0) {
        return 0;
    }
    return (uint64_t{stInfo.freeram} + stInfo.bufferram) *
           (stInfo.mem_unit == 0 ? 1 : stInfo.mem_unit);
}

void *FUNC_AllocIoBlock(size_t ulLen)
{
    const auto lPage = sysconf(_SC_PAGESIZE);
    const size_t ulAlign = lPage > 0 ? static_cast<size_t>(lPage) : size_t{4096};
    void *p = nullptr;
    if (posix_memalign(&p, ulAlign, ulLen == 0 ? 1 : ulLen) != 0) {
        return nullptr;
    }
    memset(p, 0, ulLen);
    return p;
}

#include "runtime/log.h"

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

// Queries paths through stat and access without keeping any state, and replaces a file by filling
// a temporary neighbour completely before the rename, removing that neighbour when a write, close
// or rename fails.
int64_t FUNC_GetFileSize(const char *pszPath)
{
    struct stat stFile {};
    if (pszPath == nullptr || stat(pszPath, &stFile) != 0) {
        return -1;
    }
    return static_cast<int64_t>(stFile.st_size);
}

bool FUNC_FileExists(const char *pszPath)
{
    return pszPath != nullptr && access(pszPath, F_OK) == 0;
}

bool FUNC_IsRunnable(const char *pszPath)
{
    return pszPath != nullptr && access(pszPath, R_OK | X_OK) == 0;
}

namespace {
int ReplaceFile(const char *pszPath, const void *pData, size_t ulLen, mode_t mode, bool bDurable)
{
    if (pszPath == nullptr || (pData == nullptr && ulLen != 0)) {
        errno = EINVAL;
        return -1;
    }
    // The process and a counter make the name unique among every writer at the same instant
    // (the worker, the main thread, a relaunched updater publishing into the same file).
    static std::atomic<unsigned> Serial{0};
    char szTmp[512];
    int iLen = snprintf(szTmp, sizeof(szTmp), "%s.%ld.%u", pszPath, static_cast<long>(getpid()),
                        Serial.fetch_add(1));
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szTmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    UniqueFd fd(open(szTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
        return -1;
    }
    if (FUNC_WriteFull(fd.get(), pData, ulLen) != 0) {
        int iErr = errno;
        (void)unlink(szTmp);
        errno = iErr;
        return -1;
    }
    // On flash the new content must be on the medium before its name is, or a power cut can
    // leave the name on an empty file.
    if ((bDurable && fsync(fd.get()) != 0) || close(fd.release()) != 0 ||
        rename(szTmp, pszPath) != 0) {
        int iErr = errno;
        (void)unlink(szTmp);
        errno = iErr;
        return -1;
    }
    return 0;
}
} // namespace

int FUNC_ReplaceFile(const char *pszPath, const void *pData, size_t ulLen, mode_t mode)
{
    return ReplaceFile(pszPath, pData, ulLen, mode, false);
}

int FUNC_ReplaceFileDurable(const char *pszPath, const void *pData, size_t ulLen, mode_t mode)
{
    return ReplaceFile(pszPath, pData, ulLen, mode, true);
}

int FUNC_OpenRegular(const char *pszPath)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        LOG_NOTE("%s is not a regular file, refused.\n", pszPath);
        errno = EINVAL;
        return -1;
    }
    const int iFlags = fcntl(fd.get(), F_GETFL);
    if (iFlags < 0 || fcntl(fd.get(), F_SETFL, iFlags & ~O_NONBLOCK) != 0) {
        return -1;
    }
    return fd.release();
}

namespace {

// Repeats one transfer call (read, pread, write or pwrite behind pfnStep) until ulLen bytes
// moved, the call reports the end (0) or an error; the count moved, or -1 with errno.
template <typename Step> ssize_t MoveFull(size_t ulLen, Step pfnStep)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t n = pfnStep(ulDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        ulDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
}

// A write-all result from the count moved: a write that took nothing is a full medium.
int WholeOrFail(ssize_t lMoved, size_t ulLen)
{
    if (lMoved < 0) {
        return -1;
    }
    if (static_cast<size_t>(lMoved) != ulLen) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}

} // namespace

ssize_t FUNC_ReadFull(int fd, void *pBuf, size_t ulLen)
{
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    return MoveFull(ulLen,
                    [&](size_t ulDone) { return read(fd, pucBuf + ulDone, ulLen - ulDone); });
}

ssize_t FUNC_ReadFullAt(int fd, void *pBuf, size_t ulLen, uint64_t ullOffset)
{
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    return MoveFull(ulLen, [&](size_t ulDone) {
        return pread(fd, pucBuf + ulDone, ulLen - ulDone, static_cast<off_t>(ullOffset + ulDone));
    });
}

int FUNC_WriteFull(int fd, const void *pBuf, size_t ulLen)
{
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    return WholeOrFail(
        MoveFull(ulLen, [&](size_t ulDone) { return write(fd, pucBuf + ulDone, ulLen - ulDone); }),
        ulLen);
}

int FUNC_WriteFullAt(int fd, const void *pBuf, size_t ulLen, uint64_t ullOffset)
{
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    return WholeOrFail(MoveFull(ulLen,
                                [&](size_t ulDone) {
                                    return pwrite(fd, pucBuf + ulDone, ulLen - ulDone,
                                                  static_cast<off_t>(ullOffset + ulDone));
                                }),
                       ulLen);
}
