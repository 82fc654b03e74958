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
