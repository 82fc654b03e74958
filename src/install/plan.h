// The install plan: the whole run of an accepted package as plain data (its passes, the
// package ranges each pass reads, the partitions it writes and the steps with their command
// lines), built by a pure function from the request, the layout, the package table and the
// device's facts, and proven before anything on the device changes; the install driver
// carries the steps out. docs/install-plan.md describes the rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/flash.h"
#include "package/package.h"

inline constexpr size_t PLAN_NAME_LEN = 32;
// The combined pass and one pass per further kind bit.
inline constexpr uint32_t PLAN_MAX_PASSES = IMAGE_KIND_COUNT + 1;
// Five image steps, the configuration and three slave steps.
inline constexpr uint32_t PLAN_MAX_WRITES = 9;
inline constexpr uint32_t PLAN_MAX_STEPS = 9;
inline constexpr size_t PLAN_REASON_LEN = 256;

// Result of a refused plan: the package range or image that broke a rule.
inline constexpr int PLAN_REFUSED = -1;

// One image step of a direct pass, in the order the steps run.
struct PLAN_IMAGE_STEP_S {
    uint32_t ulKinds; // the step runs when the pass holds one of these kinds
    MTD_SLOT_E enSlot;
    int iPartition; // slave steps: position in the partition table that must be present;
                    // -1 for the main steps
    const char *pszStart;
    const char *pszFail; // null: the writer's result is not examined
    uint32_t ulRate;     // published after the step, whether it ran or not; 0: nothing
    bool bEchoEntry;     // the entry line is also shown on the console
};
// Main image steps (kernel .. boot loader), the configuration, then the slave steps.
extern const PLAN_IMAGE_STEP_S PlanImageSteps[5];
extern const PLAN_IMAGE_STEP_S PlanConfigStep;
extern const PLAN_IMAGE_STEP_S PlanSlaveSteps[3];

// Bits that get a pass of their own, in this order; the updater bit is never one of them.
inline constexpr uint32_t PLAN_SINGLE_PASS_BITS = 12;

// One flash write of a pass: the slot, its device and the entry whose range goes there.
struct PLAN_WRITE_S {
    MTD_SLOT_E enSlot;
    const char *pszMtdDev;
    FILE_STRUCT_S stEntry;
};

// One step of a direct pass as the install driver carries it out: the table row's texts and
// progress mark, the entry it logs and the partition writer's planned commands.
struct PLAN_STEP_S {
    const PLAN_IMAGE_STEP_S *pstRow;
    int iRuns;              // 0: only the row's progress mark is published
    const char *pszRemount; // configuration: the shell line that remounts its file system
                            // read-only first; null: nothing to remount
    FILE_STRUCT_S stEntry;  // the slot's entry (all zero beyond the table)
    int iNoPartition;       // 1: the board has no such partition, the step fails (-1)
    FLASH_WRITE_PLAN_S stWrite;
    FLASH_WRITE_INPUT_S stWriteInput; // what stWrite was planned from: the executor plans the
                                      // same write again from a private copy of the range
};

struct PLAN_PASS_S {
    uint32_t ulJobType; // kinds of the pass, with the updater bit when the request has it
    char szJobName[PLAN_NAME_LEN];
    int iHandOver;           // 1: the package's own updater runs this pass
    FILE_STRUCT_S stUpdater; // hand-over: the updater's entry
    FILE_STRUCT_S stCustom;  // direct: the customization archive applied (length 0: none)
    uint32_t ulCustomLength; // direct: the archive entry's length, logged also when not applied
    int iKillGc;             // direct: the JFFS2 collectors are stopped
    uint32_t ulWriteCount;   // the package ranges the pass puts into flash, proven to fit
    PLAN_WRITE_S astWrite[PLAN_MAX_WRITES];
    uint32_t ulStepCount; // direct: every step in the order it runs
    PLAN_STEP_S astStep[PLAN_MAX_STEPS];
};

struct INSTALL_PLAN_S {
    uint32_t ulPassCount;
    PLAN_PASS_S astPass[PLAN_MAX_PASSES];
    int iWritesBootLoader; // 1 when a direct pass writes the boot loader itself
};

using PLAN_PART_FACT_S = FLASH_PART_FACT_S;

