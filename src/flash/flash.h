// Flash layouts of the board family, the partition tables, and the partition writer.
#pragma once

#include <cstdint>
#include <cstdio>

enum FLASH_TYPE_E : uint32_t {
    FLASH_TYPE_NOR = 1,
    FLASH_TYPE_NAND = 2,
};

enum MTD_SLOT_E {
    MTD_CHIP = 0,
    MTD_BOOTLOAD,
    MTD_ENV,
    MTD_CONFIG,
    MTD_KERNEL,
    MTD_PROGRAM,
    MTD_ACTIVEX,
    MTD_BACKENV,
    MTD_LOGO_EN,
    MTD_LOGO_NON,
    MTD_SLAVE_BOOTLOAD,
    MTD_SLAVE_KERNEL,
    MTD_SLAVE_PROGRAM,
    MTD_TVCONFIG,
    MTD_SLOT_COUNT
};

struct MTD_SLOT_S {
    int32_t ImageIndex;  // position in the package's sub-image table
    const char *MtdDev;  // device path, null when the board has no such partition
};

struct PARTITION_INFO_S {
    char Name[16];
    uint32_t Offset;
    uint32_t Size;
    uint32_t EraseSize;
    uint32_t Flag;
};
inline constexpr int PARTITION_COUNT = 18;

struct FLASH_LAYOUT_S {
    uint32_t FlashType;
    uint32_t SupportType;
    MTD_SLOT_S Slot[MTD_SLOT_COUNT];
    const PARTITION_INFO_S *PartTable; // 18 entries once selected
};

// The selected layout, set once at start-up and read-only afterwards.
extern const FLASH_LAYOUT_S *FlashLayout;

// Selects the build's board (UPDATE_BOARD_KEY) into FlashLayout: 0, or -1 when the key is in
// neither table.
int UPDATE_InitFlashLayout();
// Selects the layout of iKey with its partition table into FlashLayout: 0 or -1.
int UPDATE_SelectFlashLayout(int iKey);
// The constant layout and partition table (PARTITION_COUNT entries) of a key, or null.
const FLASH_LAYOUT_S *UPDATE_FindFlashLayout(int iKey);
const PARTITION_INFO_S *UPDATE_FindPartTable(int iKey);

// Number of MTD devices in "/proc/mtd" (lines starting with "mtd"); 0 when it cannot be
// opened.
int FUNC_CountMtd();
// The same count from an open list.
int FUNC_CountMtdLines(FILE *pFile);
