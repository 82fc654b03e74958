// The flashcp applet: erases the blocks a byte range of a file will cover in an MTD device,
// writes the range and reads it back to verify it.
#include "mtdutils/mtdutils.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>

#include "runtime/fs.h"
#include "runtime/mtd.h"

namespace {

constexpr size_t kChunk = 8192;

int Usage(const char *pszName)
{
    (void)fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n",
                  pszName);
    return 1;
}

// Unsigned 32-bit number in decimal, "0x" hexadecimal or leading-0 octal. Anything else
// (trailing text, a sign, a value past 32 bits) is refused rather than read as a smaller
// number, which would copy another range than the one asked for.
bool ParseNumber(const char *pszText, uint32_t *pulValue)
{
    if (pszText == nullptr || *pszText < '0' || *pszText > '9') {
        return false;
    }
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = strtoull(pszText, &pszEnd, 0);
    if (errno != 0 || pszEnd == pszText || *pszEnd != '\0' || ullValue > UINT32_MAX) {
        return false;
    }
    *pulValue = static_cast<uint32_t>(ullValue);
    return true;
}

void Progress(const char *pszPhase, unsigned long ulCurrent, unsigned long ulTotal)
{
    auto ulCur = static_cast<uint32_t>(ulCurrent);
    auto ulTot = static_cast<uint32_t>(ulTotal);
    uint32_t ulPercent = ulTot != 0 ? ulCur * 100u / ulTot : ulCur * 100u;
    (void)printf("\r%s: %lu/%lu (%u%%) ", pszPhase, ulCurrent, ulTotal, ulPercent);
    (void)fflush(nullptr);
}

} // namespace

