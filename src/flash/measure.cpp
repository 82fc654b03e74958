// Measuring a partition the way the running kernel sees it: its size, the room in its good
// erase blocks, and where it starts on the chip. Only reads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "flash/flash.h"
#include "runtime/mtd.h"

namespace {

// "/sys/class/mtd/mtdN/offset" of "/dev/mtdN", when the kernel has it.
bool ReadChipOffset(const char *pszDev, uint32_t *pulOffset)
{
    static constexpr const char kPrefix[] = "/dev/";
    if (strncmp(pszDev, kPrefix, sizeof(kPrefix) - 1) != 0) {
        return false;
    }
    char szPath[128];
    if (snprintf(szPath, sizeof(szPath), "/sys/class/mtd/%s/offset",
                 pszDev + sizeof(kPrefix) - 1) >= static_cast<int>(sizeof(szPath))) {
        return false;
    }
    FILE *pFile = fopen(szPath, "re");
    if (pFile == nullptr) {
        return false;
    }
    char szLine[32] = {};
    bool bRead = fgets(szLine, sizeof(szLine), pFile) != nullptr;
    (void)fclose(pFile);
    if (!bRead) {
        return false;
    }
    char *pEnd = nullptr;
    errno = 0;
    unsigned long long ullValue = strtoull(szLine, &pEnd, 0);
    if (errno != 0 || pEnd == szLine || ullValue > UINT32_MAX) {
        return false;
    }
    *pulOffset = static_cast<uint32_t>(ullValue);
    return true;
}

} // namespace

void UPDATE_MeasurePartition(const char *pszDev, FLASH_PART_FACT_S *pstFact)
{
    *pstFact = FLASH_PART_FACT_S{};
    MtdOps &ops = MTD_Ops();
    MtdFd fd(ops.Open(pszDev, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return;
    }
    MTD_INFO_S stInfo{};
    if (ops.GetInfo(fd.get(), &stInfo) < 0 || stInfo.erasesize == 0) {
        return;
    }
    pstFact->iKnown = 1;
    pstFact->ulSize = stInfo.size;
    pstFact->ulGoodSize = stInfo.size;
    if (stInfo.type == MTD_TYPE_NAND) {
        pstFact->ulPageSize = stInfo.writesize;
        pstFact->ulOobSize = stInfo.oobsize;
        uint64_t ullGood = 0;
        for (uint64_t ullOff = 0; ullOff + stInfo.erasesize <= stInfo.size;
             ullOff += stInfo.erasesize) {
            // A block whose state cannot be read is no room to count on.
            if (ops.GetBadBlock(fd.get(), ullOff) == 0) {
                ullGood += stInfo.erasesize;
            }
        }
        pstFact->ulGoodSize = static_cast<uint32_t>(ullGood);
    }
    pstFact->iHasChipOffset = ReadChipOffset(pszDev, &pstFact->ulChipOffset) ? 1 : 0;
}

uint64_t UPDATE_NandFlashBytes(uint64_t ullLength, const FLASH_PART_FACT_S *pstFact,
                               NAND_IMAGE_FORM_E eForm)
{
    if (eForm != NAND_FORM_OOB || pstFact->ulPageSize == 0) {
        return ullLength;
    }
    const uint64_t ullRecord = uint64_t{pstFact->ulPageSize} + pstFact->ulOobSize;
    return (ullLength + ullRecord - 1) / ullRecord * pstFact->ulPageSize;
}
