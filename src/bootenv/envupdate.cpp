// The boot environment steps the update worker calls: the decision on the versions kept by
// the validity check and the device's identity, and the rewrite of the fixed devices.
#include "bootenv/bootenv.h"
#include "bootenv/bootenv_const.h"
#include "runtime/log.h"
#include "version/compat.h"
#include "version/version.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

int UPDATE_NeedUpdateEnv()
{
    char szUbootRev[VER_TEXT_LEN] = {};
    char szBoardType[VER_TEXT_LEN] = {};
    (void)FUNC_GetUbootRev(szUbootRev);
    (void)FUNC_GetBoardType(szBoardType);
    switch (UPDATE_DecideEnvUpdate(VersionInfo.szLocalInnerVersion, VersionInfo.szImagePubVersion,
                                   szBoardType, szUbootRev, nullptr)) {
    case ENV_UPDATE_IMAGE:
        LOG_PRINT("Image need to update env");
        return 1;
    case ENV_UPDATE_LOCAL:
        LOG_PRINT("Local need to update env");
        return 1;
    case ENV_UPDATE_NONE:
        break;
    }
    return 0;
}

int UPDATE_UpdateEnvCrc()
{
    return UPDATE_RewriteEnvs(BOOTENV_PRIMARY_DEV, BOOTENV_BACKUP_DEV,
                              UPDATE_EnvSizeFor(VersionInfo.szImagePubVersion));
}
