// The package's second name: a hard link kept while a newer updater works on the package.
#include "package/package.h"

#include "runtime/log.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

static constexpr const char LOG_MODULE[] = "update_comm.cpp";

int UPDATE_CreatePkgLink(const PKG_LINK_S *pstLink)
{
    if (link(pstLink->szTarget, pstLink->szLinkName) != 0) {
        LOG_PRINT("failed to create hard link %s for %s, error %s", pstLink->szLinkName,
                  pstLink->szTarget, strerror(errno));
        return -1;
    }
    LOG_WRITE("create hard link %s success", pstLink->szLinkName);
    return 0;
}
