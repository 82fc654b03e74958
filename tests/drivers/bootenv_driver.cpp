// Test driver of the boot environment rewrite on the device's fixed devices:
//   bootenv_driver SIZE        rewrite /dev/mtd2 and /dev/mtd7 over SIZE bytes (0x80000, 0x20000)
//   bootenv_driver decide INNER IMAGE_PUB BOARD UBOOT_REV   print the decision and its size
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootenv/bootenv.h"
#include "bootenv/bootenv_const.h"
#include "runtime/log.h"

int main(int argc, char *argv[])
{
    if (argc == 6 && strcmp(argv[1], "decide") == 0) {
        uint32_t size = 0;
        int decision = UPDATE_DecideEnvUpdate(argv[2], argv[3], argv[4], argv[5], &size);
        printf("bootenv_driver decision=%d size=0x%x\n", decision, size);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: bootenv_driver SIZE | decide INNER IMAGE_PUB BOARD UBOOT_REV\n");
        return 2;
    }
    uint32_t size = static_cast<uint32_t>(strtoul(argv[1], nullptr, 0));
    (void)UPDATE_OpenLog();
    int result = UPDATE_RewriteEnvs(BOOTENV_PRIMARY_DEV, BOOTENV_BACKUP_DEV, size);
    printf("bootenv_driver result=%d\n", result);
    fflush(stdout);
    UPDATE_CloseLog();
    return result == 0 ? 0 : 1;
}
