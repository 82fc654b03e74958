// The real operations behind the install driver's and the dispatcher's outside calls.
#include "install/install.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/flash.h"
#include "oem/oem.h"
#include "orchestration/relocate.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/guard.h"
#include "transfer/transfer.h"
#include "version/version.h"

namespace {

// Moves the package link back over the package name. When both names still refer to the same
// file (the relaunched updater kept the package), rename() leaves both in place; the second
// name then goes, so that no copy of the package is left behind in RAM.
int MoveLinkBack(const char *pszLink, const char *pszTarget)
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

} // namespace

INSTALL_OPS_S UPDATE_DefaultInstallOps()
{
    INSTALL_OPS_S stOps = {};
    stOps.pfnCheckCrc = UPDATE_CheckCrc;
    stOps.pfnRemoveAllTmpFiles = UPDATE_RemoveAllTmpFiles;
    stOps.pfnRunShell = FUNC_RunShell;
    stOps.pfnUnpackUpdater = UPDATE_UnpackUpdater;
    stOps.pfnNeedRelocate = UPDATE_NeedRelocate;
    stOps.pfnCreatePkgLink = UPDATE_CreatePkgLink;
    stOps.pfnFileExists = FUNC_FileExists;
    stOps.pfnIsRunnable = FUNC_IsRunnable;
    stOps.pfnReadLink = readlink;
    stOps.pfnSetRate = UPDATE_SetRate;
    stOps.pfnLaunchPackageUpdater = UPDATE_LaunchPackageUpdater;
    stOps.pfnLoadLanguage = UPDATE_LoadLanguage;
    stOps.pfnUnpackFile = UPDATE_UnpackFile;
    stOps.pfnLoadCustom = UPDATE_LoadCustom;
    stOps.pfnKillJffs2Gc = FUNC_KillJffs2Gc;
    stOps.pfnWriteFlash = UPDATE_WriteFlash;
    stOps.pfnIsYaffs2Fs = FUNC_IsYaffs2Fs;
    stOps.pfnIsJffs2Fs = FUNC_IsJffs2Fs;
    stOps.pfnIsSquashFs = FUNC_IsSquashFs;
    stOps.pfnInstallPackage = UPDATE_InstallPackage;
    stOps.pfnRename = MoveLinkBack;
    return stOps;
}

INSTALL_OPS_S InstallOps = UPDATE_DefaultInstallOps();
