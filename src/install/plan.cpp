// The install planner: turns a request, a layout, a package table and the device's facts
// into the passes of the run and refuses the run, before anything is changed, when a range it
// would read leaves the CRC-covered payload or an image would not fit its partition.
#include "install/plan.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/text.h"

const PLAN_IMAGE_STEP_S PlanImageSteps[5] = {
    {IMAGE_UIMAGE, MTD_KERNEL, -1, "update uImage......\n", "update uImage failed.\n", 60, true},
    {IMAGE_PROGRAM, MTD_PROGRAM, -1, "update program......\n", "update program failed.\n", 65,
     false},
    {IMAGE_TVCONFIG, MTD_TVCONFIG, -1, "update tvconfig......\n", "update tvconfig failed.\n", 70,
     false},
    {IMAGE_ACTIVEX, MTD_ACTIVEX, -1, "update web oem activex & logo......\n", nullptr, 80, false},
    {IMAGE_UBOOT, MTD_BOOTLOAD, -1, "loading u-boot.bin....\n", "update uboot failed.\n", 85,
     false},
};

// The configuration is only emptied or erased, and its result is not examined.
const PLAN_IMAGE_STEP_S PlanConfigStep = {IMAGE_CONFIG, MTD_CONFIG, -1,   "loading config....\n",
                                          nullptr,      0,          false};

const PLAN_IMAGE_STEP_S PlanSlaveSteps[3] = {
    {IMAGE_UIMAGE | IMAGE_SLAVE_KERNEL, MTD_SLAVE_KERNEL, 10, "update slave uImage......\n",
     "update slave uImage failed.\n", 90, false},
    {IMAGE_PROGRAM | IMAGE_SLAVE_PROGRAM, MTD_SLAVE_PROGRAM, 11, "update slave program......\n",
     "update slave program failed.\n", 95, false},
    {IMAGE_UBOOT | IMAGE_SLAVE_UBOOT, MTD_SLAVE_BOOTLOAD, 9, "loading slave u-boot.bin....\n",
     "update uboot failed.\n", 0, false},
};

