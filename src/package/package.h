// The firmware package "Program.bin": layout, image kinds, sub-image table, CRC and
// extraction.
#pragma once

#include <cstddef>
#include <cstdint>

// Image kinds, one bit each; a set is their OR.
enum ImageKind : uint32_t {
    IMAGE_UIMAGE = 0x001,
    IMAGE_PROGRAM = 0x002,
    IMAGE_UBOOT = 0x004,
    IMAGE_CONFIG = 0x008,
    IMAGE_BOOTLOG = 0x010,
    IMAGE_ACTIVEX = 0x020,
    IMAGE_UPDATE = 0x040,
    IMAGE_OEM = 0x080,
    IMAGE_SLAVE_UBOOT = 0x100,
    IMAGE_SLAVE_KERNEL = 0x200,
    IMAGE_SLAVE_PROGRAM = 0x400,
    IMAGE_TVCONFIG = 0x800,
};
inline constexpr uint32_t IMAGE_KIND_COUNT = 12;
inline constexpr uint32_t IMAGE_ALL_MAIN = 0x0A3; // kernel, program, activex, OEM

// File names of the kinds in bit order ("uImage.bin" .. "TvConfig.bin").
extern const char *const ImageKindName[IMAGE_KIND_COUNT];
inline constexpr const char IMAGE_ALL_NAME[] = "All.bin";

// Package layout.
inline constexpr size_t PKG_HEAD_TEXT_LEN = 256;
inline constexpr size_t PKG_COMPAT_LIST_LEN = 1792;
inline constexpr size_t PKG_COUNT_OFFSET = 2048;
inline constexpr size_t PKG_TABLE_OFFSET = 2052;
inline constexpr size_t PKG_ENTRY_SIZE = 144;
inline constexpr size_t PKG_HEADER_SIZE = 4096;
inline constexpr uint32_t PKG_MAX_ENTRIES = 14;
inline constexpr const char PKG_FILE_NAME[] = "Program.bin";
inline constexpr const char PKG_TMP_PATH[] = "/tmp/Program.bin";

// One sub-image entry, decoded field by field from its 144 little-endian bytes.
struct FILE_STRUCT_S {
    char FileName[128];   // may lack a terminator when it fills the field
    uint32_t FileLength;  // 0 for an image the package does not carry
    uint32_t FileOffset;  // from the start of the package file, at least 4096
    uint32_t FlashOffset; // NOR write offset on the whole chip
    uint32_t Reserved;
};
static_assert(sizeof(FILE_STRUCT_S) == PKG_ENTRY_SIZE);

// Significant lengths of the head-text fields (InnerVersion $ text $ PubVersion $ crcSum).
inline constexpr size_t PKG_INNER_VERSION_LEN = 128;
inline constexpr size_t PKG_HEAD_FIELD1_LEN = 32;
inline constexpr size_t PKG_PUB_VERSION_LEN = 128;
inline constexpr size_t PKG_CRC_TEXT_LEN = 16;
inline constexpr char PKG_FIELD_SEPARATOR = '$';

// Compatible-board list: only the first 19 characters of a name count, and only the first
// 64 names are looked at.
inline constexpr size_t PKG_BOARD_NAME_LEN = 19;
inline constexpr uint32_t PKG_MAX_BOARD_NAMES = 64;

// Where the self-update image and the customization archive sit, counted from the
// web-client (MTD_ACTIVEX) position of the flash layout.
inline constexpr int32_t PKG_UPDATER_INDEX_DELTA = 3;
inline constexpr int32_t PKG_CUSTOM_INDEX_DELTA = 5;

// Copy and CRC buffer: the payload is streamed through one block of this size.
inline constexpr size_t PKG_CHUNK_SIZE = 262144;

inline constexpr uint32_t PKG_FS_TMPFS = 0x01021994;
inline constexpr uint32_t PKG_FS_RAMFS = 0x858458F6;

// The head text split into its fields; every text is terminated.
struct PKG_HEAD_FIELDS_S {
    char szInnerVersion[PKG_INNER_VERSION_LEN + 1];
    char szField1[PKG_HEAD_FIELD1_LEN + 1];
    char szPubVersion[PKG_PUB_VERSION_LEN + 1];
    char szCrcSum[PKG_CRC_TEXT_LEN + 1];
    int iFieldCount; // fields present in the text (a text without '$' has 1)
    int iHasCrc;     // 1 when field 3 is present
    uint32_t ulCrc;  // decoded crcSum, 0 when absent
};

// Splits a head text of at most ulSize bytes (it may lack a terminator when it fills them)
// into its fields. The text is not changed.
void UPDATE_ParseHeadText(const char *pszHeadText, size_t ulSize, PKG_HEAD_FIELDS_S *pstFields);

