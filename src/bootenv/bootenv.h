// Boot environment: the decision whether the boot loader's two environments need new CRCs
// for the incoming firmware, and their rewrite on the primary and backup MTD devices.
#pragma once

#include <cstddef>
#include <cstdint>

// The MTD erase request (layout of the kernel's erase_info_user).
struct FLASH_ERASE_INFO_S {
    uint32_t start;
    uint32_t length;
};

// 1 when both environments must be re-sealed for the image being installed, 0 otherwise
// (also when FlashLayout has no environment devices, which is recorded). Reads the versions
// kept by the validity check, the board type and the boot-loader revision.
int UPDATE_NeedUpdateEnv();

// The size UPDATE_UpdateEnvCrc would re-seal both environments over when UPDATE_NeedUpdateEnv
// answers 1, without its records; 0 when they are not re-sealed. What the install plan proves
// against the environment partitions.
uint32_t UPDATE_EnvResealSize();

// Re-seals both environments of FlashLayout over the size that goes with the image's public
// version. 0 on success (also when the layout has no environments), else the non-zero result
// of the step that failed.
int UPDATE_UpdateEnvCrc();

// Standard reflected CRC-32 (zlib's) of pData continued from ulCrc (0 to start).
uint32_t FUNC_EnvCrc32(uint32_t ulCrc, const void *pData, size_t ulLen);

// Why the environments need new CRCs.
enum ENV_UPDATE_E {
    ENV_UPDATE_NONE = 0,  // no rewrite
    ENV_UPDATE_IMAGE = 1, // the image uses the large area ("Image need to update env")
    ENV_UPDATE_LOCAL = 2, // the boot loader predates the small area ("Local need to update env")
};

// Pure decision behind UPDATE_NeedUpdateEnv on (local inner version, image public version,
// board type, boot-loader revision). When pulEnvSize is not null it receives the size S the
// rewrite uses for the image's public version.
ENV_UPDATE_E UPDATE_DecideEnvUpdate(const char *pszLocalInner, const char *pszImagePub,
                                    const char *pszBoardType, const char *pszUbootRev,
                                    uint32_t *pulEnvSize);

// Environment size for an image public version: 0x20000 from major 22, P 15 on, else 0x80000.
uint32_t UPDATE_EnvSizeFor(const char *pszImagePub);

// The rewrite itself over a chosen size S on the two devices. A size that does not fit either
// device (MEMGETINFO) is refused before anything is touched. Both copies are read and checked
// first; one is erased, written and read back completely before the other is touched, and
// the first is the one the boot loader can least rely on (invalid, then sealed over the other
// size, then sealed over S; the primary on a tie), so a valid copy that existed before exists
// at every instant. A copy valid at neither size while the other is valid takes the valid
// copy's variables before it is sealed (an interrupted rewrite leaves one copy erased or cut);
// otherwise each copy keeps its own. A failed copy is retried from memory. 0, or the result of
// the step that failed.
int UPDATE_RewriteEnvs(const char *pszPrimary, const char *pszBackup, uint32_t ulEnvSize);

struct FLASH_LAYOUT_S;
// Re-seals the environments of a flash layout: the primary on its MTD_ENV slot, the backup
// on its MTD_BACKENV slot. A layout without both slots has no environments to re-seal: that
// is recorded and 0 returned, nothing touched. Otherwise UPDATE_RewriteEnvs's result.
int UPDATE_ResealLayoutEnvs(const FLASH_LAYOUT_S *pstLayout, uint32_t ulEnvSize);

// True when the layout names both environment devices.
bool UPDATE_LayoutHasEnvs(const FLASH_LAYOUT_S *pstLayout);
