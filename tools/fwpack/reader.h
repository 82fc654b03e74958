// A package as fwpack reads it: the header fields, the table and every problem found, for the
// info, verify and extract verbs.
#pragma once

#include "package/package.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fwpack {

struct Package {
    std::string path;
    uint64_t size = 0;
    std::vector<uint8_t> header; // up to 4096 bytes, as much as the file has
    PKG_HEAD_FIELDS_S head{};
    std::string headText;
    std::vector<std::string> boards;
    bool hasCount = false;
    uint32_t count = 0;
    std::vector<FILE_STRUCT_S> entries; // min(count, 14) entries, zero where the file ends
    uint32_t computedCrc = 0;
    std::vector<std::string> problems;
    std::string notPackage;           // why the file is no package at all, or empty
    std::vector<std::string> digests; // SHA-256 of each entry's image, empty where absent
};

// Reads the file at path; kExitOk, or kExitIo after the message on standard error.
int LoadPackage(const std::string &path, Package *pkg);

// An entry's FileName up to its first NUL.
std::string EntryName(const FILE_STRUCT_S &e);

} // namespace fwpack