// crcSum as stored: leading white space, one sign, decimal digits up to the first other
// character, taken as a signed 64-bit number whose low 32 bits are the CRC.
uint32_t UPDATE_DecodeCrcSum(const char *pszText);

// Entry codec: 144 little-endian bytes <-> one entry, field by field.
void UPDATE_DecodeEntry(const uint8_t *pucBytes, FILE_STRUCT_S *pstEntry);
void UPDATE_EncodeEntry(const FILE_STRUCT_S *pstEntry, uint8_t *pucBytes);
uint32_t UPDATE_GetLe32(const uint8_t *pucBytes);
void UPDATE_PutLe32(uint8_t *pucBytes, uint32_t ulValue);

// The entry at lIndex, or an all-zero entry (an image the package does not carry) when the
// position is negative or at/after ulCount, or the table is null.
FILE_STRUCT_S UPDATE_GetSubImage(const FILE_STRUCT_S *pstTable, uint32_t ulCount, int32_t lIndex);

// Copies ulFileLength bytes from ulFileOffset of the package into pszUnpackFileName
// (created 0777, truncated). Stops early, with success, at the end of the package.
int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength,
                      const char *pszUnpackFileName);

// Where the payload CRC of a package stands when its updater is to be unpacked.
enum PKG_CRC_STATE_E : int {
    PKG_CRC_UNCHECKED = 0, // compare the payload with the head text's crcSum here
    PKG_CRC_HELD = 1,      // this run's CRC rule already held for this very file
};
inline constexpr int PKG_ERR_CRC = -4;

// The package's updater is code out of the package: it is unpacked to "/tmp/busybox" only
// from a package whose payload is whole, and only as the run's check read it (through the run
// record pstTrust, package/trust.h, each byte held to the digest of that check). With
// PKG_CRC_UNCHECKED the head text's crcSum is compared with the payload first; PKG_ERR_CRC
// when they differ or the package cannot be read, and nothing is unpacked. Otherwise
// UPDATE_UnpackUpdater's result.
struct UPDATE_PKG_TRUST_S;
int UPDATE_UnpackCheckedUpdater(const FILE_STRUCT_S *pstEntry, UPDATE_PKG_TRUST_S *pstTrust,
                                PKG_CRC_STATE_E eCrc);

// The directory part of a package path whose last name is "Program.bin": the text before
// that name (with its trailing '/'), or "." when the path is the name alone. 0 or -1.
int UPDATE_GetPkgDir(const char *pszBinFile, char *pszDir, size_t ulSize);

// 1 when the package must first be copied to "/tmp/Program.bin" (not on tmpfs or ramfs).
int UPDATE_NeedRelocate(const char *pszBinFile);

// A second name for the package file, made by a hard link.
inline constexpr size_t PKG_LINK_PATH_LEN = 513;
struct PKG_LINK_S {
    char szLinkName[PKG_LINK_PATH_LEN]; // new name
    char szTarget[PKG_LINK_PATH_LEN];   // existing package file
    int iLinked;                        // 1 once the link was made
};
// Links szLinkName to szTarget. A symbolic link or plain file left under the name is removed
// first (never followed); any other entry there is refused. 0 or -1, with a record.
int UPDATE_CreatePkgLink(const PKG_LINK_S *pstLink);

// CRC of the payload (offset 4096 to the end) of an open package, without a final XOR.
// 0 and the CRC in *puCrc, or -1. fd is left open at the end of the file.
int FUNC_CountFileCrc(int fd, uint32_t *puCrc);

// 0 when the payload CRC of the package file equals uHeadCrc, -1 otherwise. A run takes the
// CRC from its record's read pass instead (package/trust.h); this reads the file by its name.
int UPDATE_CheckCrc(uint32_t uHeadCrc, const char *pszBinFile);

// ---- Writing packages (the release tool and the tests) ----------------------------------

// Formats "InnerVersion$text$PubVersion$crcSum" (crcSum in plain unsigned decimal; left out
// when iWithCrc is 0) into the PKG_HEAD_TEXT_LEN-byte field, NUL-padded. -1 when a field is
// longer than its significant length, holds a '$', or the text does not fit the field.
int UPDATE_FormatHeadText(char *pszHeadText, const char *pszInner, const char *pszField1,
                          const char *pszPub, uint32_t ulCrc, int iWithCrc);

// Joins board names with '$' into the PKG_COMPAT_LIST_LEN-byte field, NUL-padded. -1 when a
// name holds a '$' or the list does not fit.
int UPDATE_FormatCompatList(char *pszList, const char *const *ppszNames, size_t ulCount);

// Lays out the PKG_HEADER_SIZE-byte header: head text, list, the count and ulCount entries
// (at most 14); the rest is zero. -1 when ulCount is above 14.
int UPDATE_FormatHeader(uint8_t *pucHeader, const char *pszHeadText, const char *pszCompatList,
                        const FILE_STRUCT_S *pstEntries, uint32_t ulCount);
