// The single-image path: fetches one bare image file from a TFTP or FTP server and writes
// it into its partition, without package, CRC, version or board checks.
#include "flash/flash.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "package/package.h"
#include "request/request.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/text.h"
#include "signature/signature.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

struct IMAGE_ITEM_S { // NOLINT(clang-analyzer-optin.performance.Padding): a 4-row table
    uint32_t Kind;
    const char *RemoteName;
    const char *LocalFile;
    MTD_SLOT_E Slot;
};

// In the order UpdateType is examined: the first kind whose bit is set is the one updated.
constexpr IMAGE_ITEM_S kImageTable[] = {
    {IMAGE_UIMAGE, "uImage", "/tmp/uImage", MTD_KERNEL},
    {IMAGE_PROGRAM, "program.img", "/tmp/program.img", MTD_PROGRAM},
    {IMAGE_ACTIVEX, "activex.img", "/tmp/activex.img", MTD_ACTIVEX},
    {IMAGE_UBOOT, "u-boot.bin", "/tmp/u-boot.bin", MTD_BOOTLOAD},
    {IMAGE_SLAVE_UBOOT, "u-boot_slave.bin", "/tmp/u-boot_slave.bin", MTD_SLAVE_BOOTLOAD},
    {IMAGE_SLAVE_KERNEL, "uImage_slave", "/tmp/uImage_slave", MTD_SLAVE_KERNEL},
    {IMAGE_SLAVE_PROGRAM, "program_slave.img", "/tmp/program_slave.img", MTD_SLAVE_PROGRAM},
};

// The request's transport fields for the bare file pszRemoteName.
UPDATE_TRANSPORT_S ImageTransport(const UPDATE_REQUEST_S *pstRequest, const char *pszRemoteName)
{
    return UPDATE_TRANSPORT_S{pstRequest->TransType, pstRequest->remote, pstRequest->user,
                              pstRequest->password,  pszRemoteName,      pstRequest->url};
}

// With trusted keys a bare image needs its own signature, "<image>.minisig" from the same
// place, checked before anything on the device changes. 0, or -6 after a refusal (logged
// with its reason, echoed, the fetched image and signature removed).
int CheckImageSignature(const UPDATE_REQUEST_S *pstRequest, const char *pszRemoteName,
                        const char *pszLocalName, bool bFetch)
{
    const std::string sigPath = std::string(pszLocalName) + SIGN_SUFFIX;
    if (bFetch) {
        (void)unlink(sigPath.c_str());
        const std::string sigRemote = std::string(pszRemoteName) + SIGN_SUFFIX;
        const UPDATE_TRANSPORT_S stSig = ImageTransport(pstRequest, sigRemote.c_str());
        (void)UPDATE_FetchImageFile(&stSig, sigPath.c_str(), false, SIGN_FILE_MAX + 1);
    }
    auto pstVerified = std::make_unique<SIGN_VERIFIED_S>();
    int iResult = SIGN_OK;
    if (SIGN_CheckWithTrustedKeys("image", pszLocalName, sigPath.c_str(), pstVerified.get(),
                                  &iResult)) {
        return 0;
    }
    if (bFetch) {
        (void)unlink(pszLocalName);
        (void)unlink(sigPath.c_str());
    }
    return -6;
}

} // namespace

