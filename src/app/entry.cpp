// Entry of the update command and the applet table.
#include <cstdio>

#include "app/update.h"

int UPDATE_Main(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    fputs("update: not built yet\n", stderr);
    return -1;
}
