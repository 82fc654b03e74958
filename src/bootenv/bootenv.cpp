// Boot environment rewrite: which devices need their two environments re-sealed, and the
// rewrite that keeps one valid copy on flash at every instant, whichever copies were valid,
// and never seals an invalid copy's leftovers while a valid copy exists.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>

#include "bootenv/bootenv.h"
#include "bootenv/bootenv_const.h"
#include "package/crc.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/mtd.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {
// Two characters of a text from position ulPos on; positions past its end read as nothing.
std::string_view Piece(const char *pszText, size_t ulPos)
{
    size_t len = strnlen(pszText, ulPos + 2);
    if (len <= ulPos) {
        return {};
    }
    return {pszText + ulPos, len - ulPos};
}

// strncmp over two characters of bounded strings.
int ComparePiece(std::string_view piece, const char *pszLimit)
{
    char a[3] = {};
    if (!piece.empty()) { // an empty piece has no data pointer to copy from
        memcpy(a, piece.data(), piece.size());
    }
    return strncmp(a, pszLimit, 2);
}

// The image's major number lies at positions 3-4, its P digits at 6-7.
bool UsesSmallArea(const char *pszImagePub)
{
    int major = ComparePiece(Piece(pszImagePub, 3), BOOTENV_MAJOR_LIMIT);
    return major > 0 || (major == 0 && ComparePiece(Piece(pszImagePub, 6), BOOTENV_P_LIMIT) >= 0);
}

// Which copy the records talk about.
struct ENV_COPY_S {
    const char *pszPath;
    const char *pszTag; // "Env" or "BakEnv"
    unsigned char *pucData;
    unsigned char aucOldCrc[4]; // the CRC found in flash, to recognise an untouched copy
    int fd;
};

int ReadAll(int fd, unsigned char *pucBuf, uint32_t ulSize)
{
    if (MTD_Ops().Seek(fd, 0, SEEK_SET) != 0) {
        return -1;
    }
    // The device was checked to hold S bytes: an early end is a failed read.
    return MTD_ReadFull(fd, pucBuf, ulSize) == static_cast<ssize_t>(ulSize) ? 0 : -1;
}

int WriteAll(int fd, const unsigned char *pucBuf, uint32_t ulSize)
{
    return MTD_WriteFull(fd, pucBuf, ulSize) == static_cast<ssize_t>(ulSize) ? 0 : -1;
}

// Erase, write and read back one copy; retried from the copy in memory. Once an erase has
// been asked for, the buffer is always written back, whatever failed.
int WriteCopy(const ENV_COPY_S &stCopy, unsigned char *pucCheck, uint32_t ulSize)
{
    FLASH_ERASE_INFO_S stFhEraseInfo{0, ulSize};
    int iRet = -1;
    for (int attempt = 1; attempt <= BOOTENV_WRITE_ATTEMPTS; ++attempt) {
        iRet = 0;
        int lRet = MTD_Ops().Erase(stCopy.fd, stFhEraseInfo.start, stFhEraseInfo.length);
        if (lRet != 0) {
            LOG_PRINT("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", stCopy.pszTag,
                      stFhEraseInfo.start, stFhEraseInfo.length, lRet);
            iRet = lRet;
            // An erase that changed nothing left the old copy valid: programming over it
            // could only spoil it.
            if (ReadAll(stCopy.fd, pucCheck, ulSize) == 0 &&
                memcmp(pucCheck, stCopy.aucOldCrc, 4) == 0 &&
                memcmp(pucCheck + 4, stCopy.pucData + 4, ulSize - 4) == 0) {
                continue;
            }
        }
        off_t lPos = MTD_Ops().Seek(stCopy.fd, 0, SEEK_SET);
        if (lPos != 0) {
            LOG_PRINT("Failed to opt file postion");
            iRet = lPos < 0 ? static_cast<int>(lPos) : -1;
            continue;
        }
        if (WriteAll(stCopy.fd, stCopy.pucData, ulSize) != 0) {
            LOG_PRINT("Failed to wirte bakenv");
            iRet = -1;
        }
        if (ReadAll(stCopy.fd, pucCheck, ulSize) != 0) {
            LOG_PRINT("%s Failed to read back flash\n", stCopy.pszTag);
            iRet = -1;
        } else if (memcmp(pucCheck, stCopy.pucData, ulSize) != 0) {
            LOG_PRINT("%s read back from %s differs from what was written\n", stCopy.pszTag,
                      stCopy.pszPath);
            iRet = -1;
        }
        if (iRet == 0) {
            return 0;
        }
        if (attempt < BOOTENV_WRITE_ATTEMPTS) {
            LOG_PRINT("%s rewrite of %s failed (attempt %d of %d), writing it again\n",
                      stCopy.pszTag, stCopy.pszPath, attempt, BOOTENV_WRITE_ATTEMPTS);
        }
    }
    return iRet;
}

