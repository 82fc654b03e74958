// Dispatch of an accepted package by image kind: the combined pass of the main kinds, then
// one pass per further kind, each run through the install driver.
#include "install/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/flash.h"
#include "install/plan.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

int UPDATE_MoveLinkBack(const char *pszLink, const char *pszTarget)
{
    if (rename(pszLink, pszTarget) != 0) {
        return -1;
    }
    struct stat stLink = {};
    struct stat stTarget = {};
    if (lstat(pszLink, &stLink) == 0 && stat(pszTarget, &stTarget) == 0 &&
        stLink.st_dev == stTarget.st_dev && stLink.st_ino == stTarget.st_ino) {
        return unlink(pszLink);
    }
    return 0;
}

int UPDATE_InstallKinds(INSTALL_JOB_S *pstJob)
{
    pstJob->JobType =
        UPDATE_PassKinds(pstJob->JobType, pstJob->Request->UpdateType, FlashLayout->SupportType);

    PKG_LINK_S stLink = {};
    int iRet = UPDATE_InstallPackage(pstJob, &stLink);
    if (stLink.iLinked == 1 && UPDATE_MoveLinkBack(stLink.szLinkName, stLink.szTarget) != 0) {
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
    uint32_t aulTypes[PLAN_MAX_PASSES] = {};
    const char *apszNames[PLAN_MAX_PASSES] = {};
    const uint32_t ulPasses = UPDATE_PlanPasses(pstJob->Request->UpdateType,
                                                FlashLayout->SupportType, aulTypes, apszNames);
    for (uint32_t i = 0; i < ulPasses; ++i) {
        int iRet = RunPass(pstJob, aulTypes[i], apszNames[i]);
        if (iRet != 0) {
            return iRet;
        }
    }
    return 0;
}
