// Flash layouts of the board family, the partition tables, and the partition writer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/exec.h"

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
    int32_t ImageIndex; // position in the package's sub-image table
    const char *MtdDev; // device path, null when the board has no such partition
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
// The constant layout and partition table (PARTITION_COUNT entries) of a key, or null. The
// constant layout links no partition table: UPDATE_BoardLayout gives the board's layout as a
// device selects it.
const FLASH_LAYOUT_S *UPDATE_FindFlashLayout(int iKey);
const PARTITION_INFO_S *UPDATE_FindPartTable(int iKey);
// The layout of iKey with its partition table linked, as UPDATE_SelectFlashLayout makes it,
// into *pstLayout without selecting it: 0, or -1 when the key is in neither table.
int UPDATE_BoardLayout(int iKey, FLASH_LAYOUT_S *pstLayout);

// Number of MTD devices in "/proc/mtd" (lines starting with "mtd"); 0 when it cannot be
// opened.
int FUNC_CountMtd();
// The same count from an open list.
int FUNC_CountMtdLines(FILE *pFile);

// ---- Partition writer ------------------------------------------------------------------

struct UPDATE_REQUEST_S;

// The record handed to the nvram driver's set request.
struct NVRAM_ITEM_S {
    char Name[64];    // NUL-terminated variable name, rest zero
    char Value[1024]; // NUL-terminated text, rest zero
};

inline constexpr const char UPDATE_IMAGE_APPLET_HOST[] = "/bin/busybox"; // single-image path
inline constexpr const char UPDATE_NVRAM_DEV[] = "/dev/hal_nvram";
inline constexpr unsigned long UPDATE_NVRAM_SET_REQ = 0x40615;
inline constexpr int UPDATE_WRITE_ATTEMPTS = 10;
inline constexpr unsigned UPDATE_WRITE_PAUSE_S = 1; // between two attempts

// Root file-system kinds named on the kernel command line.
enum ROOT_FS_E : uint32_t {
    ROOT_FS_YAFFS2 = 0x1,
    ROOT_FS_JFFS2 = 0x2,
    ROOT_FS_SQUASHFS = 0x4,
};

// The root file-system kinds of the running kernel ("/proc/cmdline"), ROOT_FS_E bits.
uint32_t UPDATE_ProbeRootFs();

// Puts the byte range [ulFileOffset, ulFileOffset + ulFileLength) of pszBinFile into the
// partition pszMtdDev (a MtdDev of FlashLayout). ulFlashOffset is the image's absolute
// offset on the whole chip, used on NOR only. 0, -1 when every attempt failed, or the
// status of the NAND erase command when it failed. Plans the write with the running
// kernel's root file system and the file's size, then runs the plan.
int UPDATE_WriteFlash(const char *pszMtdDev, const char *pszBinFile, uint32_t ulFlashType,
                      uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);

// The single-image variant: applets through "/bin/busybox", NOR writes through the partition
// device itself, no configuration or boot-loader special cases.
int UPDATE_WriteImageFlash(const char *pszMtdDev, const char *pszBinFile, uint32_t ulFlashType,
                           uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);

// How the NAND writer lays an image out: "-p" plain page data, "-o" every page followed by
// its out-of-band bytes (only the data reaches the main area).
enum NAND_IMAGE_FORM_E : uint32_t {
    NAND_FORM_PLAIN = 0,
    NAND_FORM_OOB = 1,
};
inline constexpr uint64_t NAND_VERIFY_NO_DIFF = UINT64_MAX;

// Reads the range [ulFileOffset, ulFileOffset + ulFileLength) of pszBinFile back from the
// NAND partition pszMtdDev, walking its good blocks from the start as the writer placed it,
// and compares the bytes; an uncorrectable ECC error during the read (ECCGETSTATS) is a
// mismatch even though read() returned data. 0 when equal, -1 otherwise (every failure is
// recorded, a difference with the image offset of its first byte, which pullFirstDiff
// receives when not null; NAND_VERIFY_NO_DIFF when no byte was found to differ).
int UPDATE_VerifyNandImage(const char *pszMtdDev, const char *pszBinFile, uint32_t ulFileOffset,
                           uint32_t ulFileLength, NAND_IMAGE_FORM_E eForm, uint64_t *pullFirstDiff);
