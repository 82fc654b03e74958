// The flash_eraseall applet (stand-in until the MTD module lands).
#include <cstdio>

#include "mtdutils/mtdutils.h"

int MTD_FlashEraseallMain(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    fputs("update: flash_eraseall not built yet\n", stderr);
    return 1;
}
