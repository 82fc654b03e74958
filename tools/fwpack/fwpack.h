// What the verbs of fwpack share across its source files.
#pragma once

#include "flash/flash.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fwpack {

inline constexpr int kExitOk = 0;
inline constexpr int kExitBad = 1;   // the package fails verification, or the entry is absent
inline constexpr int kExitUsage = 2; // bad command line
inline constexpr int kExitIo = 3;    // a file cannot be read or written

// Image kinds a package carries, and where a layout puts them.
struct KindDef {
    const char *word;
    int slot;       // MTD_SLOT_E, or -1 for a position derived from the web-client slot
    int32_t delta;  // added to the web-client position when slot is -1
    int partPos;    // partition-table position giving the default flash offset, -1 none
    uint32_t image; // the ImageKind bit a device request for this kind sets
    const char *help;
};

// Every kind, in the order the help texts name them.
std::span<const KindDef> Kinds();
const KindDef *FindKind(std::string_view word);

// Position of a kind in a layout's table, or nullopt (with a reason) when the layout has
// no partition for it.
std::optional<int32_t> KindPosition(const FLASH_LAYOUT_S &layout, const KindDef &kind,
                                    std::string *why);

// The kind a layout puts at a position, for display; empty for none (or no layout).
std::string KindAt(const FLASH_LAYOUT_S *layout, uint32_t pos);

// "fwpack: <message>" and the hint on standard error; kExitUsage.
int Usage(const char *fmt, const std::string &arg);
// Takes an operand as the verb's one package: kExitOk, or the usage message's status when
// *path already holds one.
int TakePackage(const std::string &value, std::string *path);

// A layout key the build knows.
bool ParseKey(const std::string &v, int *key);

// The verbs: each takes the words after the verb and returns the exit status.
int CmdCreate(int argc, char **argv);
int CmdInfo(int argc, char **argv, bool verify); // "info", or "verify" when verify is set
int CmdExtract(int argc, char **argv);
int CmdManifest(int argc, char **argv); // a package's manifest and images, for create

// The "check" verb (also "verify --device"): the device's own verdict on a package.
int CmdCheck(int argc, char **argv);

// s as valid UTF-8 for a JSON string: valid UTF-8 passes as it is, every other byte becomes
// the character U+00XX of its value.
std::string JsonText(std::string_view s);

// Text for a terminal: printable ASCII and valid UTF-8 as they are, other bytes as \xNN.
std::string Printable(std::string_view s);

// SHA-256 of ulLen bytes of the file from offset ulOffset as 64 hex digits; empty when the
// file cannot be read that far.
std::string FileSha256(int fd, uint64_t ulOffset, uint64_t ulLen);

} // namespace fwpack
