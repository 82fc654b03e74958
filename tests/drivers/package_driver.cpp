// Test driver of the package reader, for checking packages made by fwpack from pytest:
//   package_driver table PKG                     the sub-image table as a run reads it
//   package_driver crc PKG                       UPDATE_CheckCrc against the stored crcSum
//   package_driver decide PKG FORCE LOCALPUB BOARD   the upgrade decision on the header
// Results go to standard error as "key=value" lines; the product's echoes go to stdout.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/package.h"
#include "package/trust.h"
#include "version/compat.h"

static int ReadHeader(const char *pszPath, char *pszHead, char *pszList)
{
    FILE *pFile = fopen(pszPath, "rb");
    if (pFile == nullptr) {
        return -1;
    }
    size_t n = fread(pszHead, 1, PKG_HEAD_TEXT_LEN, pFile);
    n += fread(pszList, 1, PKG_COMPAT_LIST_LEN, pFile);
    fclose(pFile);
    return n == PKG_HEAD_TEXT_LEN + PKG_COMPAT_LIST_LEN ? 0 : -1;
}

int main(int argc, char *argv[])
{
    if (argc == 3 && strcmp(argv[1], "table") == 0) {
        uint32_t ulCount = 0;
        UniquePkgTrust trust = UPDATE_NewPkgTrust();
        if (trust && UPDATE_OpenPkgTrust(trust.get(), argv[2]) == 0) {
            (void)UPDATE_ReadPkgTrustHeader(trust.get());
        }
        FILE_STRUCT_S *pstTable = trust ? UPDATE_ReadSubImageTable(trust.get(), &ulCount) : nullptr;
        fprintf(stderr, "table=%s\ncount=%" PRIu32 "\n", pstTable ? "ok" : "none", ulCount);
        for (uint32_t i = 0; i < ulCount; ++i) {
            const FILE_STRUCT_S &e = pstTable[i];
            fprintf(stderr, "entry=%" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %.128s\n", i,
                    e.FileLength, e.FileOffset, e.FlashOffset, e.FileName);
        }
        free(pstTable);
        return pstTable ? 0 : 1;
    }
    char szHead[PKG_HEAD_TEXT_LEN] = {};
    char szList[PKG_COMPAT_LIST_LEN] = {};
    if (argc == 3 && strcmp(argv[1], "crc") == 0) {
        if (ReadHeader(argv[2], szHead, szList) != 0) {
            fprintf(stderr, "crc=unreadable\n");
            return 1;
        }
        PKG_HEAD_FIELDS_S stFields;
        UPDATE_ParseHeadText(szHead, sizeof(szHead), &stFields);
        int iRet = UPDATE_CheckCrc(stFields.ulCrc, argv[2]);
        fprintf(stderr, "crc=%d\n", iRet);
        return iRet == 0 ? 0 : 1;
    }
    if (argc == 6 && strcmp(argv[1], "decide") == 0) {
        if (ReadHeader(argv[2], szHead, szList) != 0) {
            fprintf(stderr, "decide=unreadable\n");
            return 1;
        }
        uint32_t ulCrc = 0;
        int iRet =
            UPDATE_DecideUpdate(atoi(argv[3]), szHead, szList, &ulCrc, argv[4], "inner", argv[5]);
        fprintf(stderr, "decide=%d\nstored_crc=%" PRIu32 "\nimage_pub=%s\n", iRet, ulCrc,
                VersionInfo.szImagePubVersion);
        return 0;
    }
    fprintf(stderr,
            "usage: package_driver table PKG | crc PKG | decide PKG FORCE LOCALPUB BOARD\n");
    return 2;
}
