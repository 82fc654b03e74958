// NAND read-back: what the device's NAND writer put into a partition is read again through
// the partition device and compared with the image in the package. The writer's exit status
// is not enough: a page that fails to program makes it erase that block and write on into
// the next one, so the partition reads back shifted while the tool reports success; and a
// page that reads back with an uncorrectable ECC error still hands its data to read().
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/flash.h"
#include "package/trust.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/mtd.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// pread until ulLen bytes are in; false on an error or an early end of the file.
bool ReadFileAt(int fd, unsigned char *pucBuf, size_t ulLen, uint64_t ullOffset)
{
    return FUNC_ReadFullAt(fd, pucBuf, ulLen, ullOffset) == static_cast<ssize_t>(ulLen);
}

// Index of the first byte where the two differ, or ulLen.
size_t FirstDiff(const unsigned char *pucA, const unsigned char *pucB, size_t ulLen)
{
    if (memcmp(pucA, pucB, ulLen) == 0) {
        return ulLen;
    }
    size_t i = 0;
    while (pucA[i] == pucB[i]) {
        ++i;
    }
    return i;
}

unsigned long long Ull(uint64_t ullValue)
{
    return static_cast<unsigned long long>(ullValue);
}

// A partition that is a plain file (a flash image, not an MTD device: no geometry, bad blocks
// or ECC to ask for) holds the range as it was given to the writer, from its start.
int VerifyPlainFile(int fd, const char *pszMtdDev, int iImage, uint32_t ulFileOffset,
                    uint32_t ulFileLength, PKG_DIGEST_STATE_S *pstDigest, uint64_t *pullFirstDiff)
{
    constexpr size_t kChunk = size_t{64} * 1024;
    UniqueBlock<unsigned char> flash(static_cast<unsigned char *>(FUNC_AllocIoBlock(kChunk)));
    UniqueBlock<unsigned char> file(static_cast<unsigned char *>(FUNC_AllocIoBlock(kChunk)));
    if (!flash || !file) {
        LOG_PRINT("NAND read-back: malloc failed.\n");
        return -1;
    }
    for (uint64_t ullDone = 0; ullDone < ulFileLength;) {
        const auto ulLen = static_cast<size_t>(std::min<uint64_t>(kChunk, ulFileLength - ullDone));
        if (!ReadFileAt(iImage, file.get(), ulLen, uint64_t{ulFileOffset} + ullDone)) {
            LOG_PRINT("NAND read-back: failed to read the image at %llu\n",
                      Ull(uint64_t{ulFileOffset} + ullDone));
            return -1;
        }
        if (!ReadFileAt(fd, flash.get(), ulLen, ullDone)) {
            LOG_PRINT("NAND read-back of %s: the file ends before image byte %llu\n", pszMtdDev,
                      Ull(ullDone));
            return -1;
        }
        if (pstDigest != nullptr) {
            UPDATE_DigestUpdate(pstDigest, file.get(), ulLen);
        }
        const size_t ulAt = FirstDiff(flash.get(), file.get(), ulLen);
        if (ulAt != ulLen) {
            LOG_PRINT("NAND read-back of %s differs from the image at byte %llu\n", pszMtdDev,
                      Ull(ullDone + ulAt));
            if (pullFirstDiff != nullptr) {
                *pullFirstDiff = ullDone + ulAt;
            }
            return -1;
        }
        ullDone += ulLen;
    }
    LOG_WRITE("NAND read-back of %s equals the image (%lu bytes, a plain file)\n", pszMtdDev,
              static_cast<unsigned long>(ulFileLength));
    return 0;
}

// Flash equals the file's bytes; those bytes must also be the checked ones.
int CheckDigest(PKG_DIGEST_STATE_S *pstDigest, const uint8_t *pucDigest, const char *pszMtdDev,
                const char *pszBinFile)
{
    if (pstDigest == nullptr || UPDATE_DigestCheck(pstDigest, pucDigest) == 0) {
        return 0;
    }
    LOG_PRINT("NAND read-back of %s: the image in %s is not the one checked, the package "
              "changed since its check\n",
              pszMtdDev, pszBinFile);
    return PKG_ERR_CHANGED;
}

} // namespace

