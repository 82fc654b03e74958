// The flash applets of the multi-call entry: flashcp and flash_eraseall.
#pragma once

int MTD_FlashcpMain(int argc, char **argv);
int MTD_FlashEraseallMain(int argc, char **argv);
