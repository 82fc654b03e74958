// The single-image path: fetches one bare image file from a TFTP or FTP server and writes
// it into its partition, without package, CRC, version or board checks.
#include "flash/flash.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/update.h"
#include "package/package.h"
#include "runtime/exec.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/text.h"
#include "signature/signature.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

struct IMAGE_ITEM_S { // NOLINT(clang-analyzer-optin.performance.Padding): a 4-row table
    uint32_t Kind;
    const char *RemoteName;
    const char *LocalFile;
    MTD_SLOT_E Slot;
};

// In the order UpdateType is examined: the first kind whose bit is set is the one updated.
constexpr IMAGE_ITEM_S ImageTable[] = {
    {IMAGE_UIMAGE, "uImage", "/tmp/uImage", MTD_KERNEL},
    {IMAGE_PROGRAM, "program.img", "/tmp/program.img", MTD_PROGRAM},
    {IMAGE_ACTIVEX, "activex.img", "/tmp/activex.img", MTD_ACTIVEX},
    {IMAGE_UBOOT, "u-boot.bin", "/tmp/u-boot.bin", MTD_BOOTLOAD},
    {IMAGE_SLAVE_UBOOT, "u-boot_slave.bin", "/tmp/u-boot_slave.bin", MTD_SLAVE_BOOTLOAD},
    {IMAGE_SLAVE_KERNEL, "uImage_slave", "/tmp/uImage_slave", MTD_SLAVE_KERNEL},
    {IMAGE_SLAVE_PROGRAM, "program_slave.img", "/tmp/program_slave.img", MTD_SLAVE_PROGRAM},
};

constexpr int kFetchAttempts = 3;
constexpr int kTftpBlockSize = 8192;

bool IsTftp(uint16_t usTrans)
{
    return usTrans == UPDATE_TRANS_TFTP || usTrans == UPDATE_TRANS_TFTP_ALT;
}

// With trusted keys a bare image needs its own signature, "<image>.minisig" from the same
// place, checked before anything on the device changes. 0, or -6 after a refusal (logged
// with its reason, echoed, the fetched image and signature removed).
int CheckImageSignature(const char *pszLocalName, bool bFetch, const char *pszSigCmd)
{
    const std::string sigPath = std::string(pszLocalName) + SIGN_SUFFIX;
    if (bFetch) {
        (void)unlink(sigPath.c_str());
        for (int i = 0; i < kFetchAttempts; ++i) {
            int iFetch = FlashDeps.pfnRunFetch(pszSigCmd, sigPath.c_str());
            if (iFetch == 0 || iFetch == UPDATE_CMD_STALLED) {
                break;
            }
            if (i + 1 < kFetchAttempts) {
                (void)FlashDeps.pfnSleep(1);
            }
        }
    }
    auto pstVerified = std::make_unique<SIGN_VERIFIED_S>();
    const int iResult = SIGN_VerifyFile(pszLocalName, sigPath.c_str(), SIGN_TrustedKeys(),
                                        SIGN_TrustedKeyCount(), pstVerified.get());
    if (iResult == SIGN_OK) {
        char szKeyId[2 * SIGN_KEY_ID_LEN + 1] = {};
        SIGN_FormatKeyId(pstVerified->KeyId, szKeyId, sizeof(szKeyId));
        LOG_WRITE("image signature good, key id %s, trusted comment: %s", szKeyId,
                  pstVerified->szTrusted);
        return 0;
    }
    if (iResult == SIGN_NO_SIGNATURE && !SIGN_SignatureRequired()) {
        LOG_WRITE("image %s has no signature; accepted, this build does not require one",
                  pszLocalName);
        return 0;
    }
    LOG_WRITE("package signature refused: %s (%s)", SIGN_ReasonText(iResult), sigPath.c_str());
    UPDATE_NoteFailReason(UPDATE_REASON_SIGNATURE);
    LOG_PRINT("package signature check failed.");
    if (bFetch) {
        (void)unlink(pszLocalName);
        (void)unlink(sigPath.c_str());
    }
    return -6;
}

} // namespace

int64_t FUNC_GetFileSize(const char *pszPath)
{
    struct stat stFile {};
    if (pszPath == nullptr || stat(pszPath, &stFile) != 0) {
        return -1;
    }
    return static_cast<int64_t>(stFile.st_size);
}