int MTD_FlashcpMain(int argc, char **argv)
{
    UniqueBlock<unsigned char> src(static_cast<unsigned char *>(malloc(kChunk)));
    UniqueBlock<unsigned char> dst(static_cast<unsigned char *>(malloc(kChunk)));
    if (!src || !dst) {
        (void)fputs("update: out-of-memory\n", stderr);
        return 1;
    }

    const char *pszName = argc > 0 && argv[0] != nullptr ? argv[0] : "flashcp";
    uint32_t ulFileOffset = 0;
    uint32_t ulLength = 0;
    uint32_t ulFlashOffset = 0;
    optind = 0; // the applet may run more than once in a process
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        uint32_t *pulTarget = opt == 'g'   ? &ulFileOffset
                              : opt == 'l' ? &ulLength
                              : opt == 'o' ? &ulFlashOffset
                                           : nullptr;
        if (pulTarget == nullptr || !ParseNumber(optarg, pulTarget)) {
            return Usage(pszName);
        }
    }
    // A missing path is an empty one: open reports it like any other path that fails.
    const char *pszFile = optind < argc ? argv[optind] : "";
    const char *pszDev = optind + 1 < argc ? argv[optind + 1] : "";

    MtdOps &ops = MTD_Ops();
    MtdFd fdFile(ops.Open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fdFile.valid()) {
        (void)fprintf(stderr, "update: can't open '%s' (error %s)\n", pszFile, strerror(errno));
        return 1;
    }
    MtdFd fdDev(ops.Open(pszDev, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fdDev.valid()) {
        (void)fprintf(stderr, "update: can't open '%s' (error %s)\n", pszDev, strerror(errno));
        return 1;
    }
    MTD_INFO_S stInfo{};
    if (ops.GetInfo(fdDev.get(), &stInfo) < 0 || stInfo.erasesize == 0) {
        (void)fprintf(stderr, "update: %s is not a MTD flash device\n", pszDev);
        return 1;
    }

    if (ulLength == 0) {
        struct stat stFile {};
        if (ops.Stat(fdFile.get(), &stFile) < 0) {
            (void)fprintf(stderr, "update: can't open '%s' (error %s)\n", pszFile, strerror(errno));
            return 1;
        }
        if (static_cast<uint64_t>(stFile.st_size) > UINT32_MAX) {
            (void)fprintf(stderr, "update: can't open '%s' (error %s)\n", pszFile, strerror(EFBIG));
            return 1;
        }
        ulLength = static_cast<uint32_t>(stFile.st_size);
    }

    // The whole range must lie on the device: erasing up to its end and then failing there
    // would wipe data for nothing, and a 32-bit block count could wrap.
    uint64_t ullBlocks =
        (static_cast<uint64_t>(ulLength) + stInfo.erasesize - 1) / stInfo.erasesize;
    uint64_t ullEraseEnd = ulFlashOffset + ullBlocks * stInfo.erasesize;
    if (ulLength != 0 && (ulFlashOffset + static_cast<uint64_t>(ulLength) > stInfo.size ||
                          ullEraseEnd > stInfo.size)) {
        (void)fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                      static_cast<unsigned long long>(ulFlashOffset), pszDev, strerror(EINVAL));
        return 1;
    }

    // A source file that ends inside the range could only fail in the middle of the write,
    // after the erase: find that out while the device still holds its old content.
    struct stat stSource {};
    if (ulLength != 0 && ops.Stat(fdFile.get(), &stSource) == 0 && S_ISREG(stSource.st_mode) &&
        static_cast<uint64_t>(ulFileOffset) + ulLength > static_cast<uint64_t>(stSource.st_size)) {
        (void)fputs("update: short read\n", stderr);
        return 1;
    }

    uint32_t ulStart = ulFlashOffset;
    for (uint64_t i = 1; i <= ullBlocks; ++i) {
        Progress("Erasing block", static_cast<unsigned long>(i),
                 static_cast<unsigned long>(ullBlocks));
        errno = 0;
        if (ops.Erase(fdDev.get(), ulStart, stInfo.erasesize) < 0) {
            (void)fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                          static_cast<unsigned long long>(ulStart), pszDev, strerror(errno));
            return 1;
        }
        ulStart += stInfo.erasesize;
    }
    (void)printf("\n");

    for (int iPass = 1; iPass <= 2; ++iPass) {
        if (ops.Seek(fdFile.get(), static_cast<off_t>(ulFileOffset), SEEK_SET) < 0) {
            (void)fprintf(stderr, "update: lseek(%lu) (error %s)\n",
                          static_cast<unsigned long>(ulFileOffset), strerror(errno));
            return 1;
        }
        if (ops.Seek(fdDev.get(), static_cast<off_t>(ulFlashOffset), SEEK_SET) < 0) {
            (void)fprintf(stderr, "update: lseek(%lu) (error %s)\n",
                          static_cast<unsigned long>(ulFlashOffset), strerror(errno));
            return 1;
        }
        const char *pszPhase = iPass == 1 ? "Writing kb" : "Verifying kb";
        uint32_t ulDone = 0;
        size_t ulSize = kChunk;
        for (;;) {
            if (ulDone == ulLength) {
                (void)printf("\n");
                break;
            }
            if (ulLength - ulDone < kChunk) {
                ulSize = ulLength - ulDone;
            }
            Progress(pszPhase, ulDone >> 10, ulLength >> 10);
            if (MTD_ReadFull(fdFile.get(), src.get(), ulSize) != static_cast<ssize_t>(ulSize)) {
                (void)fputs("update: short read\n", stderr);
                return 1;
            }
            if (iPass == 1) {
                errno = 0;
                ssize_t n = MTD_WriteFull(fdDev.get(), src.get(), ulSize);
                if (n != static_cast<ssize_t>(ulSize)) {
                    (void)fprintf(stderr,
                                  "update: write error at 0x%lx on %s, write returned %d "
                                  "(error %s)\n",
                                  static_cast<unsigned long>(ulDone), pszDev, static_cast<int>(n),
                                  strerror(errno));
                    return 1;
                }
            } else {
                if (MTD_ReadFull(fdDev.get(), dst.get(), ulSize) != static_cast<ssize_t>(ulSize)) {
                    (void)fputs("update: short read\n", stderr);
                    return 1;
                }
                if (memcmp(src.get(), dst.get(), ulSize) != 0) {
                    (void)fprintf(stderr, "update: verification mismatch at 0x%lx\n",
                                  static_cast<unsigned long>(ulDone));
                    return 1;
                }
            }
            ulDone += static_cast<uint32_t>(ulSize);
        }
    }
    return 0;
}