int UPDATE_LoadImage(const UPDATE_REQUEST_S *pstRequest)
{
    const IMAGE_ITEM_S *pstItem = nullptr;
    for (const auto &item : kImageTable) {
        if ((pstRequest->UpdateType & item.Kind) != 0) {
            pstItem = &item;
            break;
        }
    }
    // A kind whose partition this board lacks cannot be written either.
    if (pstItem == nullptr || FlashLayout == nullptr ||
        FlashLayout->Slot[pstItem->Slot].MtdDev == nullptr) {
        UPDATE_NoteFailReason(UPDATE_REASON_UNSUPPORTED_KIND);
        LOG_PRINT("not support this type, please check you param!");
        return -1;
    }

    const uint16_t usTrans = pstRequest->TransType;
    const bool bFetch = UPDATE_IsShellFetch(usTrans);
    char szRemoteName[UPDATE_PATH_LEN];
    char szLocalName[UPDATE_PATH_LEN];
    if (pstRequest->PathFlag == 1) {
        // A cut name would fetch, and then write, some other file.
        std::string name(pstRequest->path, strnlen(pstRequest->path, sizeof(pstRequest->path)));
        name = name + "/" + pstItem->RemoteName;
        if (FUNC_CopyText(szRemoteName, name) != name.size()) {
            LOG_PRINT("remote name %s is too long\n", name.c_str());
            return -1;
        }
        FUNC_CopyText(szLocalName, bFetch ? pstItem->LocalFile : "");
    } else {
        FUNC_CopyText(szRemoteName, pstItem->RemoteName);
        FUNC_CopyText(szLocalName, pstItem->LocalFile);
    }

    // A fetch line that cannot be built (the image's, and with trusted keys its signature's)
    // refuses the run before anything is published or fetched.
    const bool bSigned = SIGN_TrustedKeyCount() != 0;
    if (bFetch) {
        char szCmd[UPDATE_CMD_LEN] = "";
        const UPDATE_TRANSPORT_S stImage = ImageTransport(pstRequest, szRemoteName);
        if (UPDATE_FormatImageFetchCmd(&stImage, szLocalName, false, szCmd, sizeof(szCmd)) != 0) {
            return -1;
        }
        const std::string sigRemote = std::string(szRemoteName) + SIGN_SUFFIX;
        const std::string sigLocal = std::string(szLocalName) + SIGN_SUFFIX;
        const UPDATE_TRANSPORT_S stSig = ImageTransport(pstRequest, sigRemote.c_str());
        if (bSigned && UPDATE_FormatImageFetchCmd(&stSig, sigLocal.c_str(), false, szCmd,
                                                  sizeof(szCmd)) != 0) {
            return -1;
        }
    }

    // The fetch comes before the daemons are stopped: a server that fails or falls silent
    // costs the time and nothing else.
    UPDATE_SetRate(5);
    const UPDATE_TRANSPORT_S stImage = ImageTransport(pstRequest, szRemoteName);
    if (bFetch && UPDATE_FetchImageFile(&stImage, szLocalName, true) != 0) {
        LOG_PRINT("load image file failed! please try again!");
        return -1;
    }
    // With trusted keys the image's signature is checked before the daemons are stopped: a
    // refused image leaves the device as it was, and so do a missing image and one that
    // does not fit.
    if (bSigned && CheckImageSignature(pstRequest, szRemoteName, szLocalName, bFetch) != 0) {
        return -6;
    }
    // The writer erases before it writes: without an image there is nothing to erase for.
    int64_t llSize = FUNC_GetFileSize(szLocalName);
    if (llSize <= 0 || llSize > static_cast<int64_t>(UINT32_MAX)) {
        UPDATE_NoteFailReason(UPDATE_REASON_NO_PACKAGE);
        LOG_PRINT("image file %s is missing, empty or too large, nothing written.\n", szLocalName);
        LOG_PRINT("update uImage failed.");
        return -1;
    }
    // The erase comes first: an image that cannot fit the partition's good blocks would leave
    // it erased and unwritten.
    const char *pszDev = FlashLayout->Slot[pstItem->Slot].MtdDev;
    FLASH_PART_FACT_S stFact{};
    UPDATE_MeasurePartition(pszDev, &stFact);
    const uint64_t ullFlash =
        UPDATE_NandFlashBytes(static_cast<uint64_t>(llSize), &stFact,
                              UPDATE_NandWriteForm(FlashLayout, pszDev, FLASH_WRITER_IMAGE, 0));
    if (stFact.iKnown == 1 && (ullFlash > stFact.ulSize || ullFlash > stFact.ulGoodSize)) {
        LOG_PRINT("image %s of %lld bytes does not fit %s (%u bytes, %u in good blocks), nothing "
                  "written.\n",
                  szLocalName, static_cast<long long>(llSize), pszDev, stFact.ulSize,
                  stFact.ulGoodSize);
        UPDATE_NoteFailReason(UPDATE_REASON_PLAN);
        LOG_PRINT("update uImage failed.");
        return -1;
    }
    // Everything that can refuse the image has been asked: only now is the device touched.
    if (DaemonsKilled == 0) {
        (void)FUNC_KillDaemons();
    }
    UPDATE_SetRate(10);
    UPDATE_SetRate(40);
    int iRet = UPDATE_WriteImageFlash(pszDev, szLocalName, FlashLayout->FlashType, 0,
                                      static_cast<uint32_t>(llSize), 0);
    if (iRet != 0) {
        LOG_PRINT("update uImage failed.");
        return iRet;
    }
    // The device's software reads the end of a run from the progress file, as after a
    // package install.
    UPDATE_SetRate(100);
    return 0;
}
