// The compatibility and upgrade decision on a fetched package header: board list, head-text
// fields and the version comparison.
#include "version/compat.h"

#include "package/package.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/text.h"

#include <cstdio>
#include <cstring>
#include <string>

// Decides whether a fetched package may go onto this board. The board list is checked first and a
// mismatch ends the matter, even for a forced update; after that either the force flag or a newer
// public version lets the update through. Each refusal notes its reason for the operator and
// returns a negative code. The versions seen stay behind in VersionInfo.
static constexpr const char LOG_MODULE[] = "update.cpp";

VERSION_INFO_S VersionInfo = {};

// Overwrites every '$' of the first ulLen bytes with a terminator.
static void SplitInPlace(char *pszText, size_t ulLen)
{
    for (size_t i = 0; i < ulLen; ++i) {
        if (pszText[i] == PKG_FIELD_SEPARATOR) {
            pszText[i] = '\0';
        }
    }
}

int UPDATE_CheckBoardType(char *pszCompatList, const char *pszBoardType)
{
    // Measured before the split, because afterwards the same call would stop at the end of the
    // first name.
    size_t ulLen = strnlen(pszCompatList, PKG_COMPAT_LIST_LEN);
    SplitInPlace(pszCompatList, ulLen);
    size_t ulPos = 0;
    std::string names;
    // ulPos may equal ulLen; the name then has length 0 and reads as empty. For "A$B" (ulLen 3)
    // names start at 0 and 2, and the next position, 4, ends the loop.
    for (uint32_t i = 0; i < PKG_MAX_BOARD_NAMES && ulPos <= ulLen; ++i) {
        // A name ends at its separator (now a terminator) or at the end of the text.
        size_t ulNameLen = strnlen(pszCompatList + ulPos, ulLen - ulPos);
        // One zeroed byte more than is ever copied keeps a cut name terminated.
        char szName[PKG_BOARD_NAME_LEN + 1] = {};
        memcpy(szName, pszCompatList + ulPos,
               ulNameLen < PKG_BOARD_NAME_LEN ? ulNameLen : PKG_BOARD_NAME_LEN);
        LOG_WRITE("Get compatible board type: %s, pszBoardType: %s", szName, pszBoardType);
        names += (i == 0 ? "'" : ", '") + std::string(szName) + "'";
        if (strncmp(pszBoardType, szName, PKG_BOARD_NAME_LEN) == 0) {
            LOG_WRITE("Board Compatible");
            return 0;
        }
        ulPos += ulNameLen + 1;
    }
    LOG_PRINT("Board type is not compatible.");
    // The names as the check compared them (first 19 characters each).
    LOG_NOTE("This board is '%s'; the package is for %s\n", pszBoardType, names.c_str());
    UPDATE_NoteFailReason(UPDATE_REASON_BOARD);
    return -1;
}

int UPDATE_DecideUpdate(int iForceFlag, char *pszHeadText, char *pszCompatList, uint32_t *puCrcNum,
                        const char *pszLocalPub, const char *pszLocalInner,
                        const char *pszBoardType)
{
    // Stored ahead of the checks, so the versions are kept after a refusal too.
    FUNC_CopyText(VersionInfo.szLocalPubVersion, pszLocalPub);
    FUNC_CopyText(VersionInfo.szLocalInnerVersion, pszLocalInner);

    PKG_HEAD_FIELDS_S stFields;
    UPDATE_ParseHeadText(pszHeadText, PKG_HEAD_TEXT_LEN, &stFields);
    // Must follow the parse, which gets the text with its separators still in place.
    SplitInPlace(pszHeadText, strnlen(pszHeadText, PKG_HEAD_TEXT_LEN));
    FUNC_CopyText(VersionInfo.szImagePubVersion, stFields.szPubVersion);
    if (stFields.iHasCrc != 0) {
        *puCrcNum = stFields.ulCrc;
        LOG_WRITE("crcSum:%s, *puCrcNum:%u", stFields.szCrcSum, *puCrcNum);
    }

    if (UPDATE_CheckBoardType(pszCompatList, pszBoardType) != 0) {
        return -3;
    }
    if (iForceFlag == 1) {
        return 0;
    }
    LOG_WRITE("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal "
              "PubVersion: %s, \nImage PubVersion: %s",
              pszBoardType, pszLocalInner, stFields.szInnerVersion, pszLocalPub,
              stFields.szPubVersion);
    // Only 1 passes: equal versions or ones outside the grammar compare as 0, another type as -1.
    // A final 'T' on either side gives 1.
    if (VER_Compare(stFields.szPubVersion, pszLocalPub) > 0) {
        return 0;
    }
    LOG_PRINT("Local version bigger than or equal as update version, not need update!");
    char szImage[VERSION_TEXT_LEN * 2];
    char szLocal[VERSION_TEXT_LEN * 2];
    VER_Describe(stFields.szPubVersion, szImage, sizeof(szImage));
    VER_Describe(pszLocalPub, szLocal, sizeof(szLocal));
    LOG_NOTE("The package's version %s is not newer than the installed %s\n", szImage, szLocal);
    UPDATE_NoteFailReason(UPDATE_REASON_NOT_NEWER);
    return -2;
}
