// The one way to the package's updater: its payload CRC holds, then it is unpacked from the
// run's open package as its check saw it. The hand-over and the delegation both start it, so
// the rule is kept here once.
#include "package/package.h"
#include "package/trust.h"

int UPDATE_UnpackCheckedUpdater(const FILE_STRUCT_S *pstEntry, UPDATE_PKG_TRUST_S *pstTrust,
                                PKG_CRC_STATE_E eCrc)
{
    if (eCrc != PKG_CRC_HELD && UPDATE_CheckTrustedCrc(pstTrust) != 0) {
        return PKG_ERR_CRC;
    }
    return UPDATE_UnpackUpdater(pstEntry, pstTrust);
}
