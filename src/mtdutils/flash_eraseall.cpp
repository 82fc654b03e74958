// The flash_eraseall applet: erases a whole MTD device block by block, skipping the blocks
// the driver reports as bad.
#include "mtdutils/mtdutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "runtime/mtd.h"

namespace {

int RequestFailed(unsigned long ulRequest, int iErr)
{
    (void)fprintf(stderr, "update: ioctl %#x failed (error %s)\n",
                  static_cast<unsigned int>(ulRequest), strerror(iErr));
    return 1;
}

// Percent is taken in 64 bits, so multiplying by 100 does not overflow: offset 0x20000 of 0x80000
// gives 25. A zero total counts as 100, avoiding a division by zero. The line ends without a
// newline, so it needs the flush to appear.
void Progress(uint32_t ulEraseSize, uint64_t ullOffset, uint64_t ullTotal)
{
    (void)printf("\rErasing %u Kibyte @ %x - %2u%% complete.", ulEraseSize >> 10,
                 static_cast<unsigned int>(ullOffset),
                 static_cast<unsigned int>(ullTotal != 0 ? ullOffset * 100 / ullTotal : 100));
    (void)fflush(nullptr);
}

} // namespace

// Returns 0 or 1 as the exit status. The first failed erase ends the run, and blocks before it
// stay erased.
int MTD_FlashEraseallMain(int argc, char **argv)
{
    // A missing device is an empty path, which open refuses like any other.
    const char *pszDev = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    MtdOps &ops = MTD_Ops();
    MtdFd fd(ops.Open(pszDev, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        (void)fprintf(stderr, "update: can't open '%s' (error %s)\n", pszDev, strerror(errno));
        return 1;
    }
    struct stat stDev {};
    if (ops.Stat(fd.get(), &stDev) < 0 || !S_ISCHR(stDev.st_mode)) {
        (void)fprintf(stderr, "update: %s: not a char device\n", pszDev);
        return 1;
    }
    MTD_INFO_S stInfo{};
    if (ops.GetInfo(fd.get(), &stInfo) < 0) {
        return RequestFailed(MTD_REQ_GETINFO, errno);
    }
    // A zero block size would never advance the loop below.
    if (stInfo.erasesize == 0) {
        return RequestFailed(MTD_REQ_GETINFO, EINVAL);
    }
    const bool bNand = stInfo.type == MTD_TYPE_NAND;
    bool bCheckBad = true;

    const uint64_t ullTotal = stInfo.size;
    // The 64-bit offset keeps the last step from wrapping when the device size is close to 4 GiB.
    for (uint64_t ullOffset = 0; ullOffset < ullTotal; ullOffset += stInfo.erasesize) {
        if (bCheckBad) {
            int iBad = ops.GetBadBlock(fd.get(), ullOffset);
            if (iBad > 0) {
                (void)printf("update: \nSkipping bad block at 0x%08x\n",
                             static_cast<unsigned int>(ullOffset));
                (void)fflush(stdout);
                // The loop still advances, and a skipped block does not make the run fail.
                continue;
            }
            if (iBad < 0) {
                if (errno != EOPNOTSUPP) {
                    (void)fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n",
                                  strerror(errno));
                    return 1;
                }
                // An unsupported query is not repeated for later blocks. Only NAND treats it as
                // fatal, since bad blocks could then not be told from good ones; other types go on
                // to erase this block.
                bCheckBad = false;
                if (bNand) {
                    (void)fputs("update: bad block check not available\n", stderr);
                    return 1;
                }
            }
        }
        Progress(stInfo.erasesize, ullOffset, ullTotal);
        if (ops.Erase(fd.get(), static_cast<uint32_t>(ullOffset), stInfo.erasesize) < 0) {
            return RequestFailed(MTD_REQ_ERASE, errno);
        }
    }
    // The loop reports the start of each block, so four blocks end at 75%; this call shows 100.
    Progress(stInfo.erasesize, ullTotal, ullTotal);
    (void)printf("\n");
    return 0;
}