int UPDATE_LoadImage(const UPDATE_REQUEST_S *pstRequest)
{
    const IMAGE_ITEM_S *pstItem = nullptr;
    for (const auto &item : ImageTable) {
        if ((pstRequest->UpdateType & item.Kind) != 0) {
            pstItem = &item;
            break;
        }
    }
    // A kind whose partition this board lacks cannot be written either.
    if (pstItem == nullptr || FlashLayout == nullptr ||
        FlashLayout->Slot[pstItem->Slot].MtdDev == nullptr) {
        LOG_PRINT("not support this type, please check you param!");
        return -1;
    }

    const uint16_t usTrans = pstRequest->TransType;
    const bool bFetch = IsTftp(usTrans) || usTrans == UPDATE_TRANS_FTP;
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

    // Every outside value goes into the shell line as one quoted word; the logged line is
    // built from the same format with the password mask in place of the password.
    char szCmd[UPDATE_CMD_LEN] = "";
    char szShown[UPDATE_CMD_LEN] = "";
    char szSigCmd[UPDATE_CMD_LEN] = "";
    const bool bSigned = SIGN_TrustedKeyCount() != 0;
    if (bFetch) {
        // The fetch line for a remote and local name: the image's, and with trusted keys
        // its signature's.
        auto format = [&](const std::string &remoteName, const std::string &localName, char *pszCmd,
                          char *pszShown) {
            const std::string remote = FUNC_ShellQuote(pstRequest->remote);
            int iRet;
            if (IsTftp(usTrans)) {
                iRet = FUNC_FormatCmd(pszCmd, UPDATE_CMD_LEN, "tftp -g -r %s -l %s %s -b %d",
                                      remoteName.c_str(), localName.c_str(), remote.c_str(),
                                      kTftpBlockSize);
                FUNC_CopyText(pszShown, UPDATE_CMD_LEN, pszCmd);
            } else {
                const std::string user = FUNC_ShellQuote(pstRequest->user);
                const std::string password = FUNC_ShellQuote(pstRequest->password);
                static constexpr const char kFtpFmt[] = "ftpget -u %s -p %s %s %s %s";
                iRet =
                    FUNC_FormatCmd(pszCmd, UPDATE_CMD_LEN, kFtpFmt, user.c_str(), password.c_str(),
                                   remote.c_str(), localName.c_str(), remoteName.c_str());
                (void)snprintf(pszShown, UPDATE_CMD_LEN, kFtpFmt, user.c_str(),
                               UPDATE_PASSWORD_MASK, remote.c_str(), localName.c_str(),
                               remoteName.c_str());
            }
            return iRet;
        };
        if (format(FUNC_ShellQuote(szRemoteName), FUNC_ShellQuote(szLocalName), szCmd, szShown) !=
            0) {
            return -1;
        }
        char szSigShown[UPDATE_CMD_LEN] = "";
        if (bSigned && format(FUNC_ShellQuote(std::string(szRemoteName) + SIGN_SUFFIX),
                              FUNC_ShellQuote(std::string(szLocalName) + SIGN_SUFFIX), szSigCmd,
                              szSigShown) != 0) {
            return -1;
        }
    }

    // The fetch comes before the daemons are stopped: a server that fails or falls silent
    // costs the time and nothing else.
    FlashDeps.pfnSetRate(5);
    if (bFetch) {
        LOG_WRITE("loadinging....\n");
        LOG_WRITE("loading cmd: %s", szShown);
        (void)printf("\n");
        (void)fflush(stdout);
        bool bLoaded = false;
        for (int i = 0; i < kFetchAttempts && !bLoaded; ++i) {
            int iFetch = FlashDeps.pfnRunFetch(szCmd, szLocalName);
            if (iFetch == 0) {
                LOG_WRITE("loading done!");
                bLoaded = true;
            } else if (iFetch == UPDATE_CMD_STALLED) {
                // A server that fell silent once gets no more of the watch's time.
                break;
            } else {
                (void)FlashDeps.pfnSleep(1);
            }
        }
        if (!bLoaded) {
            LOG_PRINT("load image file failed! please try again!");
            return -1;
        }
    }
    // With trusted keys the image's signature is checked before the daemons are stopped: a
    // refused image leaves the device as it was.
    if (bSigned && CheckImageSignature(szLocalName, bFetch, szSigCmd) != 0) {
        return -6;
    }
    if (DaemonsKilled == 0) {
        (void)FUNC_KillDaemons();
    }
    FlashDeps.pfnSetRate(10);
    FlashDeps.pfnSetRate(40);

    // The writer erases before it writes: without an image there is nothing to erase for.
    int64_t llSize = FUNC_GetFileSize(szLocalName);
    if (llSize <= 0 || llSize > static_cast<int64_t>(UINT32_MAX)) {
        LOG_PRINT("image file %s is missing, empty or too large, nothing written.\n", szLocalName);
        LOG_PRINT("update uImage failed.");
        return -1;
    }
    // The erase comes first: an image that cannot fit the partition's good blocks would leave
    // it erased and unwritten.
    const char *pszDev = FlashLayout->Slot[pstItem->Slot].MtdDev;
    FLASH_PART_FACT_S stFact{};
    UPDATE_MeasurePartition(pszDev, &stFact);
    if (stFact.iKnown == 1 && (static_cast<uint64_t>(llSize) > stFact.ulSize ||
                               static_cast<uint64_t>(llSize) > stFact.ulGoodSize)) {
        LOG_PRINT("image %s of %lld bytes does not fit %s (%u bytes, %u in good blocks), nothing "
                  "written.\n",
                  szLocalName, static_cast<long long>(llSize), pszDev, stFact.ulSize,
                  stFact.ulGoodSize);
        LOG_PRINT("update uImage failed.");
        return -1;
    }
    int iRet = UPDATE_WriteImageFlash(pszDev, szLocalName, FlashLayout->FlashType, 0,
                                      static_cast<uint32_t>(llSize), 0);
    if (iRet != 0) {
        LOG_PRINT("update uImage failed.");
        return iRet;
    }
    return 0;
}