// The same read-back, where the file may no longer hold the bytes that were checked: the
// image bytes it compares with flash must also hash to pucDigest (PKG_DIGEST_LEN bytes, the
// digest of the range from the package's check), otherwise PKG_ERR_CHANGED with a record
// saying that the package changed (the executor then makes no further attempt: the file will
// not become the checked one again). Null pucDigest: UPDATE_VerifyNandImage.
int UPDATE_VerifyNandImageDigest(const char *pszMtdDev, const char *pszBinFile,
                                 uint32_t ulFileOffset, uint32_t ulFileLength,
                                 NAND_IMAGE_FORM_E eForm, const uint8_t *pucDigest,
                                 uint64_t *pullFirstDiff);

// ---- The write as plain data ------------------------------------------------------------
// A write is planned by a pure function (command lines, the range, what the console shows)
// and carried out by a small executor (attempts, pauses, erase before a NAND retry,
// read-back). The install plan holds the planned writes of the whole run.

enum FLASH_WRITER_E : uint32_t {
    FLASH_WRITER_INSTALL = 0, // UPDATE_WriteFlash: applets through "/tmp/busybox"
    FLASH_WRITER_IMAGE = 1,   // UPDATE_WriteImageFlash: applets through "/bin/busybox"
};
inline constexpr uint64_t FLASH_FILE_SIZE_UNKNOWN = UINT64_MAX;

struct FLASH_WRITE_INPUT_S {
    uint32_t ulWriter;               // FLASH_WRITER_E
    const FLASH_LAYOUT_S *pstLayout; // the slots the device is compared with; may be null
    uint32_t ulFlashType;
    uint32_t ulRootFs; // ROOT_FS_E bits of the running kernel
    const char *pszMtdDev;
    const char *pszBinFile;
    uint64_t ullFileSize; // bytes of pszBinFile; FLASH_FILE_SIZE_UNKNOWN: not a regular file
    uint32_t ulFileOffset;
    uint32_t ulFileLength;
    uint32_t ulFlashOffset;
    int iBootOwnLayout; // 1: the boot-area writer lays the image out in its own form
                        // (UPDATE_BOOT_WRITER_OWN_LAYOUT), which cannot be read back
};

enum FLASH_WRITE_KIND_E : uint32_t {
    FLASH_WRITE_REFUSED = 0,  // nothing runs: szNote says why, -1
    FLASH_WRITE_NOTHING,      // nothing runs: szNote says why, 0
    FLASH_WRITE_NOR,          // szWrite, up to UPDATE_WRITE_ATTEMPTS times
    FLASH_WRITE_EMPTY_CONFIG, // szWrite through the shell once, its status not examined
    FLASH_WRITE_NAND,         // szErase once, then szWrite (when any) up to the attempts
};

struct FLASH_WRITE_PLAN_S {
    uint32_t ulKind;       // FLASH_WRITE_KIND_E
    const char *pszMtdDev; // the input's strings: they outlive the plan
    const char *pszBinFile;
    uint32_t ulFileOffset; // the range the write puts into the partition
    uint32_t ulFileLength;
    char szNote[UPDATE_CMD_LEN];  // REFUSED, NOTHING: the record shown
    char szErase[UPDATE_CMD_LEN]; // NAND
    char szWrite[UPDATE_CMD_LEN]; // NOR: the command; NAND: the write, empty when the
                                  // partition is only erased; EMPTY_CONFIG: the shell line
    const char *pszConsole;       // NAND: shown before the write; null: nothing
    int iEraseBeforeRetry;        // NAND: a failed attempt may have programmed pages
    int iReadBack;                // NAND: the range is read back after the tool
    NAND_IMAGE_FORM_E eForm;      // ... in this form
    int iSetSyncMmap;             // NAND: "sync_mmap" = "1" in nvram after the write
    int iBootArea;                // NAND: the boot loader through its own writer
    const uint8_t *pucDigest;     // NAND: the read-back also holds the image to this digest of
                                  // the checked range (the write had no private copy); null:
                                  // the file alone
};