// MEMGETINFO: the whole area must lie inside the device and end on an erase boundary, or
// the erase would take more than the environment with it. pulDevSize receives the size.
int CheckFits(int fd, const char *pszPath, uint32_t ulSize, uint32_t *pulDevSize)
{
    MTD_INFO_S stInfo{};
    if (MTD_Ops().GetInfo(fd, &stInfo) != 0) {
        LOG_PRINT("Failed to get MTD info of %s (%s), environments not rewritten\n", pszPath,
                  strerror(errno));
        return -1;
    }
    if (stInfo.size < ulSize || stInfo.erasesize == 0 || ulSize % stInfo.erasesize != 0) {
        LOG_PRINT("Env size 0x%x does not fit %s (size 0x%x, erase size 0x%x), environments "
                  "not rewritten\n",
                  ulSize, pszPath, stInfo.size, stInfo.erasesize);
        return -1;
    }
    *pulDevSize = stInfo.size;
    return 0;
}

bool SealedOver(const unsigned char *pucData, uint32_t ulSize)
{
    uint32_t crc = FUNC_EnvCrc32(0, pucData + 4, ulSize - 4);
    return pucData[0] == static_cast<unsigned char>(crc) &&
           pucData[1] == static_cast<unsigned char>(crc >> 8) &&
           pucData[2] == static_cast<unsigned char>(crc >> 16) &&
           pucData[3] == static_cast<unsigned char>(crc >> 24);
}

// What a copy holds before the rewrite, in the order in which copies are given up: one that
// the boot loader cannot use, one sealed over the other environment size, one already sealed
// over the size being written.
enum ENV_STATE_E {
    ENV_STATE_INVALID = 0,
    ENV_STATE_OTHER_SIZE = 1,
    ENV_STATE_THIS_SIZE = 2,
};

const char *StateName(ENV_STATE_E eState)
{
    switch (eState) {
    case ENV_STATE_THIS_SIZE:
        return "valid";
    case ENV_STATE_OTHER_SIZE:
        return "valid over the other size";
    case ENV_STATE_INVALID:
        break;
    }
    return "invalid";
}

// pucData holds the first ulSize bytes of the copy; the other size is read into pucScratch
// when it is the larger one and the device holds it.
ENV_STATE_E CopyState(int fd, const unsigned char *pucData, unsigned char *pucScratch,
                      uint32_t ulSize, uint32_t ulDevSize)
{
    if (SealedOver(pucData, ulSize)) {
        return ENV_STATE_THIS_SIZE;
    }
    const uint32_t ulOther = ulSize == BOOTENV_SIZE_SMALL ? BOOTENV_SIZE_LARGE : BOOTENV_SIZE_SMALL;
    if (ulOther < ulSize) {
        return SealedOver(pucData, ulOther) ? ENV_STATE_OTHER_SIZE : ENV_STATE_INVALID;
    }
    if (ulOther > ulDevSize || ulOther > BOOTENV_BUF_SIZE) {
        return ENV_STATE_INVALID;
    }
    // Only the part behind the first ulSize bytes is read again.
    memcpy(pucScratch, pucData, ulSize);
    if (MTD_Ops().Seek(fd, ulSize, SEEK_SET) != static_cast<off_t>(ulSize) ||
        MTD_ReadFull(fd, pucScratch + ulSize, ulOther - ulSize) !=
            static_cast<ssize_t>(ulOther - ulSize)) {
        return ENV_STATE_INVALID;
    }
    return SealedOver(pucScratch, ulOther) ? ENV_STATE_OTHER_SIZE : ENV_STATE_INVALID;
}

