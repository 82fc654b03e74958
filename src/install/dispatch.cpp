// Dispatch of an accepted package by image kind: the combined pass of the main kinds, then
// one pass per further kind, each run through the install driver.
#include "install/install.h"

#include <cerrno>
#include <cstring>

#include "flash/flash.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

// Bits that get a pass of their own, in this order; the updater bit is never one of them.
static constexpr uint32_t kSinglePassBits = 12;

int UPDATE_InstallKinds(INSTALL_JOB_S *pstJob)
{
    uint32_t ulType = pstJob->JobType;
    if (ulType == IMAGE_ALL_MAIN) {
        ulType = FlashLayout->SupportType & IMAGE_ALL_MAIN;
    }
    if ((pstJob->Request->UpdateType & IMAGE_UPDATE) != 0) {
        ulType |= IMAGE_UPDATE;
    }
    pstJob->JobType = ulType;

    PKG_LINK_S stLink = {};
    int iRet = InstallOps.pfnInstallPackage(pstJob, &stLink);
    if (stLink.iLinked == 1 && InstallOps.pfnRename(stLink.szLinkName, stLink.szTarget) != 0) {
        LOG_WRITE("failed to rename %s to %s, error: %s", stLink.szLinkName, stLink.szTarget,
                  strerror(errno));
    }
    return iRet;
}

static int RunPass(INSTALL_JOB_S *pstJob, uint32_t ulType, const char *pszName)
{
    pstJob->JobType = ulType;
    FUNC_CopyText(pstJob->JobName, pszName);
    int iRet = UPDATE_InstallKinds(pstJob);
    if (iRet != 0) {
        LOG_PRINT("update %s failed! ulRet=%d", pszName, iRet);
    }
    return iRet;
}

int UPDATE_LoadByType(INSTALL_JOB_S *pstJob)
{
    uint32_t ulKinds = pstJob->Request->UpdateType & ~static_cast<uint32_t>(IMAGE_UPDATE);

    if (((ulKinds ^ FlashLayout->SupportType) & IMAGE_ALL_MAIN) == 0) {
        int iRet = RunPass(pstJob, IMAGE_ALL_MAIN, IMAGE_ALL_NAME);
        if (iRet != 0) {
            return iRet;
        }
        ulKinds &= ~IMAGE_ALL_MAIN;
    }

    for (uint32_t i = 0; i < kSinglePassBits; ++i) {
        uint32_t ulBit = 1u << i;
        if ((ulKinds & ulBit) == 0) {
            continue;
        }
        int iRet = RunPass(pstJob, ulBit, ImageKindName[i]);
        if (iRet != 0) {
            return iRet;
        }
    }
    return 0;
}