namespace {

constexpr uint32_t kGcKinds =
    IMAGE_UIMAGE | IMAGE_PROGRAM | IMAGE_UBOOT | IMAGE_CONFIG | IMAGE_BOOTLOG | IMAGE_ACTIVEX;

int NameLen(const FILE_STRUCT_S &stEntry)
{
    return static_cast<int>(strnlen(stEntry.FileName, sizeof(stEntry.FileName)));
}

// The header is outside the CRC: a range that starts in it, or runs past the end of the
// file, would hand unchecked bytes to flash or to a tool.
bool InPayload(const FILE_STRUCT_S &stEntry, uint64_t ullPkgSize)
{
    const uint64_t ullEnd = static_cast<uint64_t>(stEntry.FileOffset) + stEntry.FileLength;
    return stEntry.FileOffset >= PKG_HEADER_SIZE && ullEnd <= ullPkgSize;
}

int RefuseRange(const char *pszWhat, const FILE_STRUCT_S &stEntry, uint64_t ullPkgSize,
                char *pszReason, size_t ulReasonSize)
{
    (void)snprintf(pszReason, ulReasonSize,
                   "%s %.*s at %" PRIu32 " length %" PRIu32
                   " lies outside the checked payload (%zu..%" PRIu64 ")",
                   pszWhat, NameLen(stEntry), stEntry.FileName, stEntry.FileOffset,
                   stEntry.FileLength, PKG_HEADER_SIZE, ullPkgSize);
    return PLAN_REFUSED;
}

// The partition table's row of a slot: position N for "/dev/mtdN"; a device that is no MTD
// device (the eMMC board) sits at the slot's own position, as the tables lay them out.
const PARTITION_INFO_S *TableRow(const FLASH_LAYOUT_S *pstLayout, MTD_SLOT_E enSlot)
{
    static constexpr const char kPrefix[] = "/dev/mtd";
    const char *pszDev = pstLayout->Slot[enSlot].MtdDev;
    if (pstLayout->PartTable == nullptr || pszDev == nullptr) {
        return nullptr;
    }
    int iIndex = static_cast<int>(enSlot);
    if (strncmp(pszDev, kPrefix, sizeof(kPrefix) - 1) == 0) {
        const char *p = pszDev + sizeof(kPrefix) - 1;
        if (*p < '0' || *p > '9') {
            return nullptr;
        }
        iIndex = 0;
        for (; *p >= '0' && *p <= '9' && iIndex < PARTITION_COUNT; ++p) {
            iIndex = iIndex * 10 + (*p - '0');
        }
        if (*p != '\0') {
            return nullptr;
        }
    } else if (enSlot > MTD_BACKENV) {
        return nullptr;
    }
    if (iIndex >= PARTITION_COUNT || pstLayout->PartTable[iIndex].Size == 0) {
        return nullptr;
    }
    return &pstLayout->PartTable[iIndex];
}

int ProveFit(const PLAN_INPUT_S *pstInput, const PLAN_WRITE_S &stWrite, NAND_IMAGE_FORM_E eForm,
             char *pszReason, size_t ulReasonSize)
{
    const FILE_STRUCT_S &stEntry = stWrite.stEntry;
    const PLAN_PART_FACT_S &stFact = pstInput->pstFacts->astSlot[stWrite.enSlot];
    const char *pszDev = stWrite.pszMtdDev;

    if (pstInput->pstLayout->FlashType == FLASH_TYPE_NOR) {
        // NOR images go through the whole chip at their own offset: the range must lie in
        // the chip range of the slot's partition, or a header bit decides what is overwritten.
        uint64_t ullStart = 0;
        uint64_t ullSize = 0;
        bool bRange = false;
        const PARTITION_INFO_S *pstRow = TableRow(pstInput->pstLayout, stWrite.enSlot);
        if (stFact.iKnown == 1 && stFact.iHasChipOffset == 1) {
            ullStart = stFact.ulChipOffset;
            ullSize = stFact.ulSize;
            bRange = true;
        } else if (pstRow != nullptr) {
            // The table's row, and no more of it than the kernel says the partition holds.
            ullStart = pstRow->Offset;
            ullSize = pstRow->Size;
            if (stFact.iKnown == 1 && stFact.ulSize < ullSize) {
                ullSize = stFact.ulSize;
            }
            bRange = true;
        }
        if (!bRange) {
            (void)snprintf(pszReason, ulReasonSize,
                           "image %.*s: the chip range of %s is unknown, nothing written",
                           NameLen(stEntry), stEntry.FileName, pszDev);
            return PLAN_REFUSED;
        }
        const uint64_t ullEnd = static_cast<uint64_t>(stEntry.FlashOffset) + stEntry.FileLength;
        if (stEntry.FlashOffset < ullStart || ullEnd > ullStart + ullSize) {
            (void)snprintf(pszReason, ulReasonSize,
                           "image %.*s at %" PRIu32 "..%" PRIu64 " lies outside %s (%" PRIu64
                           "..%" PRIu64 ")",
                           NameLen(stEntry), stEntry.FileName, stEntry.FlashOffset, ullEnd, pszDev,
                           ullStart, ullStart + ullSize);
            return PLAN_REFUSED;
        }
        return 0;
    }

    // A partition that cannot be measured cannot be opened by the tools either: their erase
    // fails before it changes anything.
    if (stFact.iKnown != 1) {
        return 0;
    }
    const uint64_t ullFlash = UPDATE_NandFlashBytes(stEntry.FileLength, &stFact, eForm);
    if (ullFlash > stFact.ulSize) {
        (void)snprintf(pszReason, ulReasonSize,
                       "image %.*s of %" PRIu32 " bytes does not fit %s (%" PRIu32 " bytes)",
                       NameLen(stEntry), stEntry.FileName, stEntry.FileLength, pszDev,
                       stFact.ulSize);
        return PLAN_REFUSED;
    }
    if (ullFlash > stFact.ulGoodSize) {
        (void)snprintf(pszReason, ulReasonSize,
                       "image %.*s of %" PRIu32
                       " bytes does not fit the good blocks of %s (%" PRIu32 " bytes)",
                       NameLen(stEntry), stEntry.FileName, stEntry.FileLength, pszDev,
                       stFact.ulGoodSize);
        return PLAN_REFUSED;
    }
    return 0;
}

FILE_STRUCT_S EntryOf(const PLAN_INPUT_S *pstInput, MTD_SLOT_E enSlot)
{
    return UPDATE_GetSubImage(pstInput->pstTable, pstInput->ulCount,
                              pstInput->pstLayout->Slot[enSlot].ImageIndex);
}

// The partition writer's commands for the step's entry, as the install writer would run them
// on this device.
void PlanWriter(const PLAN_INPUT_S *pstInput, PLAN_STEP_S *pstStep)
{
    const FLASH_LAYOUT_S *pstLayout = pstInput->pstLayout;
    const FILE_STRUCT_S &stEntry = pstStep->stEntry;
    const FLASH_WRITE_INPUT_S stWriter{FLASH_WRITER_INSTALL,
                                       pstLayout,
                                       pstLayout->FlashType,
                                       pstInput->pstFacts->ulRootFs,
                                       pstLayout->Slot[pstStep->pstRow->enSlot].MtdDev,
                                       pstInput->pszBinFile,
                                       pstInput->pstFacts->ullPkgSize,
                                       stEntry.FileOffset,
                                       stEntry.FileLength,
                                       stEntry.FlashOffset,
                                       UPDATE_BootWriterOwnLayout()};
    pstStep->stWriteInput = stWriter;
    UPDATE_PlanFlashWrite(&stWriter, &pstStep->stWrite);
}

// The step's name in a refusal: its start text without the dots and the line end.
int StepNameLen(const PLAN_IMAGE_STEP_S &stRow)
{
    const char *pszDots = strstr(stRow.pszStart, "...");
    return static_cast<int>(pszDots != nullptr ? pszDots - stRow.pszStart
                                               : strcspn(stRow.pszStart, "\n"));
}

// A step whose command lines cannot be built could only fail after earlier steps changed the
// device, or (the web client's, whose result the pass does not examine) skip its write and
// let the run end as a success.
int RefuseUnbuilt(const PLAN_STEP_S &stStep, char *pszReason, size_t ulReasonSize)
{
    const char *pszNote = stStep.stWrite.szNote;
    (void)snprintf(pszReason, ulReasonSize, "%.*s: %.*s", StepNameLen(*stStep.pstRow),
                   stStep.pstRow->pszStart, static_cast<int>(strcspn(pszNote, "\n")), pszNote);
    return PLAN_REFUSED;
}

// The re-seal before a boot-loader write rewrites both environments over the size the image
// asks for: a partition the kernel measured smaller could only be refused inside the re-seal,
// after the operator was asked and the daemons stopped. A partition that cannot be measured is
// left to the re-seal, which cannot open it either and refuses before it erases.
int ProveEnvsFit(const PLAN_INPUT_S *pstInput, char *pszReason, size_t ulReasonSize)
{
    const uint32_t ulEnvSize = pstInput->pstFacts->ulEnvSize;
    const PLAN_IMAGE_STEP_S &stRow = PlanImageSteps[4];
    for (MTD_SLOT_E enSlot : {MTD_ENV, MTD_BACKENV}) {
        const char *pszDev = pstInput->pstLayout->Slot[enSlot].MtdDev;
        const PLAN_PART_FACT_S &stFact = pstInput->pstFacts->astSlot[enSlot];
        if (pszDev == nullptr || stFact.iKnown != 1 || stFact.ulSize >= ulEnvSize) {
            continue;
        }
        (void)snprintf(pszReason, ulReasonSize,
                       "%.*s: the boot environment of 0x%" PRIx32
                       " bytes does not fit %s (0x%" PRIx32 " bytes)",
                       StepNameLen(stRow), stRow.pszStart, ulEnvSize, pszDev, stFact.ulSize);
        return PLAN_REFUSED;
    }
    return 0;
}

// Adds the step of a table row. A running step whose result counts and whose board lacks
// the partition refuses the run, since it could only fail after earlier steps changed the
// device; so does a range outside the payload or an image that does not fit.
int AddStep(const PLAN_INPUT_S *pstInput, PLAN_PASS_S *pstPass, const PLAN_IMAGE_STEP_S &stRow,
            bool bRuns, char *pszReason, size_t ulReasonSize)
{
    PLAN_STEP_S &stStep = pstPass->astStep[pstPass->ulStepCount++];
    stStep.pstRow = &stRow;
    stStep.iRuns = bRuns ? 1 : 0;
    if (!bRuns) {
        return 0;
    }
    const MTD_SLOT_S &stSlot = pstInput->pstLayout->Slot[stRow.enSlot];
    stStep.stEntry = EntryOf(pstInput, stRow.enSlot);
    if (stSlot.MtdDev == nullptr) {
        if (stRow.pszFail != nullptr) {
            (void)snprintf(pszReason, ulReasonSize, "no flash partition for %s",
                           pstPass->szJobName);
            return PLAN_REFUSED;
        }
        stStep.iNoPartition = 1;
        return 0;
    }
    const FILE_STRUCT_S &stEntry = stStep.stEntry;
    // Planned first (pure): the writer's form of the image decides how much of the partition
    // it takes.
    PlanWriter(pstInput, &stStep);
    // The configuration partition is only emptied: no range of the package goes there. An
    // entry of length 0 is an image the package does not carry: the writer leaves the
    // partition as it is.
    if (stRow.enSlot != MTD_CONFIG && stEntry.FileLength != 0) {
        if (!InPayload(stEntry, pstInput->pstFacts->ullPkgSize)) {
            return RefuseRange("image", stEntry, pstInput->pstFacts->ullPkgSize, pszReason,
                               ulReasonSize);
        }
        PLAN_WRITE_S &stWrite = pstPass->astWrite[pstPass->ulWriteCount++];
        stWrite.enSlot = stRow.enSlot;
        stWrite.pszMtdDev = stSlot.MtdDev;
        stWrite.stEntry = stEntry;
        if (ProveFit(pstInput, stWrite, stStep.stWrite.eForm, pszReason, ulReasonSize) != 0) {
            return PLAN_REFUSED;
        }
    }
    if (stStep.stWrite.ulKind == FLASH_WRITE_REFUSED) {
        return RefuseUnbuilt(stStep, pszReason, ulReasonSize);
    }
    return 0;
}

// The configuration's file system is remounted read-only before its partition is rewritten.
const char *RemountLine(uint32_t ulRootFs)
{
    if ((ulRootFs & ROOT_FS_YAFFS2) != 0) {
        return "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime";
    }
    if ((ulRootFs & (ROOT_FS_JFFS2 | ROOT_FS_SQUASHFS)) != 0) {
        return "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime";
    }
    return nullptr;
}

int PlanDirect(const PLAN_INPUT_S *pstInput, PLAN_PASS_S *pstPass, char *pszReason,
               size_t ulReasonSize)
{
    const uint32_t ulKinds = pstPass->ulJobType;
    const uint64_t ullPkgSize = pstInput->pstFacts->ullPkgSize;
    FILE_STRUCT_S stCustom = UPDATE_WebRelEntry(pstInput->pstLayout, pstInput->pstTable,
                                                pstInput->ulCount, PKG_CUSTOM_INDEX_DELTA);
    pstPass->ulCustomLength = stCustom.FileLength;
    // A boot-loader pass leaves the customization alone.
    if (stCustom.FileLength != 0 && (ulKinds & IMAGE_UBOOT) == 0) {
        if (!InPayload(stCustom, ullPkgSize)) {
            return RefuseRange("customization archive", stCustom, ullPkgSize, pszReason,
                               ulReasonSize);
        }
        pstPass->stCustom = stCustom;
    }
    pstPass->iKillGc = (ulKinds & kGcKinds) != 0 ? 1 : 0;

    for (const PLAN_IMAGE_STEP_S &stRow : PlanImageSteps) {
        if (AddStep(pstInput, pstPass, stRow, (ulKinds & stRow.ulKinds) != 0, pszReason,
                    ulReasonSize) != 0) {
            return PLAN_REFUSED;
        }
    }
    const bool bConfig = (ulKinds & IMAGE_CONFIG) != 0;
    if (AddStep(pstInput, pstPass, PlanConfigStep, bConfig, pszReason, ulReasonSize) != 0) {
        return PLAN_REFUSED;
    }
    if (bConfig) {
        pstPass->astStep[pstPass->ulStepCount - 1].pszRemount =
            RemountLine(pstInput->pstFacts->ulRootFs);
    }
    // A slave step runs only on a board whose partition table has its partition.
    const PARTITION_INFO_S *pstTable = pstInput->pstLayout->PartTable;
    for (const PLAN_IMAGE_STEP_S &stRow : PlanSlaveSteps) {
        bool bPresent = pstTable != nullptr && pstTable[stRow.iPartition].Size != 0;
        if (AddStep(pstInput, pstPass, stRow, (ulKinds & stRow.ulKinds) != 0 && bPresent, pszReason,
                    ulReasonSize) != 0) {
            return PLAN_REFUSED;
        }
    }
    return 0;
}

} // namespace

