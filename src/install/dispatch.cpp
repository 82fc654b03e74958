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
    if (pstJob->pstPass != nullptr) {
        pstJob->JobType = pstJob->pstPass->ulJobType;
    }

    PKG_LINK_S stLink = {};
    int iRet = UPDATE_InstallPackage(pstJob, &stLink);
    if (stLink.iLinked == 1 && UPDATE_MoveLinkBack(stLink.szLinkName, stLink.szTarget) != 0) {
        LOG_WRITE("failed to rename %s to %s, error: %s", stLink.szLinkName, stLink.szTarget,
                  strerror(errno));
    }
    return iRet;
}

static int RunPass(INSTALL_JOB_S *pstJob, const PLAN_PASS_S *pstPass)
{
    pstJob->pstPass = pstPass;
    pstJob->JobType = pstPass->ulJobType;
    FUNC_CopyText(pstJob->JobName, pstPass->szJobName);
    int iRet = UPDATE_InstallKinds(pstJob);
    if (iRet != 0) {
        LOG_PRINT("update %s failed! ulRet=%d", pstPass->szJobName, iRet);
    }
    return iRet;
}

int UPDATE_LoadByType(INSTALL_JOB_S *pstJob)
{
    // Only a proven plan is carried out: the passes, their kinds and their steps were built
    // and checked before anything on the device changed.
    const INSTALL_PLAN_S *pstPlan = pstJob->pstPlan;
    if (pstPlan == nullptr) {
        LOG_PRINT("no install plan, nothing changed.\n");
        return -1;
    }
    for (uint32_t i = 0; i < pstPlan->ulPassCount; ++i) {
        int iRet = RunPass(pstJob, &pstPlan->astPass[i]);
        if (iRet != 0) {
            return iRet;
        }
    }
    return 0;
}
