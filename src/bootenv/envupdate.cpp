// The boot environment steps the update worker calls: the decision on the versions kept by
// the validity check and the device's identity, and the rewrite of the devices that the
// flash layout names for the two environments.
#include "bootenv/bootenv.h"
#include "flash/flash.h"
#include "runtime/log.h"
#include "version/compat.h"
#include "version/version.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {
void RecordNoEnvs()
{
    LOG_PRINT("No boot environment partitions in this flash layout, environments not "
              "re-sealed\n");
}
} // namespace

bool UPDATE_LayoutHasEnvs(const FLASH_LAYOUT_S *pstLayout)
{
    return pstLayout != nullptr && pstLayout->Slot[MTD_ENV].MtdDev != nullptr &&
           pstLayout->Slot[MTD_BACKENV].MtdDev != nullptr;
}

int UPDATE_ResealLayoutEnvs(const FLASH_LAYOUT_S *pstLayout, uint32_t ulEnvSize)
{
    // On a layout with one environment slot a rewrite of the single copy would leave no
    // valid environment during its erase; one without either has nothing to re-seal (on the
    // eMMC layout MTD_ENV holds a boot logo).
    if (!UPDATE_LayoutHasEnvs(pstLayout)) {
        RecordNoEnvs();
        return 0;
    }
    return UPDATE_RewriteEnvs(pstLayout->Slot[MTD_ENV].MtdDev, pstLayout->Slot[MTD_BACKENV].MtdDev,
                              ulEnvSize);
}

namespace {
// The decision on the versions kept by the validity check and the device's identity.
ENV_UPDATE_E DecideForDevice()
{
    char szUbootRev[VER_TEXT_LEN] = {};
    char szBoardType[VER_TEXT_LEN] = {};
    (void)FUNC_GetUbootRev(szUbootRev);
    (void)FUNC_GetBoardType(szBoardType);
    return UPDATE_DecideEnvUpdate(VersionInfo.szLocalInnerVersion, VersionInfo.szImagePubVersion,
                                  szBoardType, szUbootRev, nullptr);
}
} // namespace

uint32_t UPDATE_EnvResealSize()
{
    if (DecideForDevice() == ENV_UPDATE_NONE || !UPDATE_LayoutHasEnvs(FlashLayout)) {
        return 0;
    }
    return UPDATE_EnvSizeFor(VersionInfo.szImagePubVersion);
}

int UPDATE_NeedUpdateEnv()
{
    int iNeed = 0;
    switch (DecideForDevice()) {
    case ENV_UPDATE_IMAGE:
        LOG_PRINT("Image need to update env");
        iNeed = 1;
        break;
    case ENV_UPDATE_LOCAL:
        LOG_PRINT("Local need to update env");
        iNeed = 1;
        break;
    case ENV_UPDATE_NONE:
        break;
    }
    if (iNeed == 1 && !UPDATE_LayoutHasEnvs(FlashLayout)) {
        RecordNoEnvs();
        return 0;
    }
    return iNeed;
}

int UPDATE_UpdateEnvCrc()
{
    return UPDATE_ResealLayoutEnvs(FlashLayout, UPDATE_EnvSizeFor(VersionInfo.szImagePubVersion));
}