uint32_t UPDATE_PlanPasses(uint32_t ulUpdateType, uint32_t ulSupportType, uint32_t *pulTypes,
                           const char **ppszNames)
{
    uint32_t ulKinds = ulUpdateType & ~static_cast<uint32_t>(IMAGE_UPDATE);
    uint32_t ulCount = 0;
    if (((ulKinds ^ ulSupportType) & IMAGE_ALL_MAIN) == 0) {
        pulTypes[ulCount] = IMAGE_ALL_MAIN;
        ppszNames[ulCount++] = IMAGE_ALL_NAME;
        ulKinds &= ~IMAGE_ALL_MAIN;
    }
    for (uint32_t i = 0; i < PLAN_SINGLE_PASS_BITS; ++i) {
        if ((ulKinds & (1u << i)) != 0) {
            pulTypes[ulCount] = 1u << i;
            ppszNames[ulCount++] = ImageKindName[i];
        }
    }
    return ulCount;
}

uint32_t UPDATE_PassKinds(uint32_t ulPassType, uint32_t ulUpdateType, uint32_t ulSupportType)
{
    uint32_t ulType = ulPassType;
    if (ulType == IMAGE_ALL_MAIN) {
        ulType = ulSupportType & IMAGE_ALL_MAIN;
    }
    if ((ulUpdateType & IMAGE_UPDATE) != 0) {
        ulType |= IMAGE_UPDATE;
    }
    return ulType;
}