// A copy that is valid at neither size holds what an interrupted rewrite or a lost write left
// (erased bytes, a cut variable list): sealed as it is, it would become a valid environment
// without the boot loader's variables, one the boot loader may read first. While the other
// copy is valid, the invalid one takes that copy's variables before it is sealed. When neither
// is valid there is nothing better to take: each is sealed over what it holds, and the log
// says so.
void TakeKnownGood(const ENV_COPY_S &stPrimary, ENV_STATE_E ePrimary, const ENV_COPY_S &stBackup,
                   ENV_STATE_E eBackup, uint32_t ulSize)
{
    const bool bPrimaryValid = ePrimary != ENV_STATE_INVALID;
    const bool bBackupValid = eBackup != ENV_STATE_INVALID;
    if (bPrimaryValid && bBackupValid) {
        return;
    }
    if (!bPrimaryValid && !bBackupValid) {
        LOG_PRINT("Neither Env %s nor BakEnv %s holds a valid environment: each is sealed over "
                  "what it holds\n",
                  stPrimary.pszPath, stBackup.pszPath);
        return;
    }
    const ENV_COPY_S &stFrom = bPrimaryValid ? stPrimary : stBackup;
    const ENV_COPY_S &stTo = bPrimaryValid ? stBackup : stPrimary;
    memcpy(stTo.pucData + 4, stFrom.pucData + 4, ulSize - 4);
    LOG_PRINT("%s %s holds no valid environment: it takes the variables of %s %s\n", stTo.pszTag,
              stTo.pszPath, stFrom.pszTag, stFrom.pszPath);
}

void SealCopy(unsigned char *pucData, uint32_t ulSize)
{
    uint32_t crc = FUNC_EnvCrc32(0, pucData + 4, ulSize - 4);
    pucData[0] = static_cast<unsigned char>(crc);
    pucData[1] = static_cast<unsigned char>(crc >> 8);
    pucData[2] = static_cast<unsigned char>(crc >> 16);
    pucData[3] = static_cast<unsigned char>(crc >> 24);
}
} // namespace

uint32_t FUNC_EnvCrc32(uint32_t ulCrc, const void *pData, size_t ulLen)
{
    // The same reflected CRC as zlib's crc32(); the package module keeps the fast engine.
    return FUNC_ReflCrc32(ulCrc, pData, ulLen);
}

uint32_t UPDATE_EnvSizeFor(const char *pszImagePub)
{
    return UsesSmallArea(pszImagePub) ? BOOTENV_SIZE_SMALL : BOOTENV_SIZE_LARGE;
}

ENV_UPDATE_E UPDATE_DecideEnvUpdate(const char *pszLocalInner, const char *pszImagePub,
                                    const char *pszBoardType, const char *pszUbootRev,
                                    uint32_t *pulEnvSize)
{
    if (pulEnvSize != nullptr) {
        *pulEnvSize = UPDATE_EnvSizeFor(pszImagePub);
    }
    bool qualifies = false;
    for (const char *pszInner : BOOTENV_INNER_VERSIONS) {
        qualifies = qualifies || strncmp(pszLocalInner, pszInner, BOOTENV_INNER_CMP_LEN) == 0;
    }
    if (!qualifies) {
        return ENV_UPDATE_NONE;
    }
    for (const char *pszBoard : BOOTENV_EXCLUDED_BOARDS) {
        if (strncmp(pszBoardType, pszBoard, BOOTENV_BOARD_CMP_LEN) == 0) {
            return ENV_UPDATE_NONE;
        }
    }
    if (!UsesSmallArea(pszImagePub)) {
        return ENV_UPDATE_IMAGE;
    }
    // Revisions are compared at positions 2-3 ("Unknown" gives "kn", above any number).
    if (ComparePiece(Piece(pszUbootRev, 2), BOOTENV_UBOOT_REV_LIMIT) < 0) {
        return ENV_UPDATE_LOCAL;
    }
    return ENV_UPDATE_NONE;
}

