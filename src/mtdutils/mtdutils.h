// The MTD applets "flashcp" and "flash_eraseall" of the multi-call binary.
#pragma once

int MTD_FlashcpMain(int argc, char *argv[]);
int MTD_FlashEraseallMain(int argc, char *argv[]);
