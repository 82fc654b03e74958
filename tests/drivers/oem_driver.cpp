// Test driver of the OEM customization: runs one entry point with the device's fixed paths
// and prints its result, so the sandbox tests see what the install driver would.
//   oem_driver custom [ARCHIVE]     UPDATE_LoadCustom (default /tmp/custom.zip)
//   oem_driver manuinfo [FILE]      UPDATE_LoadManuInfo (default /tmp/oem/manuinfo.txt)
//   oem_driver language             UPDATE_LoadLanguage
#include <cstdio>
#include <cstring>

#include "oem/oem.h"
#include "runtime/log.h"

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: oem_driver custom|manuinfo|language [PATH]\n");
        return 2;
    }
    (void)UPDATE_OpenLog();
    const char *what = argv[1];
    int result = 0;
    if (strcmp(what, "custom") == 0) {
        result = UPDATE_LoadCustom(argc > 2 ? argv[2] : OEM_CUSTOM_ZIP);
    } else if (strcmp(what, "manuinfo") == 0) {
        result = UPDATE_LoadManuInfo(argc > 2 ? argv[2] : OEM_MANUINFO_FILE);
    } else if (strcmp(what, "language") == 0) {
        UPDATE_LoadLanguage();
    } else {
        fprintf(stderr, "oem_driver: unknown entry %s\n", what);
        return 2;
    }
    printf("oem_driver result=%d\n", result);
    UPDATE_CloseLog();
    return 0;
}