struct PLAN_FACTS_S {
    uint64_t ullPkgSize; // bytes of the package file
    PLAN_PART_FACT_S astSlot[MTD_SLOT_COUNT];
    uint32_t ulRootFs;  // ROOT_FS_E bits of the running kernel
    uint32_t ulEnvSize; // the boot environments are re-sealed over this size before a direct
                        // pass writes the boot loader; 0: they are not
};

struct PLAN_INPUT_S {
    uint32_t ulUpdateType; // the request's kinds, with the updater bit when it has it
    const FLASH_LAYOUT_S *pstLayout;
    const FILE_STRUCT_S *pstTable;
    uint32_t ulCount;
    const PLAN_FACTS_S *pstFacts;
    const char *pszBinFile; // the package file the command lines read; outlives the plan
};

// The kinds one pass of UPDATE_PlanPasses installs: "All.bin" narrowed to the main kinds the
// board has, and the updater kind added when the request offers a hand-over.
uint32_t UPDATE_PassKinds(uint32_t ulPassType, uint32_t ulUpdateType, uint32_t ulSupportType);

// The passes of a request's kinds on a board, in the order they run: the combined pass
// "All.bin" when the request agrees with the board on the four main kinds, then one pass per
// further kind bit. Fills pulTypes/ppszNames (PLAN_MAX_PASSES each); the count.
uint32_t UPDATE_PlanPasses(uint32_t ulUpdateType, uint32_t ulSupportType, uint32_t *pulTypes,
                           const char **ppszNames);

// The entry lDelta positions after the web-client image (the package's updater, its
// customization archive), or an all-zero entry when the layout has no web-client slot or the
// table ends before it.
FILE_STRUCT_S UPDATE_WebRelEntry(const FLASH_LAYOUT_S *pstLayout, const FILE_STRUCT_S *pstTable,
                                 uint32_t ulCount, int32_t lDelta);

// Builds and proves one pass of the kinds ulPassType (one of UPDATE_PlanPasses, narrowed
// and given the updater bit by UPDATE_PassKinds) named pszName. 0 or PLAN_REFUSED with the
// reason, as UPDATE_BuildInstallPlan. Pure.
int UPDATE_PlanPass(const PLAN_INPUT_S *pstInput, uint32_t ulPassType, const char *pszName,
                    PLAN_PASS_S *pstPass, char *pszReason, size_t ulReasonSize);

// Builds and proves the plan. 0, or PLAN_REFUSED with the reason (one line, no line end,
// naming the step) in pszReason: a range the run reads that is not wholly inside the
// CRC-covered payload, an image that does not fit its partition (its size, its good blocks on
// NAND, its own chip range on NOR), a step whose command lines cannot be built, or boot
// environments of the size the re-seal uses that do not fit their measured partitions. Pure:
// reads nothing but its arguments.
int UPDATE_BuildInstallPlan(const PLAN_INPUT_S *pstInput, INSTALL_PLAN_S *pstPlan, char *pszReason,
                            size_t ulReasonSize);

// The facts of a device that has exactly the layout's partition table (every partition of
// its nominal size, no bad blocks, at its nominal chip offset; root file system unknown), for
// a package of ullPkgSize bytes: what a package tool proves a plan against without a device.
// The layout must link its table (UPDATE_BoardLayout); without one every partition stays
// unknown. Pure.
void UPDATE_NominalPlanFacts(const FLASH_LAYOUT_S *pstLayout, uint64_t ullPkgSize,
                             PLAN_FACTS_S *pstFacts);

// The plan's proof that one write fits its partition (NAND: the partition's size and good
// blocks, the image taken in eForm; NOR: the partition's chip range), for a package tool that
// checks an image before it packs it. 0, or PLAN_REFUSED with the reason as
// UPDATE_BuildInstallPlan gives it. Pure.
int UPDATE_ProveWriteFits(const PLAN_INPUT_S *pstInput, const PLAN_WRITE_S *pstWrite,
                          NAND_IMAGE_FORM_E eForm, char *pszReason, size_t ulReasonSize);

// Measures the partitions of the layout through MTD_Ops() (MEMGETINFO, MEMGETBADBLOCK on
// NAND, the chip offset from "/sys/class/mtd/mtdN/offset" or, where the kernel gives none,
// the layout's partition table), the root file system ("/proc/cmdline") and the package's
// size. Read-only. 0, or -1 when the
// package's size cannot be had.
int UPDATE_ReadPlanFacts(const FLASH_LAYOUT_S *pstLayout, const char *pszBinFile,
                         PLAN_FACTS_S *pstFacts);
