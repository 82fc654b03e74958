// The one way to the package's updater: its payload CRC holds, then it is unpacked. The
// hand-over and the delegation both start it, so the rule is kept here once.
#include "package/package.h"

#include <fcntl.h>
#include <unistd.h>

#include "runtime/fs.h"

namespace {

// The package's stored CRC from its head text, checked against its payload.
int CheckPackage(const char *pszBinFile)
{
    char szHead[PKG_HEAD_TEXT_LEN] = {};
    UniqueFd fd(FUNC_OpenRegular(pszBinFile));
    if (!fd.valid() || read(fd.get(), szHead, sizeof(szHead)) < 0) {
        return -1;
    }
    PKG_HEAD_FIELDS_S stFields = {};
    UPDATE_ParseHeadText(szHead, sizeof(szHead), &stFields);
    return UPDATE_CheckCrc(stFields.ulCrc, pszBinFile);
}

} // namespace

int UPDATE_UnpackCheckedUpdater(const FILE_STRUCT_S *pstEntry, const char *pszBinFile,
                                PKG_CRC_STATE_E eCrc)
{
    if (eCrc != PKG_CRC_HELD && CheckPackage(pszBinFile) != 0) {
        return PKG_ERR_CRC;
    }
    return UPDATE_UnpackUpdater(pstEntry, pszBinFile);
}