int UPDATE_RewriteEnvs(const char *pszPrimary, const char *pszBackup, uint32_t ulEnvSize)
{
    if (ulEnvSize < 4 || ulEnvSize > BOOTENV_BUF_SIZE) {
        LOG_PRINT("Env size 0x%x is not an environment size\n", ulEnvSize);
        return -1;
    }
    UniqueBlock<unsigned char> primary(static_cast<unsigned char *>(malloc(BOOTENV_BUF_SIZE)));
    if (!primary) {
        LOG_PRINT("malloc environment failed.");
        return -1;
    }
    UniqueBlock<unsigned char> backup(static_cast<unsigned char *>(malloc(BOOTENV_BUF_SIZE)));
    if (!backup) {
        LOG_PRINT("malloc environment_bak failed.");
        return -1;
    }
    UniqueBlock<unsigned char> check(static_cast<unsigned char *>(malloc(BOOTENV_BUF_SIZE)));
    if (!check) {
        LOG_PRINT("malloc environment check failed.\n");
        return -1;
    }
    memset(primary.get(), 0, ulEnvSize);
    memset(backup.get(), 0, ulEnvSize);

    MtdFd primaryFd(MTD_Ops().Open(pszPrimary, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!primaryFd.valid()) {
        LOG_PRINT("Failed to open %s", pszPrimary);
        return -1;
    }
    MtdFd backupFd(MTD_Ops().Open(pszBackup, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!backupFd.valid()) {
        LOG_PRINT("Failed to open %s", pszBackup);
        return -1;
    }
    uint32_t ulPrimarySize = 0;
    uint32_t ulBackupSize = 0;
    if (CheckFits(primaryFd.get(), pszPrimary, ulEnvSize, &ulPrimarySize) != 0 ||
        CheckFits(backupFd.get(), pszBackup, ulEnvSize, &ulBackupSize) != 0) {
        return -1;
    }
    if (ReadAll(primaryFd.get(), primary.get(), ulEnvSize) != 0) {
        LOG_PRINT("Env Failed to read flash");
        return -1;
    }
    if (ReadAll(backupFd.get(), backup.get(), ulEnvSize) != 0) {
        LOG_PRINT("BakEnv Failed to read flash");
        return -1;
    }

    const ENV_STATE_E ePrimary =
        CopyState(primaryFd.get(), primary.get(), check.get(), ulEnvSize, ulPrimarySize);
    const ENV_STATE_E eBackup =
        CopyState(backupFd.get(), backup.get(), check.get(), ulEnvSize, ulBackupSize);

    ENV_COPY_S stPrimary{pszPrimary, "Env", primary.get(), {}, primaryFd.get()};
    ENV_COPY_S stBackup{pszBackup, "BakEnv", backup.get(), {}, backupFd.get()};
    memcpy(stPrimary.aucOldCrc, primary.get(), 4);
    memcpy(stBackup.aucOldCrc, backup.get(), 4);
    TakeKnownGood(stPrimary, ePrimary, stBackup, eBackup, ulEnvSize);
    // Each copy gets the CRC of what it now holds.
    SealCopy(primary.get(), ulEnvSize);
    SealCopy(backup.get(), ulEnvSize);

    // The second copy is only touched once the first reads back correct. The first is the
    // one the boot loader can least rely on now, so while it is rewritten the other still
    // holds whatever valid environment there was; on a tie the primary goes first.
    const bool bBackupFirst = eBackup < ePrimary;
    const ENV_COPY_S &stFirst = bBackupFirst ? stBackup : stPrimary;
    const ENV_COPY_S &stSecond = bBackupFirst ? stPrimary : stBackup;
    LOG_WRITE("Env %s is %s, BakEnv %s is %s: %s rewritten first\n", pszPrimary,
              StateName(ePrimary), pszBackup, StateName(eBackup), stFirst.pszTag);
    int iRet = WriteCopy(stFirst, check.get(), ulEnvSize);
    if (iRet != 0) {
        return iRet;
    }
    return WriteCopy(stSecond, check.get(), ulEnvSize);
}
