// Test driver of the boot environment rewrite on the device's fixed devices:
//   bootenv_driver SIZE
//       rewrite the environments of the build's flash layout (on key 0 /dev/mtd2 and
//       /dev/mtd7) over SIZE bytes (0x80000, 0x20000) and print the result. The power-cut
//       tests end it at one of its system calls from outside (strace's fault injection).
//   bootenv_driver decide INNER IMAGE_PUB BOARD UBOOT_REV
//       print the decision and its size
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootenv/bootenv.h"
#include "flash/flash.h"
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
        fprintf(stderr, "usage: bootenv_driver SIZE | "
                        "decide INNER IMAGE_PUB BOARD UBOOT_REV\n");
        return 2;
    }
    uint32_t size = static_cast<uint32_t>(strtoul(argv[1], nullptr, 0));
    if (UPDATE_InitFlashLayout() != 0) {
        fprintf(stderr, "bootenv_driver: no flash layout\n");
        return 2;
    }
    (void)UPDATE_OpenLog();
    int result = UPDATE_ResealLayoutEnvs(FlashLayout, size);
    printf("bootenv_driver result=%d\n", result);
    fflush(stdout);
    UPDATE_CloseLog();
    return result == 0 ? 0 : 1;
}
