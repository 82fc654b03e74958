// The result summary after a successful update and the update record of a full update.
#include "orchestration/orchestration.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "flash/flash.h"
#include "package/package.h"
#include "package/trust.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/progress.h"
#include "signature/signature.h"
#include "version/compat.h"
#include "version/version.h"

// Reports how a run ended: the console summary of installed kinds, the update record file and the
// verdict of a check-only run. The functions do not call one another, apart from the summary
// asking UPDATE_IsFullUpdate whether to print one line or one per kind. Board support comes from
// FlashLayout and the verdict's versions from VersionInfo, so both must be filled in beforehand.
static constexpr const char LOG_MODULE[] = "update_comm.cpp";

namespace {

struct KIND_NAME_S {
    uint32_t ulBit;
    const char *pszName;
};

// Names shown by the summary, in bit order; the updater and TV-configuration bits have none.
constexpr KIND_NAME_S kSummaryNames[] = {
    {IMAGE_UIMAGE, "uImage"},
    {IMAGE_PROGRAM, "program"},
    {IMAGE_UBOOT, "uboot"},
    {IMAGE_CONFIG, "config"},
    {IMAGE_BOOTLOG, "bootlogo"},
    {IMAGE_ACTIVEX, "activex"},
    {IMAGE_OEM, "oem"},
    {IMAGE_SLAVE_UBOOT, "slave_uboot"},
    {IMAGE_SLAVE_KERNEL, "slave_kernel"},
    {IMAGE_SLAVE_PROGRAM, "slave_program"},
};

} // namespace

// XOR leaves the bits where request and board differ, and the mask drops those outside the main
// kinds. A main kind that both lack counts as agreement, and an extra kind such as the OEM image
// does not matter.
bool UPDATE_IsFullUpdate(uint32_t ulUpdateType)
{
    return ((ulUpdateType ^ FlashLayout->SupportType) & IMAGE_ALL_MAIN) == 0;
}

namespace {

void ShowKinds(uint32_t ulType)
{
    if ((ulType & IMAGE_UPDATE) != 0) {
        return;
    }
    if (UPDATE_IsFullUpdate(ulType)) {
        LOG_PRINT("update all success!");
        return;
    }
    for (const KIND_NAME_S &stName : kSummaryNames) {
        if ((ulType & stName.ulBit) != 0) {
            LOG_PRINT("update %s success!\n", stName.pszName);
        }
    }
}

} // namespace

void UPDATE_ShowResult(const UPDATE_REQUEST_S *pstRequest)
{
    ShowKinds(pstRequest->UpdateType);
    // Whatever the summary showed, a boot loader written without its read-back is said.
    if ((UPDATE_GetChanges() & UPDATE_CHANGE_BOOT_UNCHECKED) != 0) {
        LOG_PRINT("boot area not verified\n");
    }
}

void UPDATE_WriteUpdateRecord(const char *pszHeadText, size_t ulHeadSize)
{
    char szPub[VER_TEXT_LEN] = "Unknown";
    char szInner[VER_TEXT_LEN] = "Unknown";
    char szDate[VER_BUILD_DATE_LEN] = "Unknown";
    char szTime[VER_BUILD_TIME_LEN] = "Unknown";
    (void)UPDATE_GetCurrentVersion(szPub, szInner, szDate, szTime);

    // The package's inner version is the head text's first field.
    size_t ulInner = strnlen(pszHeadText, ulHeadSize);
    const void *pDollar = memchr(pszHeadText, PKG_FIELD_SEPARATOR, ulInner);
    if (pDollar != nullptr) {
        ulInner = static_cast<size_t>(static_cast<const char *>(pDollar) - pszHeadText);
    }
    if (ulInner > PKG_INNER_VERSION_LEN) {
        ulInner = PKG_INNER_VERSION_LEN;
    }

    UniqueFile file(fopen(UPDATE_RECORD_PATH, "w+e"));
    if (!file) {
        printf("Open recent update log file %s failed\n", UPDATE_RECORD_PATH);
        (void)fflush(stdout);
        return;
    }
    (void)fprintf(file.get(), "Previous Verion: %s\n", szInner);
    (void)fprintf(file.get(), "Upgraded Verion: %.*s\n", static_cast<int>(ulInner), pszHeadText);
    (void)fflush(file.get());
    (void)CMD_Ops().RunShell("date>>/var/runtime/log/update_record.log");
}

void UPDATE_ReportCheckVerdict(const char *pszHeadText, uint32_t ulCrc, uint16_t usForceFlag,
                               const UPDATE_PKG_TRUST_S *pstTrust)
{
    char szBoard[VER_TEXT_LEN] = {};
    (void)FUNC_GetBoardType(szBoard);
    char szInner[PKG_INNER_VERSION_LEN + 1] = {};
    (void)snprintf(szInner, sizeof(szInner), "%.*s", static_cast<int>(PKG_INNER_VERSION_LEN),
                   pszHeadText);
    // A signed build's verdict also says whose signature let the package through.
    std::string signer;
    if (pstTrust != nullptr && pstTrust->iVerified == 1 && pstTrust->szSignerKeyId[0] != '\0') {
        signer = std::string("; signed with key id ") + pstTrust->szSignerKeyId +
                 ", trusted comment: " + pstTrust->szSignerTrusted;
    }
    LOG_NOTE("Check passed: board '%s' is listed; package version '%s' (inner '%s') %s "
             "installed '%s' (inner '%s'); payload CRC %u matches%s. Nothing was written.\n",
             szBoard, VersionInfo.szImagePubVersion, szInner,
             usForceFlag == 1 ? "forced over" : "is newer than", VersionInfo.szLocalPubVersion,
             VersionInfo.szLocalInnerVersion, ulCrc, signer.c_str());
}