FILE_STRUCT_S UPDATE_WebRelEntry(const FLASH_LAYOUT_S *pstLayout, const FILE_STRUCT_S *pstTable,
                                 uint32_t ulCount, int32_t lDelta)
{
    // Without a web-client slot there is no position to count from: such a package has no
    // updater and no customization archive.
    if (pstLayout == nullptr || pstLayout->Slot[MTD_ACTIVEX].MtdDev == nullptr) {
        return FILE_STRUCT_S{};
    }
    return UPDATE_GetSubImage(pstTable, ulCount, pstLayout->Slot[MTD_ACTIVEX].ImageIndex + lDelta);
}

int UPDATE_PlanPass(const PLAN_INPUT_S *pstInput, uint32_t ulPassType, const char *pszName,
                    PLAN_PASS_S *pstPass, char *pszReason, size_t ulReasonSize)
{
    *pstPass = PLAN_PASS_S{};
    const FLASH_LAYOUT_S *pstLayout = pstInput->pstLayout;
    pstPass->ulJobType =
        UPDATE_PassKinds(ulPassType, pstInput->ulUpdateType, pstLayout->SupportType);
    FUNC_CopyText(pstPass->szJobName, pszName != nullptr ? pszName : "");

    const FILE_STRUCT_S stUpdater = UPDATE_WebRelEntry(pstLayout, pstInput->pstTable,
                                                       pstInput->ulCount, PKG_UPDATER_INDEX_DELTA);
    if ((pstPass->ulJobType & IMAGE_UPDATE) != 0 && stUpdater.FileLength != 0) {
        // The updater is code out of the package: only a checked range may be run.
        if (!InPayload(stUpdater, pstInput->pstFacts->ullPkgSize)) {
            return RefuseRange("updater", stUpdater, pstInput->pstFacts->ullPkgSize, pszReason,
                               ulReasonSize);
        }
        pstPass->iHandOver = 1;
        pstPass->stUpdater = stUpdater;
        return 0;
    }
    return PlanDirect(pstInput, pstPass, pszReason, ulReasonSize);
}

