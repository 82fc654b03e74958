// fwpack create in three steps: the options as given, the plan of the package they describe
// (positions, names, flash offsets, table size, head text and board list), and the writing.
#pragma once

#include "fwpack.h"
#include "package/package.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fwpack {

// An entry written verbatim (--raw-entry), without data.
struct RawEntry {
    uint32_t pos;
    FILE_STRUCT_S entry;
};

struct CreateOptions {
    int key = 0;
    std::string out;
    std::string inner;
    std::string text = "fwpack";
    std::string pub;
    std::vector<std::string> boards;
    std::optional<std::string> headRaw;
    std::optional<std::string> compatRaw;
    std::optional<uint32_t> crcOverride;
    bool noCrc = false;
    std::optional<uint32_t> count;
    std::optional<uint32_t> rawCount;
    std::optional<uint64_t> truncateTo;
    uint32_t align = 1;
    bool force = false;
    std::vector<std::pair<const KindDef *, std::string>> kindFiles;
    std::vector<std::pair<uint32_t, std::string>> posFiles;
    std::vector<std::pair<std::string, std::string>> names;        // KIND or POS, NAME
    std::vector<std::pair<std::string, std::string>> flashOffsets; // KIND or POS, N
    std::vector<RawEntry> rawEntries;
    // Signing once the package is written (a manifest's [sign] table or --sign).
    std::optional<std::string> signKey;
    std::optional<std::string> trustedComment;
    std::optional<std::string> passwordFile;
};

struct PlannedImage {
    std::string file;
    std::string name;
    std::optional<uint32_t> flash;
    std::string what; // the option that gave it, for messages
};

struct CreatePlan {
    std::vector<std::optional<PlannedImage>> images; // by table position, PKG_MAX_ENTRIES
    uint32_t tableCount = 0;
    std::array<char, PKG_COMPAT_LIST_LEN> compat{};
};

// kExitOk with *opt filled, or kExitUsage after the message.
int ParseCreateArgs(int argc, char **argv, CreateOptions *opt);

// Checks the options against the layout and each other; kExitOk or kExitUsage after the
// message.
int PlanPackage(const CreateOptions &opt, CreatePlan *plan);

// Writes the planned package to opt.out (through a temporary file renamed at the end).
int WritePackage(const CreateOptions &opt, const CreatePlan &plan);

// Plan, write and, when a key is named, sign.
int BuildPackage(const CreateOptions &opt);

// Reads a TOML manifest into *opt (file paths relative to the manifest's directory);
// kExitOk, or kExitUsage / kExitIo after the message.
int LoadManifest(const std::string &path, CreateOptions *opt);

} // namespace fwpack
