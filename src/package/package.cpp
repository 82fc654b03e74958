// The package file: kind names, head-text fields, the sub-image table's entries, extraction of
// sub-images, the payload CRC and where the package lies.
#include "package/package.h"

#include "package/crc.h"
#include "package/trust.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/relocate.h"
#include "runtime/scratch.h"
#include "runtime/text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

// Decodes the package header and streams data out of the payload behind it.
// UPDATE_ReadSubImageTable turns the raw entries into an array, UPDATE_GetSubImage picks one by
// position, and its offset and length then drive UPDATE_UnpackFile, for the updater by way of
// UPDATE_UnpackUpdater. The CRC path runs from UPDATE_CheckCrc through UPDATE_ComputePayloadCrc to
// FUNC_CountFileCrc, and its result is compared with a value such as the one UPDATE_ParseHeadText
// decodes. The functions share no changing state: those that read the package by path open it
// anew.
static constexpr const char LOG_MODULE[] = "update.cpp";

// Index i names the kind whose bit is 1 << i, so the order must follow ImageKind: IMAGE_UPDATE is
// 0x040 = 1 << 6, and index 6 is "Update.bin". With too few names the rest of the array would be
// null pointers.
const char *const ImageKindName[IMAGE_KIND_COUNT] = {
    "uImage.bin",     "Program.bin",     "Uboot.bin",        "Config.bin",
    "Bootlog.bin",    "Activex.bin",     "Update.bin",       "Oem.bin",
    "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin", "TvConfig.bin",
};

// Built from single bytes, so neither the host's byte order nor the alignment of pucBytes matters.
// The bytes 00 10 00 00 give 0x1000 = 4096.
uint32_t UPDATE_GetLe32(const uint8_t *pucBytes)
{
    // Each byte is widened before its shift: left as a signed int, a top byte of 0x80 or more
    // shifted by 24 would run into the sign bit.
    return uint32_t{pucBytes[0]} | (uint32_t{pucBytes[1]} << 8) | (uint32_t{pucBytes[2]} << 16) |
           (uint32_t{pucBytes[3]} << 24);
}

void UPDATE_PutLe32(uint8_t *pucBytes, uint32_t ulValue)
{
    // The shifts are 0, 8, 16 and 24, and the cast keeps the low byte of each, so the least
    // significant byte comes first.
    for (int i = 0; i < 4; ++i) {
        pucBytes[i] = static_cast<uint8_t>(ulValue >> (8 * i));
    }
}

void UPDATE_DecodeEntry(const uint8_t *pucBytes, FILE_STRUCT_S *pstEntry)
{
    // The name is copied whole and gets no terminator, so readers of FileName must bound their
    // scan by the field size.
    memcpy(pstEntry->FileName, pucBytes, sizeof(pstEntry->FileName));
    pstEntry->FileLength = UPDATE_GetLe32(pucBytes + 128);
    pstEntry->FileOffset = UPDATE_GetLe32(pucBytes + 132);
    pstEntry->FlashOffset = UPDATE_GetLe32(pucBytes + 136);
    pstEntry->Reserved = UPDATE_GetLe32(pucBytes + 140);
}

void UPDATE_EncodeEntry(const FILE_STRUCT_S *pstEntry, uint8_t *pucBytes)
{
    memcpy(pucBytes, pstEntry->FileName, sizeof(pstEntry->FileName));
    UPDATE_PutLe32(pucBytes + 128, pstEntry->FileLength);
    UPDATE_PutLe32(pucBytes + 132, pstEntry->FileOffset);
    UPDATE_PutLe32(pucBytes + 136, pstEntry->FlashOffset);
    UPDATE_PutLe32(pucBytes + 140, pstEntry->Reserved);
}

// Text without digits gives 0. Both "4294967295" and "-1" give 0xFFFFFFFF, since only the low 32
// bits of the signed number count.
uint32_t UPDATE_DecodeCrcSum(const char *pszText)
{
    // strtoll reads exactly the stored form: white space, one sign, decimal digits.
    long long llValue = strtoll(pszText, nullptr, 10);
    return static_cast<uint32_t>(static_cast<unsigned long long>(llValue));
}