void UPDATE_NominalPlanFacts(const FLASH_LAYOUT_S *pstLayout, uint64_t ullPkgSize,
                             PLAN_FACTS_S *pstFacts)
{
    *pstFacts = PLAN_FACTS_S{};
    pstFacts->ullPkgSize = ullPkgSize;
    for (int i = 0; i < MTD_SLOT_COUNT; ++i) {
        const PARTITION_INFO_S *pstRow = TableRow(pstLayout, static_cast<MTD_SLOT_E>(i));
        if (i == MTD_CHIP || pstRow == nullptr) {
            continue;
        }
        PLAN_PART_FACT_S &stFact = pstFacts->astSlot[i];
        stFact.iKnown = 1;
        stFact.ulSize = pstRow->Size;
        stFact.ulGoodSize = pstRow->Size;
        stFact.iHasChipOffset = 1;
        stFact.ulChipOffset = pstRow->Offset;
    }
}

int UPDATE_ProveWriteFits(const PLAN_INPUT_S *pstInput, const PLAN_WRITE_S *pstWrite,
                          NAND_IMAGE_FORM_E eForm, char *pszReason, size_t ulReasonSize)
{
    return ProveFit(pstInput, *pstWrite, eForm, pszReason, ulReasonSize);
}

int UPDATE_BuildInstallPlan(const PLAN_INPUT_S *pstInput, INSTALL_PLAN_S *pstPlan, char *pszReason,
                            size_t ulReasonSize)
{
    // Reset in place: the plan is large, no copy of it goes over the stack.
    pstPlan->ulPassCount = 0;
    pstPlan->iWritesBootLoader = 0;
    if (ulReasonSize > 0) {
        pszReason[0] = '\0';
    }
    uint32_t aulTypes[PLAN_MAX_PASSES] = {};
    const char *apszNames[PLAN_MAX_PASSES] = {};
    const uint32_t ulPasses = UPDATE_PlanPasses(
        pstInput->ulUpdateType, pstInput->pstLayout->SupportType, aulTypes, apszNames);
    for (uint32_t i = 0; i < ulPasses; ++i) {
        PLAN_PASS_S &stPass = pstPlan->astPass[pstPlan->ulPassCount++];
        if (UPDATE_PlanPass(pstInput, aulTypes[i], apszNames[i], &stPass, pszReason,
                            ulReasonSize) != 0) {
            return PLAN_REFUSED;
        }
        for (uint32_t w = 0; w < stPass.ulWriteCount; ++w) {
            if (stPass.astWrite[w].enSlot == MTD_BOOTLOAD) {
                pstPlan->iWritesBootLoader = 1;
            }
        }
    }
    if (pstPlan->iWritesBootLoader == 1 && pstInput->pstFacts->ulEnvSize != 0) {
        return ProveEnvsFit(pstInput, pszReason, ulReasonSize);
    }
    return 0;
}
