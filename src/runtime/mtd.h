// The platform layer of the MTD character devices: every open, read, write, seek, status and
// MTD request of the flash code goes through one MtdOps, which defaults to the kernel.
// Unit tests put an in-memory NOR/NAND model in its place, so the same applet and writer
// code runs against the model and against real devices.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

// MTD request numbers, as the kernel defines them.
inline constexpr unsigned long MTD_REQ_GETINFO = 0x80204d01;
inline constexpr unsigned long MTD_REQ_ERASE = 0x40084d02;
inline constexpr unsigned long MTD_REQ_UNLOCK = 0x40084d06;
inline constexpr unsigned long MTD_REQ_GETBADBLOCK = 0x40084d0b;
inline constexpr unsigned long MTD_REQ_ECCGETSTATS = 0x80104d12;
inline constexpr uint8_t MTD_TYPE_NOR = MTD_NORFLASH;   // 3
inline constexpr uint8_t MTD_TYPE_NAND = MTD_NANDFLASH; // 4

using MTD_INFO_S = mtd_info_user;
// Corrected bit flips and uncorrectable errors counted by the kernel since the partition
// appeared; a read that met an uncorrectable page still returns its (wrong) data.
using MTD_ECC_STATS_S = mtd_ecc_stats;

// Each member behaves like the system call it is named after: the result on success,
// -1 with errno set on failure. Reads and writes are single calls (no retry loop here).
class MtdOps {
  public:
    virtual ~MtdOps() = default;
    virtual int Open(const char *pszPath, int iFlags) = 0;
    virtual int Close(int fd) = 0;
    virtual ssize_t Read(int fd, void *pBuf, size_t ulLen) = 0;
    virtual ssize_t Write(int fd, const void *pBuf, size_t ulLen) = 0;
    virtual off_t Seek(int fd, off_t lOffset, int iWhence) = 0;
    virtual int Stat(int fd, struct stat *pstStat) = 0;
    // MEMGETINFO.
    virtual int GetInfo(int fd, MTD_INFO_S *pstInfo) = 0;
    // MEMERASE of [ulStart, ulStart + ulLength).
    virtual int Erase(int fd, uint32_t ulStart, uint32_t ulLength) = 0;
    // MEMGETBADBLOCK: > 0 bad, 0 good, -1 with errno on error.
    virtual int GetBadBlock(int fd, uint64_t ullOffset) = 0;
    // MEMUNLOCK of [ulStart, ulStart + ulLength).
    virtual int Unlock(int fd, uint32_t ulStart, uint32_t ulLength) = 0;
    // ECCGETSTATS. Operations that cannot count ECC events answer ENOTTY, which a caller
    // that relies on the counts must take as a failure.
    virtual int GetEccStats(int fd, MTD_ECC_STATS_S *pstStats)
    {
        (void)fd;
        (void)pstStats;
        errno = ENOTTY;
        return -1;
    }
};

// The operations in use (the kernel's unless a test swapped them).
MtdOps &MTD_Ops();
// Replaces the operations; null restores the kernel's. Returns the previous ones.
MtdOps *MTD_SetOps(MtdOps *pOps);

// Reads through MTD_Ops() until ulLen bytes are in or the data ends, repeating interrupted
// reads: the count read, or -1 when an error came before any byte.
ssize_t MTD_ReadFull(int fd, void *pBuf, size_t ulLen);
// Writes through MTD_Ops() until ulLen bytes are out, repeating interrupted writes. When an
// error stops it after part of the data went out, that part is the result (the caller sees
// a short count); an error before any byte gives -1.
ssize_t MTD_WriteFull(int fd, const void *pBuf, size_t ulLen);

// Owns a descriptor opened through MTD_Ops(); closes it through the same operations.
class MtdFd {
  public:
    MtdFd() = default;
    explicit MtdFd(int fd) : m_fd(fd) {}
    ~MtdFd()
    {
        if (m_fd >= 0) {
            (void)MTD_Ops().Close(m_fd);
        }
    }
    MtdFd(const MtdFd &) = delete;
    MtdFd &operator=(const MtdFd &) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};