// Plans one write; reads nothing but its arguments.
void UPDATE_PlanFlashWrite(const FLASH_WRITE_INPUT_S *pstInput, FLASH_WRITE_PLAN_S *pstPlan);

// Carries out a planned write: "Begin write flash" first, then the plan's commands through
// CMD_Ops() with the attempts and 1 s pauses of UPDATE_WRITE_ATTEMPTS. 0, -1 when refused or
// every attempt failed, or the status of a failed NAND erase.
int UPDATE_RunFlashWrite(const FLASH_WRITE_PLAN_S *pstPlan);

// The boot-area writer of this build lays the image out in its own form: 1, from the build
// setting UPDATE_BOOT_WRITER_OWN_LAYOUT; 0 when it places the plain image over good blocks.
int UPDATE_BootWriterOwnLayout();

// Stores one variable in the device's nvram; 0 or -1.
int SetEnvToFlash(const NVRAM_ITEM_S *pstItem);

// Stops the JFFS2 garbage-collector threads of every MTD device before partitions are
// rewritten.
void FUNC_KillJffs2Gc();

// The whole NOR chip: an install writes its images through it at their chip offsets, and it
// is unlocked as one after an update.
inline constexpr const char FLASH_NOR_CHIP_DEV[] = "/dev/mtd0";

// On NOR boards unlocks the whole chip FLASH_NOR_CHIP_DEV after an update; reports failures
// only.
void UPDATE_UnlockFlash();

// What the device says about one partition.
struct FLASH_PART_FACT_S {
    int iKnown;            // 1 when MEMGETINFO answered
    uint32_t ulSize;       // partition size
    uint32_t ulGoodSize;   // NAND: bytes in good erase blocks; the size elsewhere
    int iHasChipOffset;    // 1 when the running kernel named the partition's chip offset
    uint32_t ulChipOffset; // NOR: where the partition starts on the whole chip
    uint32_t ulPageSize;   // NAND: bytes of a page's data; 0 when unknown
    uint32_t ulOobSize;    // NAND: out-of-band bytes of a page
};

// Measures pszDev through MTD_Ops() (MEMGETINFO, MEMGETBADBLOCK on NAND) and reads its chip
// offset from "/sys/class/mtd/mtdN/offset". A device that cannot be measured stays unknown.
void UPDATE_MeasurePartition(const char *pszDev, FLASH_PART_FACT_S *pstFact);

// The form in which the NAND writer puts an image into pszDev: with each page's out-of-band
// bytes for the application and web-client partitions, on a single image always and during
// an install on a yaffs2 root file system (ulRootFs: ROOT_FS_E bits); plain otherwise.
NAND_IMAGE_FORM_E UPDATE_NandWriteForm(const FLASH_LAYOUT_S *pstLayout, const char *pszDev,
                                       uint32_t ulWriter, uint32_t ulRootFs);

// Bytes of its partition an image of ulLength bytes in eForm takes: the out-of-band bytes
// behind each page's data take no room. Without the partition's page geometry the whole
// length counts.
uint64_t UPDATE_NandFlashBytes(uint64_t ullLength, const FLASH_PART_FACT_S *pstFact,
                               NAND_IMAGE_FORM_E eForm);

// ---- Single-image path -----------------------------------------------------------------

// Fetches the bare image of the first served kind in pstRequest->UpdateType and writes it
// into its partition. 0, -1, or the writer's non-zero result.
int UPDATE_LoadImage(const UPDATE_REQUEST_S *pstRequest);