// Cuts the text at each '$' and stores the first four fields; later ones are only counted.
// "V1$x$P1$77" gives four fields and ulCrc 77, while "V1" gives one field and leaves iHasCrc 0. An
// empty text still counts as one empty field.
void UPDATE_ParseHeadText(const char *pszHeadText, size_t ulSize, PKG_HEAD_FIELDS_S *pstFields)
{
    *pstFields = PKG_HEAD_FIELDS_S{};
    // strnlen keeps the scan inside ulSize when the text fills its buffer without a terminator.
    std::string_view text(pszHeadText, strnlen(pszHeadText, ulSize));
    int iField = 0;
    while (true) {
        size_t ulEnd = text.find(PKG_FIELD_SEPARATOR);
        // For the last field ulEnd is npos, and substr then takes all that is left.
        std::string_view field = text.substr(0, ulEnd);
        switch (iField) {
        case 0:
            FUNC_CopyText(pstFields->szInnerVersion, field);
            break;
        case 1:
            FUNC_CopyText(pstFields->szField1, field);
            break;
        case 2:
            FUNC_CopyText(pstFields->szPubVersion, field);
            break;
        case 3:
            FUNC_CopyText(pstFields->szCrcSum, field);
            pstFields->iHasCrc = 1;
            // Decoded from the copy because strtoll needs a terminated string, which a piece of
            // the head text is not. An empty fourth field still counts as present and decodes to
            // 0.
            pstFields->ulCrc = UPDATE_DecodeCrcSum(pstFields->szCrcSum);
            break;
        default:
            break;
        }
        ++iField;
        if (ulEnd == std::string_view::npos) {
            break;
        }
        text.remove_prefix(ulEnd + 1);
    }
    pstFields->iFieldCount = iField;
}

// Beside the entry codec rather than the read pass: it decodes the record's header only, and
// the fuzz build takes it without the pass's hashing.
FILE_STRUCT_S *UPDATE_ReadSubImageTable(const UPDATE_PKG_TRUST_S *pstTrust, uint32_t *pulCount)
{
    *pulCount = 0;
    if (pstTrust->iHasHeader != 1) {
        LOG_PRINT("Get patifition failed. BinFile:%s", pstTrust->szPath);
        return nullptr;
    }
    // A count cut by the end of the file is as unreadable as none; more than 14 entries
    // would run past the header into the payload.
    const uint32_t ulCount = UPDATE_GetLe32(pstTrust->Header + PKG_COUNT_OFFSET);
    if (pstTrust->ulHeaderLen < PKG_TABLE_OFFSET || ulCount == 0 || ulCount > PKG_MAX_ENTRIES) {
        LOG_PRINT("Read image file failed. BinFile:%s", pstTrust->szPath);
        return nullptr;
    }
    LOG_PRINT("sub image count %lu", static_cast<unsigned long>(ulCount));
    UniqueBlock<FILE_STRUCT_S> table(
        static_cast<FILE_STRUCT_S *>(calloc(ulCount, sizeof(FILE_STRUCT_S))));
    if (!table) {
        LOG_PRINT("malloc pstFileStruct failed.");
        return nullptr;
    }
    // Bytes past the end of a short file are zero in the record: images not carried.
    for (uint32_t i = 0; i < ulCount; ++i) {
        UPDATE_DecodeEntry(pstTrust->Header + PKG_TABLE_OFFSET + i * PKG_ENTRY_SIZE,
                           &table.get()[i]);
    }
    *pulCount = ulCount;
    return table.release();
}

// Returns a copy, which stays usable after the table is freed. With five entries, positions 0 to 4
// give an entry, while -1 and 5 give one with FileLength 0.
FILE_STRUCT_S UPDATE_GetSubImage(const FILE_STRUCT_S *pstTable, uint32_t ulCount, int32_t lIndex)
{
    if (pstTable == nullptr || lIndex < 0 || static_cast<uint32_t>(lIndex) >= ulCount) {
        return FILE_STRUCT_S{};
    }
    return pstTable[lIndex];
}

