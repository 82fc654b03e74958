// Version comparison and the compatibility and upgrade decision on a fetched package header.
#pragma once

#include <cstddef>
#include <cstdint>

// Decomposition of a public version: Type is 5 characters, Value 9, each terminated.
inline constexpr size_t VER_TYPE_SIZE = 6;
inline constexpr size_t VER_VALUE_SIZE = 10;

// 1 when pszVersion fits the version grammar (pszValue and pszType filled), 0 otherwise.
// *piC is only ever set to 1; the caller starts it at 0. Reads stop at the terminator.
int VER_Parse(const char *pszVersion, char *pszValue, char *pszType, int *piC);

// 1 when the image is newer (or either version ends in 'T'), 0 when equal or either does
// not fit the grammar, -1 when older, of another type, or either is null.
int VER_Compare(const char *pszImageVersion, const char *pszBoardVersion);

// How a public version reads to the comparison, for the operator: "'X' (type T, value V)",
// "'X' (test build)" for a version ending in 'T', or "'X' (not a version)". Cut to ulSize.
void VER_Describe(const char *pszVersion, char *pszBuf, size_t ulSize);

// Versions kept from the last validity check, for the boot-environment decision.
inline constexpr size_t VERSION_TEXT_LEN = 129;
struct VERSION_INFO_S {
    char szLocalPubVersion[VERSION_TEXT_LEN];
    char szLocalInnerVersion[VERSION_TEXT_LEN];
    char szImagePubVersion[VERSION_TEXT_LEN];
};
extern VERSION_INFO_S VersionInfo;

// 0 when pszBoardType is named in the compatible-board list, -1 otherwise. The list buffer
// holds PKG_COMPAT_LIST_LEN (1792) bytes and may lack a terminator; its '$' separators are
// overwritten.
int UPDATE_CheckBoardType(char *pszCompatList, const char *pszBoardType);

// 0 when the update may go on, -2 when the installed versions cannot be read or the image
// is not newer (unless iForceFlag is 1), -3 when the board is not listed. pszHeadText holds
// PKG_HEAD_TEXT_LEN (256) bytes, pszCompatList PKG_COMPAT_LIST_LEN (1792); both may lack a
// terminator and are split in place. *puCrcNum is written only when the head text has a
// crcSum field (the caller sets it to 0 first).
int UPDATE_CheckUpdateValid(int iForceFlag, char *pszHeadText, char *pszCompatList,
                            uint32_t *puCrcNum);

// The decision of UPDATE_CheckUpdateValid once the device's identity is known (the
// installed public and inner versions and the board type); same results and records.
int UPDATE_DecideUpdate(int iForceFlag, char *pszHeadText, char *pszCompatList, uint32_t *puCrcNum,
                        const char *pszLocalPub, const char *pszLocalInner,
                        const char *pszBoardType);
