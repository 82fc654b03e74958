// The flashcp applet (stand-in until the MTD module lands).
#include <cstdio>

#include "mtdutils/mtdutils.h"

int MTD_FlashcpMain(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    fputs("update: flashcp not built yet\n", stderr);
    return 1;
}
