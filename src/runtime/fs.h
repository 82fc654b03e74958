// Small file-system helpers and RAII owners for descriptors, streams and heap blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

// Owns a file descriptor; closes it on every way out.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            (void)::close(m_fd);
        }
        m_fd = fd;
    }

  private:
    int m_fd = -1;
};

struct FileCloser {
    void operator()(FILE *pFile) const { (void)fclose(pFile); }
};
// Owns a FILE*; fclose on every way out.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
// Owns a block from malloc/calloc.
template <typename T> using UniqueBlock = std::unique_ptr<T, FreeDeleter>;

// A zeroed block of ulLen bytes that starts on a page, for the buffers of large read() and
// write() calls (free() releases it). malloc places a block of 128 KiB or more 16 bytes into
// its own mapping, and the kernel's copy into such a destination ran 3.5 times slower here
// (256 MiB read from tmpfs in 256 KiB chunks: 120 ms against 35 ms). nullptr when there is
// no memory.
void *FUNC_AllocIoBlock(size_t ulLen);

// The one read-all and write-all pair of files (MTD devices go through MTD_ReadFull and
// MTD_WriteFull, runtime/mtd.h), interrupted calls repeated.
// read until ulLen bytes or the end of the file: the count, or -1 with errno.
ssize_t FUNC_ReadFull(int fd, void *pBuf, size_t ulLen);
// pread until ulLen bytes at ullOffset or the end of the file: the count, or -1 with errno.
ssize_t FUNC_ReadFullAt(int fd, void *pBuf, size_t ulLen, uint64_t ullOffset);
// write all ulLen bytes: 0, or -1 with errno (ENOSPC for a write that took nothing).
int FUNC_WriteFull(int fd, const void *pBuf, size_t ulLen);
// pwrite all ulLen bytes at ullOffset: 0, or -1 with errno (ENOSPC for a write that took
// nothing).
int FUNC_WriteFullAt(int fd, const void *pBuf, size_t ulLen, uint64_t ullOffset);

// Memory the kernel can give without swapping, in bytes: MemAvailable of "/proc/meminfo",
// which counts the page cache it can drop; where the kernel does not say, the free and
// buffer pages; 0 when neither can be had.
uint64_t FUNC_MemAvailable();

// Size of the file at pszPath from its status, or -1 when it cannot be had.
int64_t FUNC_GetFileSize(const char *pszPath);

// True when something exists at the path (access F_OK).
bool FUNC_FileExists(const char *pszPath);
// True when the path is readable and executable by this process.
bool FUNC_IsRunnable(const char *pszPath);

// Replaces the file at pszPath by one holding exactly ulLen bytes of pData: written to a
// temporary name of this process beside it, then renamed over it, so a reader sees the old
// content or the new one and never an empty or half-written file (a full file system leaves
// the old content). New files get mode (less the umask). 0, or -1 with errno set.
int FUNC_ReplaceFile(const char *pszPath, const void *pData, size_t ulLen, mode_t mode);

// Opens pszPath for reading only when it is a regular file: the open does not wait (a FIFO
// with no writer, a device) and the status of the open file decides, so a FIFO, device or
// directory planted under the name is refused with a log record. The descriptor
// (close-on-exec, blocking reads), or -1 with errno (EINVAL for a file of another type).
int FUNC_OpenRegular(const char *pszPath);
// The same for a file on persistent storage: the new content is synced before the rename.
int FUNC_ReplaceFileDurable(const char *pszPath, const void *pData, size_t ulLen, mode_t mode);