int UPDATE_VerifyNandImage(const char *pszMtdDev, const char *pszBinFile, uint32_t ulFileOffset,
                           uint32_t ulFileLength, NAND_IMAGE_FORM_E eForm, uint64_t *pullFirstDiff)
{
    return UPDATE_VerifyNandImageDigest(pszMtdDev, pszBinFile, ulFileOffset, ulFileLength, eForm,
                                        nullptr, pullFirstDiff);
}

int UPDATE_VerifyNandImageDigest(const char *pszMtdDev, const char *pszBinFile,
                                 uint32_t ulFileOffset, uint32_t ulFileLength,
                                 NAND_IMAGE_FORM_E eForm, const uint8_t *pucDigest,
                                 uint64_t *pullFirstDiff)
{
    PKG_DIGEST_STATE_S stState;
    PKG_DIGEST_STATE_S *pstDigest = nullptr;
    if (pucDigest != nullptr) {
        if (UPDATE_DigestInit(&stState) != 0) {
            return -1;
        }
        pstDigest = &stState;
    }
    if (pullFirstDiff != nullptr) {
        *pullFirstDiff = NAND_VERIFY_NO_DIFF;
    }
    MtdOps &ops = MTD_Ops();
    MtdFd dev(ops.Open(pszMtdDev, O_RDONLY | O_CLOEXEC));
    if (!dev.valid()) {
        LOG_PRINT("NAND read-back: failed to open %s (%s)\n", pszMtdDev, strerror(errno));
        return -1;
    }
    UniqueFd image(FUNC_OpenRegular(pszBinFile));
    if (!image.valid()) {
        LOG_PRINT("NAND read-back: failed to open %s (%s)\n", pszBinFile, strerror(errno));
        return -1;
    }
    struct stat stDev {};
    if (ops.Stat(dev.get(), &stDev) == 0 && S_ISREG(stDev.st_mode)) {
        if (VerifyPlainFile(dev.get(), pszMtdDev, image.get(), ulFileOffset, ulFileLength,
                            pstDigest, pullFirstDiff) != 0) {
            return -1;
        }
        return CheckDigest(pstDigest, pucDigest, pszMtdDev, pszBinFile);
    }
    MTD_INFO_S stInfo{};
    if (ops.GetInfo(dev.get(), &stInfo) != 0) {
        LOG_PRINT("NAND read-back: failed to get MTD info of %s (%s)\n", pszMtdDev,
                  strerror(errno));
        return -1;
    }
    if (stInfo.writesize == 0 || stInfo.erasesize == 0 ||
        stInfo.erasesize % stInfo.writesize != 0) {
        LOG_PRINT("NAND read-back: %s has no page geometry (page %u, block %u)\n", pszMtdDev,
                  stInfo.writesize, stInfo.erasesize);
        return -1;
    }
    // The "-o" form carries each page's out-of-band bytes behind its data in the file; only
    // the data lands in the main area that read() returns.
    const uint64_t ullPageRec =
        stInfo.writesize + (eForm == NAND_FORM_OOB ? uint64_t{stInfo.oobsize} : 0);
    const uint64_t ullPagesPerBlock = stInfo.erasesize / stInfo.writesize;
    const uint64_t ullBlockRec = ullPageRec * ullPagesPerBlock; // image bytes per good block
    UniqueBlock<unsigned char> flash(
        static_cast<unsigned char *>(FUNC_AllocIoBlock(stInfo.erasesize)));
    UniqueBlock<unsigned char> file(static_cast<unsigned char *>(FUNC_AllocIoBlock(ullBlockRec)));
    if (!flash || !file) {
        LOG_PRINT("NAND read-back: malloc failed.\n");
        return -1;
    }
    MTD_ECC_STATS_S stBefore{};
    if (ops.GetEccStats(dev.get(), &stBefore) != 0) {
        LOG_PRINT("NAND read-back: failed to get ECC stats of %s (%s)\n", pszMtdDev,
                  strerror(errno));
        return -1;
    }

    // Walk the good blocks from the start of the partition, as the writer placed the image.
    uint64_t ullDone = 0; // image bytes compared so far
    for (uint64_t ullBlock = 0; ullDone < ulFileLength; ullBlock += stInfo.erasesize) {
        if (ullBlock >= stInfo.size) {
            LOG_PRINT("NAND read-back of %s: the partition ends before image byte %llu of "
                      "%lu\n",
                      pszMtdDev, Ull(ullDone), static_cast<unsigned long>(ulFileLength));
            if (pullFirstDiff != nullptr) {
                *pullFirstDiff = ullDone;
            }
            return -1;
        }
        int iBad = ops.GetBadBlock(dev.get(), ullBlock);
        if (iBad < 0) {
            LOG_PRINT("NAND read-back of %s: bad-block query at 0x%llx failed (%s)\n", pszMtdDev,
                      Ull(ullBlock), strerror(errno));
            return -1;
        }
        if (iBad > 0) {
            continue;
        }
        const uint64_t ullChunk = std::min<uint64_t>(ullBlockRec, ulFileLength - ullDone);
        const uint64_t ullPages = (ullChunk + ullPageRec - 1) / ullPageRec;
        const auto ulFlashLen = static_cast<size_t>(ullPages * stInfo.writesize);
        if (!ReadFileAt(image.get(), file.get(), static_cast<size_t>(ullChunk),
                        uint64_t{ulFileOffset} + ullDone)) {
            LOG_PRINT("NAND read-back: failed to read %s at %llu\n", pszBinFile,
                      Ull(uint64_t{ulFileOffset} + ullDone));
            return -1;
        }
        if (ops.Seek(dev.get(), static_cast<off_t>(ullBlock), SEEK_SET) !=
                static_cast<off_t>(ullBlock) ||
            MTD_ReadFull(dev.get(), flash.get(), ulFlashLen) != static_cast<ssize_t>(ulFlashLen)) {
            LOG_PRINT("NAND read-back of %s: read at 0x%llx failed (%s)\n", pszMtdDev,
                      Ull(ullBlock), strerror(errno));
            return -1;
        }
        if (pstDigest != nullptr) {
            UPDATE_DigestUpdate(pstDigest, file.get(), static_cast<size_t>(ullChunk));
        }
        for (uint64_t ullPage = 0; ullPage < ullPages; ++ullPage) {
            const uint64_t ullRec = ullPage * ullPageRec;
            const size_t ulLen =
                static_cast<size_t>(std::min<uint64_t>(stInfo.writesize, ullChunk - ullRec));
            const size_t ulAt =
                FirstDiff(flash.get() + ullPage * stInfo.writesize, file.get() + ullRec, ulLen);
            if (ulAt != ulLen) {
                const uint64_t ullImageAt = ullDone + ullRec + ulAt;
                LOG_PRINT("NAND read-back of %s differs from the image at byte %llu (flash "
                          "offset 0x%llx)\n",
                          pszMtdDev, Ull(ullImageAt),
                          Ull(ullBlock + ullPage * stInfo.writesize + ulAt));
                if (pullFirstDiff != nullptr) {
                    *pullFirstDiff = ullImageAt;
                }
                return -1;
            }
        }
        ullDone += ullChunk;
    }

    MTD_ECC_STATS_S stAfter{};
    if (ops.GetEccStats(dev.get(), &stAfter) != 0) {
        LOG_PRINT("NAND read-back: failed to get ECC stats of %s (%s)\n", pszMtdDev,
                  strerror(errno));
        return -1;
    }
    if (stAfter.failed != stBefore.failed) {
        LOG_PRINT("NAND read-back of %s met %u uncorrectable ECC error(s)\n", pszMtdDev,
                  stAfter.failed - stBefore.failed);
        return -1;
    }
    if (CheckDigest(pstDigest, pucDigest, pszMtdDev, pszBinFile) != 0) {
        return PKG_ERR_CHANGED;
    }
    LOG_WRITE("NAND read-back of %s equals the image (%lu bytes, %u bit flips corrected)\n",
              pszMtdDev, static_cast<unsigned long>(ulFileLength),
              stAfter.corrected - stBefore.corrected);
    return 0;
}
