// Process entry: the update command and its applets.
#include "app/update.h"

int main(int argc, char *argv[])
{
    return UPDATE_Main(argc, argv);
}
