// Stand-ins for the layout, identity and progress functions the flash module links against,
// until those modules are merged into this branch.
#include <cstdint>

#include "flash/flash.h"

const FLASH_LAYOUT_S *FlashLayout = nullptr;
int FUNC_CountMtd()
{
    return 0;
}
int FUNC_IsYaffs2Fs()
{
    return -1;
}
int FUNC_IsJffs2Fs()
{
    return -1;
}
int FUNC_IsSquashFs()
{
    return -1;
}
void UPDATE_SetRate(uint32_t)
{
}
