// The device's facts for the install plan: partition sizes, good blocks and chip offsets as
// the running kernel reports them, and the package's size. Only reads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "install/plan.h"
#include "runtime/log.h"
#include "runtime/mtd.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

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

void MeasurePartition(const char *pszDev, PLAN_PART_FACT_S *pstFact)
{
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

} // namespace

int UPDATE_ReadPlanFacts(const FLASH_LAYOUT_S *pstLayout, const char *pszBinFile,
                         PLAN_FACTS_S *pstFacts)
{
    *pstFacts = PLAN_FACTS_S{};
    struct stat stFile {};
    if (pszBinFile == nullptr || stat(pszBinFile, &stFile) != 0 || !S_ISREG(stFile.st_mode)) {
        LOG_PRINT("cannot read the size of %s, error: %s\n",
                  pszBinFile != nullptr ? pszBinFile : "", strerror(errno));
        return -1;
    }
    pstFacts->ullPkgSize = static_cast<uint64_t>(stFile.st_size);
    for (int i = 0; i < MTD_SLOT_COUNT; ++i) {
        const char *pszDev = pstLayout->Slot[i].MtdDev;
        if (i != MTD_CHIP && pszDev != nullptr) {
            MeasurePartition(pszDev, &pstFacts->astSlot[i]);
        }
    }
    return 0;
}
