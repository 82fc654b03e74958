// The kernel's MTD character-device requests behind MtdOps.
#include "runtime/mtd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Sends flash device access through one replaceable MtdOps object, whose default forwards to the
// system calls; the assertion stops the build if a request number differs from the kernel
// header's. The full-transfer loops fetch the object anew for each call, so a replacement takes
// effect even between two chunks. The pointer is a plain global without a lock, so it must not be
// swapped while another thread uses it.
static_assert(MTD_REQ_GETINFO == MEMGETINFO && MTD_REQ_ERASE == MEMERASE &&
              MTD_REQ_UNLOCK == MEMUNLOCK && MTD_REQ_GETBADBLOCK == MEMGETBADBLOCK &&
              MTD_REQ_ECCGETSTATS == ECCGETSTATS);

namespace {

class KernelMtdOps final : public MtdOps {
  public:
    int Open(const char *pszPath, int iFlags) override { return ::open(pszPath, iFlags); }
    int Close(int fd) override { return ::close(fd); }
    ssize_t Read(int fd, void *pBuf, size_t ulLen) override { return ::read(fd, pBuf, ulLen); }
    ssize_t Write(int fd, const void *pBuf, size_t ulLen) override
    {
        return ::write(fd, pBuf, ulLen);
    }
    off_t Seek(int fd, off_t lOffset, int iWhence) override
    {
        return ::lseek(fd, lOffset, iWhence);
    }
    int Stat(int fd, struct stat *pstStat) override { return ::fstat(fd, pstStat); }
    int GetInfo(int fd, MTD_INFO_S *pstInfo) override
    {
        return ::ioctl(fd, MTD_REQ_GETINFO, pstInfo);
    }
    int Erase(int fd, uint32_t ulStart, uint32_t ulLength) override
    {
        erase_info_user stErase{ulStart, ulLength};
        return ::ioctl(fd, MTD_REQ_ERASE, &stErase);
    }
    int GetBadBlock(int fd, uint64_t ullOffset) override
    {
        // The request takes the address of a signed 64-bit offset, hence the local copy.
        auto llOffset = static_cast<loff_t>(ullOffset);
        return ::ioctl(fd, MTD_REQ_GETBADBLOCK, &llOffset);
    }
    int Unlock(int fd, uint32_t ulStart, uint32_t ulLength) override
    {
        erase_info_user stRange{ulStart, ulLength};
        return ::ioctl(fd, MTD_REQ_UNLOCK, &stRange);
    }
    int GetEccStats(int fd, MTD_ECC_STATS_S *pstStats) override
    {
        return ::ioctl(fd, MTD_REQ_ECCGETSTATS, pstStats);
    }
};

KernelMtdOps g_kernelOps;
MtdOps *g_pOps = &g_kernelOps;

} // namespace

MtdOps &MTD_Ops()
{
    return *g_pOps;
}

// Null selects the kernel object again. The returned pointer lets a caller restore the previous
// one; the object is not owned and must outlive its use.
MtdOps *MTD_SetOps(MtdOps *pOps)
{
    MtdOps *pPrev = g_pOps;
    g_pOps = pOps != nullptr ? pOps : &g_kernelOps;
    return pPrev;
}

// An error after some progress yields the short count: with 4096 asked, 2048 read and then a
// failure, the result is 2048, and -1 appears only when nothing was read. Callers must compare the
// result with ulLen.
ssize_t MTD_ReadFull(int fd, void *pBuf, size_t ulLen)
{
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t n = MTD_Ops().Read(fd, pucBuf + ulDone, ulLen - ulDone);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ulDone > 0 ? static_cast<ssize_t>(ulDone) : -1;
        }
        // End of data is no error; the count so far is returned, possibly 0.
        if (n == 0) {
            break;
        }
        ulDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
}

ssize_t MTD_WriteFull(int fd, const void *pBuf, size_t ulLen)
{
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t n = MTD_Ops().Write(fd, pucBuf + ulDone, ulLen - ulDone);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ulDone > 0 ? static_cast<ssize_t>(ulDone) : -1;
        }
        // Without this exit a device that accepts nothing would keep the loop running forever.
        if (n == 0) {
            break;
        }
        ulDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
}
