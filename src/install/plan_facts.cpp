// The device's facts for the install plan: every partition of the layout as the running
// kernel reports it, its root file system and the package's size. Only reads.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "install/plan.h"
#include "runtime/log.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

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
    pstFacts->ulRootFs = UPDATE_ProbeRootFs();
    for (int i = 0; i < MTD_SLOT_COUNT; ++i) {
        const char *pszDev = pstLayout->Slot[i].MtdDev;
        if (i != MTD_CHIP && pszDev != nullptr) {
            UPDATE_MeasurePartition(pszDev, &pstFacts->astSlot[i]);
        }
    }
    return 0;
}
