// Starting the updater a package carries: code out of the package, so it runs only when this
// run's signature rule allows it; the running itself is the runtime's relaunch.
#include "install/install.h"

#include "runtime/exec.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/relocate.h"
#include "signature/signature.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

int UPDATE_LaunchPackageUpdater(const char *pszPkgDir, const char *pszParam,
                                const UPDATE_PKG_TRUST_S *pstTrust)
{
    char szCmd[UPDATE_CMD_LEN];
    if (UPDATE_BuildLaunchCmd(pszPkgDir, pszParam, szCmd, sizeof(szCmd)) != 0) {
        return -1;
    }
    // With trusted keys the updater runs only from a package whose signature this run has
    // checked.
    if (!SIGN_PackageCodeAllowed(pstTrust)) {
        UPDATE_NoteFailReason(UPDATE_REASON_SIGNATURE);
        LOG_PRINT("package signature check failed.");
        return -6;
    }
    return UPDATE_RunPackageUpdater(szCmd, UPDATE_RATE_PATH);
}