namespace {

// Copies the range of the package into the open file out.
int UnpackInto(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength, int out)
{
    UniqueBlock<uint8_t> buf(static_cast<uint8_t *>(FUNC_AllocIoBlock(PKG_CHUNK_SIZE)));
    if (!buf) {
        (void)puts("malloc head memery failed!");
        (void)fflush(stdout);
        return -1;
    }
    UniqueFd in(FUNC_OpenRegular(pszBinFile));
    if (!in.valid()) {
        LOG_PRINT("Get Binfile: %s failed", pszBinFile);
        return -1;
    }
    if (lseek(in.get(), static_cast<off_t>(ulFileOffset), SEEK_SET) < 0) {
        LOG_PRINT("lseek image file failed. BinFile:%s", pszBinFile);
        return -1;
    }
    uint32_t ulLeft = ulFileLength;
    while (ulLeft > 0) {
        size_t ulPiece = ulLeft < PKG_CHUNK_SIZE ? ulLeft : PKG_CHUNK_SIZE;
        ssize_t n = FUNC_ReadFull(in.get(), buf.get(), ulPiece);
        if (n < 0) {
            LOG_PRINT("read bin file fail");
            return -1;
        }
        if (n == 0) {
            break; // the package ends before the image does
        }
        if (FUNC_WriteFull(out, buf.get(), static_cast<size_t>(n)) != 0) {
            LOG_PRINT("write new file fail");
            return -1;
        }
        ulLeft -= static_cast<uint32_t>(n);
    }
    return 0;
}

// Opens the file an image is unpacked to, which may lie where others write: never through a
// symbolic link, and an entry another account owns (a file it could read or change after the
// check, a FIFO) is removed and the file created new. Root's own file is reused.
int OpenUnpackTarget(const char *pszPath, bool *pbCreated)
{
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    *pbCreated = true;
    int fd = open(pszPath, kCreate, 0777);
    if (fd >= 0 || errno != EEXIST) {
        return fd;
    }
    struct stat st {};
    if (lstat(pszPath, &st) != 0) {
        return -1;
    }
    if (S_ISLNK(st.st_mode) || st.st_uid != geteuid()) {
        if (unlink(pszPath) != 0) {
            return -1;
        }
        return open(pszPath, kCreate, 0777);
    }
    *pbCreated = false;
    return open(pszPath, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength,
                      const char *pszUnpackFileName)
{
    bool bCreated = false;
    UniqueFd out(OpenUnpackTarget(pszUnpackFileName, &bCreated));
    if (!out.valid()) {
        LOG_PRINT("open pszUnpackFileName file:%s. fail", pszUnpackFileName);
        return -1;
    }
    if (UnpackInto(pszBinFile, ulFileOffset, ulFileLength, out.get()) != 0) {
        // A cut file is of no use, and in a full "/tmp" it holds the room the progress and
        // result files need to say that the update failed.
        if (bCreated) {
            (void)unlink(pszUnpackFileName);
        }
        return -1;
    }
    return 0;
}

// "/tmp/Program.bin" gives "/tmp/" and "Program.bin" gives ".", so the result is never empty on
// success.
int UPDATE_GetPkgDir(const char *pszBinFile, char *pszDir, size_t ulSize)
{
    // The shortest result, ".", already needs two bytes with its terminator.
    if (ulSize <= 1) {
        return -1;
    }
    // Only a final "Program.bin" is the package's file name: the new updater is started on
    // the directory and reads "DIR/Program.bin", so any other cut (a directory
    // "/tmp/Program.bin.d", a file "fw_Program.bin") would name a package this run never
    // checked.
    const std::string_view path(pszBinFile);
    const std::string_view name(PKG_FILE_NAME);
    // The sizes are compared first: for the bare name the index of the character before it would
    // wrap below zero.
    const bool bFinalName = path.ends_with(name) && (path.size() == name.size() ||
                                                     path[path.size() - name.size() - 1] == '/');
    if (!bFinalName) {
        LOG_PRINT("update invalid bin file %s (no %s).", pszBinFile, PKG_FILE_NAME);
        return -1;
    }
    size_t ulLen = path.size() - name.size();
    // Equality is refused too, to leave room for the terminator: "/tmp/" has five characters and
    // needs ulSize 6.
    if (ulLen >= ulSize) {
        LOG_PRINT("update invalid bin file %s (unexpected size %u, max %u).", pszBinFile,
                  static_cast<unsigned>(ulLen), static_cast<unsigned>(ulSize - 1));
        return -1;
    }
    if (ulLen == 0) {
        FUNC_CopyText(pszDir, ulSize, ".");
    } else {
        FUNC_CopyText(pszDir, ulSize, std::string_view(pszBinFile, ulLen));
    }
    return 0;
}

int UPDATE_NeedRelocate(const char *pszBinFile)
{
    // The package already has the name it would be copied to. The paths are compared as text, so
    // another spelling of this path goes on to the file system check.
    if (strcmp(pszBinFile, PKG_TMP_PATH) == 0) {
        return 0;
    }
    struct statfs stFs {};
    // When the file system cannot be determined, the answer is to relocate, as for a file outside
    // tmpfs and ramfs.
    if (statfs(pszBinFile, &stFs) != 0) {
        LOG_PRINT("update check fs of file %s error %s.", pszBinFile, strerror(errno));
        return 1;
    }
    // f_type can be a signed type. PKG_FS_RAMFS has its top bit set, so a sign-extended value
    // would not equal the constant; going through uint32_t drops the extension.
    auto ulType = static_cast<unsigned long>(static_cast<uint32_t>(stFs.f_type));
    if (ulType == PKG_FS_TMPFS || ulType == PKG_FS_RAMFS) {
        return 0;
    }
    LOG_PRINT("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", pszBinFile, ulType,
              static_cast<unsigned long>(PKG_FS_TMPFS), static_cast<unsigned long>(PKG_FS_RAMFS));
    return 1;
}

int FUNC_CountFileCrc(int fd, uint32_t *puCrc)
{
    UniqueBlock<uint8_t> buf(static_cast<uint8_t *>(FUNC_AllocIoBlock(PKG_CHUNK_SIZE)));
    if (!buf) {
        (void)puts("malloc head memery failed!");
        (void)fflush(stdout);
        return -1;
    }
    if (lseek(fd, static_cast<off_t>(PKG_HEADER_SIZE), SEEK_SET) < 0) {
        (void)puts("lseek packet file failed!");
        (void)fflush(stdout);
        return -1;
    }
    uint32_t ulCrc = PKG_CRC_INIT;
    while (true) {
        ssize_t n = read(fd, buf.get(), PKG_CHUNK_SIZE);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            (void)puts("read head file failed!");
            (void)fflush(stdout);
            return -1;
        }
        if (n == 0) {
            break;
        }
        ulCrc = FUNC_PkgCrc32(ulCrc, buf.get(), static_cast<size_t>(n));
    }
    *puCrc = ulCrc;
    return 0;
}

int UPDATE_CheckCrc(uint32_t uHeadCrc, const char *pszBinFile)
{
    UniqueFd fd(FUNC_OpenRegular(pszBinFile));
    if (!fd.valid()) {
        LOG_WRITE("open file %s failed!", pszBinFile);
        return -1;
    }
    uint32_t ulCrc = 0;
    if (FUNC_CountFileCrc(fd.get(), &ulCrc) != 0) {
        LOG_WRITE("Count crc failed!");
        return -1;
    }
    LOG_WRITE("Read head crc: %u, count file crc: %u.", uHeadCrc, ulCrc);
    return ulCrc == uHeadCrc ? 0 : -1;
}
