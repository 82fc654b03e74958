// The package's second name: a hard link kept while a newer updater works on the package.
#include "package/package.h"

#include "runtime/log.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

namespace {

// Clears the link's name of what an earlier, interrupted run may have left there: a link of
// ours to an old package, a symbolic link (dangling or not) or a plain file. The name is
// looked at itself, never followed: a symbolic link is removed, not the file it names. Any
// other kind of entry is not ours to remove.
int ClearLinkName(const char *pszLinkName)
{
    struct stat stName = {};
    if (lstat(pszLinkName, &stName) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        LOG_PRINT("failed to look at package link %s, error %s", pszLinkName, strerror(errno));
        return -1;
    }
    if (!S_ISLNK(stName.st_mode) && !S_ISREG(stName.st_mode)) {
        LOG_PRINT("package link %s exists and is no link, not replaced", pszLinkName);
        return -1;
    }
    if (unlink(pszLinkName) != 0) {
        LOG_PRINT("failed to remove stale package link %s, error %s", pszLinkName, strerror(errno));
        return -1;
    }
    LOG_WRITE("stale package link %s removed", pszLinkName);
    return 0;
}

} // namespace

int UPDATE_CreatePkgLink(const PKG_LINK_S *pstLink)
{
    if (ClearLinkName(pstLink->szLinkName) != 0) {
        return -1;
    }
    if (link(pstLink->szTarget, pstLink->szLinkName) != 0) {
        LOG_PRINT("failed to create hard link %s for %s, error %s", pstLink->szLinkName,
                  pstLink->szTarget, strerror(errno));
        return -1;
    }
    LOG_WRITE("create hard link %s success", pstLink->szLinkName);
    return 0;
}
