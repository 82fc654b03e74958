// Declarations of the identity readers and the progress publisher that the flash writers
// use, until their modules' own headers are merged into this branch.
#pragma once

#include <cstdint>

int FUNC_IsYaffs2Fs();
int FUNC_IsJffs2Fs();
int FUNC_IsSquashFs();
void UPDATE_SetRate(uint32_t ulRate);
