// fwpack: the release engineer's package tool. Builds "Program.bin" packages for a board
// layout, shows and verifies them, and copies sub-images out, with the same format code the
// device's update tool uses.
#include "flash/flash.h"
#include "fwpack.h"
#include "package/crc.h"
#include "package/package.h"
#include "runtime/fs.h"
#include "update_config.h"
#include "version/compat.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fwpack {

constexpr KindDef kKinds[] = {
    {"kernel", MTD_KERNEL, 0, 4, "kernel (uImage)"},
    {"program", MTD_PROGRAM, 0, 5, "application file system"},
    {"activex", MTD_ACTIVEX, 0, 6, "web-client resources"},
    {"uboot", MTD_BOOTLOAD, 0, 1, "boot loader"},
    {"config", MTD_CONFIG, 0, 3, "configuration file system"},
    {"updater", -1, PKG_UPDATER_INDEX_DELTA, -1, "new update tool (web-client position + 3)"},
    {"custom", -1, PKG_CUSTOM_INDEX_DELTA, 8, "customization archive (web-client position + 5)"},
    {"slave-uboot", MTD_SLAVE_BOOTLOAD, 0, 9, "slave board boot loader"},
    {"slave-kernel", MTD_SLAVE_KERNEL, 0, 10, "slave board kernel"},
    {"slave-program", MTD_SLAVE_PROGRAM, 0, 11, "slave board application"},
    {"tvconfig", MTD_TVCONFIG, 0, 16, "TV configuration"},
};

const KindDef *FindKind(std::string_view word)
{
    for (const auto &k : kKinds) {
        if (word == k.word) {
            return &k;
        }
    }
    return nullptr;
}

std::optional<int32_t> KindPosition(const FLASH_LAYOUT_S &layout, const KindDef &kind,
                                    std::string *why)
{
    if (kind.slot < 0) {
        // The device derives these from the web-client slot whether or not it has a device.
        return layout.Slot[MTD_ACTIVEX].ImageIndex + kind.delta;
    }
    const MTD_SLOT_S &slot = layout.Slot[kind.slot];
    if (slot.MtdDev == nullptr) {
        *why = std::string("the layout has no ") + kind.word + " partition";
        return std::nullopt;
    }
    return slot.ImageIndex;
}

// The kind a layout puts at a position, for display.
std::string KindAt(const FLASH_LAYOUT_S *layout, uint32_t pos)
{
    if (layout == nullptr) {
        return "";
    }
    for (const auto &k : kKinds) {
        std::string why;
        auto p = KindPosition(*layout, k, &why);
        if (p && *p == static_cast<int32_t>(pos)) {
            return k.word;
        }
    }
    return "";
}

bool ParseU64(std::string_view text, uint64_t max, uint64_t *out)
{
    std::string s(text);
    if (s.empty() || s[0] == '-' || s[0] == '+' || isspace(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseU32(std::string_view text, uint32_t *out)
{
    uint64_t v = 0;
    if (!ParseU64(text, UINT32_MAX, &v)) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

int Usage(const char *fmt, const std::string &arg)
{
    fprintf(stderr, "fwpack: ");
    fprintf(stderr, fmt, arg.c_str());
    fprintf(stderr, "\nTry 'fwpack --help'.\n");
    return kExitUsage;
}

// ---- Reading a package ------------------------------------------------------------------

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

// Why a file cannot be a package: its head text must be text with the '$'-separated fields
// of a package. Anything else is shown as a refusal, never as its bytes.
std::string WhyNotAPackage(const Package &pkg)
{
    if (pkg.headText.empty()) {
        return "its head text is empty";
    }
    for (unsigned char c : pkg.headText) {
        if (c < 0x20 || c == 0x7F) {
            return "its head text holds control bytes";
        }
    }
    if (pkg.headText.find(PKG_FIELD_SEPARATOR) == std::string::npos) {
        return "its head text has no '$'-separated fields";
    }
    return "";
}

// What every device refuses whatever its identity: a public version the comparison cannot
// read (only a forced update takes it) and a board list that names no board.
void AddDeviceProblems(Package *pkg)
{
    char buf[320];
    char value[VER_VALUE_SIZE];
    char type[VER_TYPE_SIZE];
    int c = 0;
    std::string_view pub = pkg->head.szPubVersion;
    bool test = !pub.empty() && pub.back() == 'T';
    if (!test && VER_Parse(pkg->head.szPubVersion, value, type, &c) == 0) {
        VER_Describe(pkg->head.szPubVersion, buf, sizeof(buf));
        pkg->problems.push_back(std::string("public version ") + Printable(buf) +
                                ": no device installs it unless forced");
    }
    bool named = false;
    for (const auto &b : pkg->boards) {
        named = named || !b.empty();
    }
    if (!named) {
        pkg->problems.emplace_back("the compatible-board list names no board");
    }
}

int LoadPackage(const std::string &path, Package *pkg)
{
    pkg->path = path;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        fprintf(stderr, "fwpack: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return kExitIo;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "fwpack: %s is not a regular file\n", path.c_str());
        return kExitIo;
    }
    pkg->size = static_cast<uint64_t>(st.st_size);
    pkg->header.assign(PKG_HEADER_SIZE, 0);
    size_t got = 0;
    while (got < PKG_HEADER_SIZE) {
        ssize_t n = read(fd.get(), pkg->header.data() + got, PKG_HEADER_SIZE - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "fwpack: cannot read %s: %s\n", path.c_str(), strerror(errno));
            return kExitIo;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    const char *text = reinterpret_cast<const char *>(pkg->header.data());
    pkg->headText.assign(text, strnlen(text, PKG_HEAD_TEXT_LEN));
    UPDATE_ParseHeadText(text, PKG_HEAD_TEXT_LEN, &pkg->head);

    const char *list = text + PKG_HEAD_TEXT_LEN;
    std::string_view rest(list, strnlen(list, PKG_COMPAT_LIST_LEN));
    while (true) {
        size_t sep = rest.find(PKG_FIELD_SEPARATOR);
        pkg->boards.emplace_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(sep + 1);
    }

    if (got < PKG_HEADER_SIZE) {
        pkg->problems.push_back("header is cut: the file has " + std::to_string(got) +
                                " bytes, a header has " + std::to_string(PKG_HEADER_SIZE));
    }
    pkg->hasCount = got >= PKG_COUNT_OFFSET + 4;
    if (!pkg->hasCount) {
        pkg->problems.push_back("no sub image count: the file ends before offset 2052");
    } else {
        pkg->count = UPDATE_GetLe32(pkg->header.data() + PKG_COUNT_OFFSET);
        if (pkg->count == 0) {
            pkg->problems.push_back("sub image count is 0");
        } else if (pkg->count > PKG_MAX_ENTRIES) {
            pkg->problems.push_back("sub image count " + std::to_string(pkg->count) +
                                    " is above 14");
        }
    }
    uint32_t shown = std::min(pkg->count, PKG_MAX_ENTRIES);
    pkg->entries.resize(shown);
    for (uint32_t i = 0; i < shown; ++i) {
        UPDATE_DecodeEntry(pkg->header.data() + PKG_TABLE_OFFSET + i * PKG_ENTRY_SIZE,
                           &pkg->entries[i]);
    }
    for (uint32_t i = 0; i < shown; ++i) {
        const FILE_STRUCT_S &e = pkg->entries[i];
        if (e.FileLength == 0) {
            continue;
        }
        uint64_t end = uint64_t{e.FileOffset} + e.FileLength;
        if (e.FileOffset < PKG_HEADER_SIZE) {
            pkg->problems.push_back("entry " + std::to_string(i) + ": offset " +
                                    std::to_string(e.FileOffset) + " is below 4096");
        }
        if (end > pkg->size) {
            pkg->problems.push_back("entry " + std::to_string(i) + ": ends at " +
                                    std::to_string(end) + ", beyond the end of the file (" +
                                    std::to_string(pkg->size) + " bytes)");
        }
        for (uint32_t j = i + 1; j < shown; ++j) {
            const FILE_STRUCT_S &o = pkg->entries[j];
            if (o.FileLength == 0) {
                continue;
            }
            uint64_t oEnd = uint64_t{o.FileOffset} + o.FileLength;
            if (e.FileOffset < oEnd && o.FileOffset < end) {
                pkg->problems.push_back("entries " + std::to_string(i) + " and " +
                                        std::to_string(j) + " overlap");
            }
        }
    }
    if (FUNC_CountFileCrc(fd.get(), &pkg->computedCrc) != 0) {
        fprintf(stderr, "fwpack: cannot read the payload of %s\n", path.c_str());
        return kExitIo;
    }
    if (pkg->head.iHasCrc == 0) {
        pkg->problems.push_back("head text has no crcSum field (stored CRC 0)");
    }
    pkg->notPackage = WhyNotAPackage(*pkg);
    if (pkg->notPackage.empty()) {
        AddDeviceProblems(pkg);
    }
    for (const FILE_STRUCT_S &e : pkg->entries) {
        bool inside = e.FileLength > 0 && uint64_t{e.FileOffset} + e.FileLength <= pkg->size;
        pkg->digests.push_back(inside ? FileSha256(fd.get(), e.FileOffset, e.FileLength) : "");
    }
    if (pkg->computedCrc != pkg->head.ulCrc) {
        char buf[128];
        snprintf(buf, sizeof(buf), "payload CRC %" PRIu32 " does not match the stored %" PRIu32,
                 pkg->computedCrc, pkg->head.ulCrc);
        pkg->problems.emplace_back(buf);
    }
    return kExitOk;
}

std::string EntryName(const FILE_STRUCT_S &e)
{
    return std::string(e.FileName, strnlen(e.FileName, sizeof(e.FileName)));
}

void PrintJson(const Package &pkg, const FLASH_LAYOUT_S *layout, int key)
{
    printf("{\n");
    printf("  \"file\": %s,\n", JsonString(pkg.path).c_str());
    printf("  \"size\": %" PRIu64 ",\n", pkg.size);
    printf("  \"head_text\": %s,\n", JsonString(pkg.headText).c_str());
    printf("  \"inner_version\": %s,\n", JsonString(pkg.head.szInnerVersion).c_str());
    printf("  \"text\": %s,\n", JsonString(pkg.head.szField1).c_str());
    printf("  \"pub_version\": %s,\n", JsonString(pkg.head.szPubVersion).c_str());
    printf("  \"crc_sum\": %s,\n", JsonString(pkg.head.szCrcSum).c_str());
    printf("  \"has_crc\": %s,\n", pkg.head.iHasCrc ? "true" : "false");
    printf("  \"stored_crc\": %" PRIu32 ",\n", pkg.head.ulCrc);
    printf("  \"computed_crc\": %" PRIu32 ",\n", pkg.computedCrc);
    printf("  \"crc_ok\": %s,\n", pkg.computedCrc == pkg.head.ulCrc ? "true" : "false");
    printf("  \"boards\": [");
    for (size_t i = 0; i < pkg.boards.size(); ++i) {
        printf("%s%s", i ? ", " : "", JsonString(pkg.boards[i]).c_str());
    }
    printf("],\n");
    printf("  \"key\": %d,\n", key);
    if (pkg.hasCount) {
        printf("  \"count\": %" PRIu32 ",\n", pkg.count);
    } else {
        printf("  \"count\": null,\n");
    }
    printf("  \"entries\": [");
    for (size_t i = 0; i < pkg.entries.size(); ++i) {
        const FILE_STRUCT_S &e = pkg.entries[i];
        std::string kind = KindAt(layout, static_cast<uint32_t>(i));
        printf("%s\n    {\"position\": %zu, \"name\": %s, \"length\": %" PRIu32
               ", \"offset\": %" PRIu32 ", \"flash_offset\": %" PRIu32 ", \"reserved\": %" PRIu32
               ", \"kind\": %s, \"sha256\": %s}",
               i ? "," : "", i, JsonString(EntryName(e)).c_str(), e.FileLength, e.FileOffset,
               e.FlashOffset, e.Reserved, kind.empty() ? "null" : JsonString(kind).c_str(),
               pkg.digests[i].empty() ? "null" : JsonString(pkg.digests[i]).c_str());
    }
    printf("%s],\n", pkg.entries.empty() ? "" : "\n  ");
    printf("  \"problems\": [");
    for (size_t i = 0; i < pkg.problems.size(); ++i) {
        printf("%s%s", i ? ", " : "", JsonString(pkg.problems[i]).c_str());
    }
    printf("],\n");
    printf("  \"ok\": %s\n}\n", pkg.problems.empty() ? "true" : "false");
}

void PrintText(const Package &pkg, const FLASH_LAYOUT_S *layout, int key)
{
    printf("file:           %s (%" PRIu64 " bytes)\n", Printable(pkg.path).c_str(), pkg.size);
    printf("head text:      %s\n", Printable(pkg.headText).c_str());
    printf("inner version:  %s\n", Printable(pkg.head.szInnerVersion).c_str());
    printf("text:           %s\n", Printable(pkg.head.szField1).c_str());
    printf("public version: %s\n", Printable(pkg.head.szPubVersion).c_str());
    printf("stored CRC:     %" PRIu32 " (0x%08" PRIx32 ")%s\n", pkg.head.ulCrc, pkg.head.ulCrc,
           pkg.head.iHasCrc ? "" : ", no crcSum field");
    printf("payload CRC:    %" PRIu32 " (0x%08" PRIx32 ") %s\n", pkg.computedCrc, pkg.computedCrc,
           pkg.computedCrc == pkg.head.ulCrc ? "OK" : "MISMATCH");
    printf("boards:        ");
    for (const auto &b : pkg.boards) {
        printf(" '%s'", Printable(b).c_str());
    }
    printf("\n");
    if (pkg.hasCount) {
        printf("sub images:     %" PRIu32 " (positions for layout key %d)\n", pkg.count, key);
    } else {
        printf("sub images:     none (no count)\n");
    }
    printf("  pos  %-10s %-24s %10s %10s %10s\n", "kind", "name", "length", "offset", "flash");
    for (size_t i = 0; i < pkg.entries.size(); ++i) {
        const FILE_STRUCT_S &e = pkg.entries[i];
        if (e.FileLength == 0 && e.FileOffset == 0 && EntryName(e).empty()) {
            continue;
        }
        std::string kind = KindAt(layout, static_cast<uint32_t>(i));
        printf("  %3zu  %-10s %-24s %10" PRIu32 " %10" PRIu32 " 0x%08" PRIx32 "\n", i,
               kind.empty() ? "-" : kind.c_str(), Printable(EntryName(e)).c_str(), e.FileLength,
               e.FileOffset, e.FlashOffset);
        if (!pkg.digests[i].empty()) {
            printf("       sha256 %s\n", pkg.digests[i].c_str());
        }
    }
    for (const auto &p : pkg.problems) {
        printf("problem: %s\n", Printable(p).c_str());
    }
    printf("%s\n", pkg.problems.empty() ? "package OK" : "package BAD");
}

// ---- Verbs ------------------------------------------------------------------------------

const char kMainHelp[] =
    "Usage: fwpack VERB [OPTIONS]\n"
    "Builds, shows, verifies and unpacks firmware packages (\"Program.bin\").\n"
    "\n"
    "Verbs:\n"
    "  create   build a package from image files for a board layout\n"
    "  info     show the header, the sub-image table and the CRC status (text or --json)\n"
    "  verify   check the payload CRC, the table and what every device refuses; exit 1 when\n"
    "           the package is bad\n"
    "  check    the verdict a device of a given identity reaches on the package (also\n"
    "           'verify --device')\n"
    "  extract  copy one sub-image out of a package\n"
    "\n"
    "'fwpack VERB --help' describes each verb; 'fwpack --version' names the release.\n"
    "Exit status: 0 success, 1 package bad or image absent, 2 bad command line,\n"
    "3 a file could not be read or written.\n";

const char kCreateHelp[] =
    "Usage: fwpack create [OPTIONS] [-o OUT]\n"
    "Builds a package (default output \"Program.bin\") whose images sit at the positions the\n"
    "board layout gives; at least one image is needed. Images are laid out in position order from "
    "offset 4096; the payload\n"
    "CRC (CRC-32/MPEG-2 of offset 4096 to the end) is written as decimal in head-text field 3.\n"
    "\n"
    "  -o, --output FILE     output file (default Program.bin)\n"
    "  --key N               board layout key 0..8 (default: the build's key)\n"
    "  --inner TEXT          inner version, head-text field 0 (at most 128 characters)\n"
    "  --text TEXT           head-text field 1 (at most 32 characters; default \"fwpack\")\n"
    "  --pub VERSION         public version, head-text field 2 (at most 128 characters)\n"
    "  --board NAME          a compatible board; repeat for several (list joined with '$')\n"
    "Images (each takes a file; FileName is the file's base name unless --name says):\n"
    "  --kernel --program --activex --uboot --config --updater --custom\n"
    "  --slave-uboot --slave-kernel --slave-program --tvconfig\n"
    "  --image POS=FILE      an image at a raw table position 0..13\n"
    "  --name KIND=NAME      FileName of a kind's entry (KIND may also be a position)\n"
    "  --flash-offset KIND=N FlashOffset of an entry (default: the partition's offset in\n"
    "                        the layout's partition table, 0 where there is none)\n"
    "  --align N             start every image at a multiple of N (default 1)\n"
    "  --force               replace an existing output file (refused otherwise)\n"
    "  --count N             table size (default: highest used position + 1)\n"
    "Deliberately broken packages, for tests:\n"
    "  --crc N               store N as crcSum instead of the computed CRC\n"
    "  --no-crc              leave the crcSum field out of the head text\n"
    "  --head-text TEXT      raw head text (replaces --inner/--text/--pub/--crc)\n"
    "  --compat-raw TEXT     raw compatible-board list text (replaces --board)\n"
    "  --raw-count N         store N as the sub image count (any value, 0 or above 14 too)\n"
    "  --raw-entry POS:LEN:OFFSET[:FLASH[:NAME]]\n"
    "                        overwrite the entry at POS verbatim (no data is written)\n"
    "  --truncate N          cut the finished file to N bytes (the CRC stays as computed)\n"
    "Kinds and positions follow the layout: for key 0 uboot 0, config 2, kernel 3, program 4,\n"
    "activex 5, updater 8, custom 10. A kind whose partition the layout lacks is refused.\n";

const char kInfoHelp[] =
    "Usage: fwpack info [--json] [--key N] PACKAGE\n"
    "Shows the head-text fields, the compatible boards, the sub-image table (kinds named for\n"
    "layout key N, default the build's key) with the SHA-256 of each image, the stored and\n"
    "computed CRC and any problem 'verify' would report. Exit status 0 when the file could\n"
    "be read as a package, whatever problems it has; 1 for a file that is no package.\n";

const char kVerifyHelp[] =
    "Usage: fwpack verify [--quiet] PACKAGE\n"
    "Exit status 1 when the payload CRC does not match the stored one or the table is\n"
    "inconsistent: no count, a count of 0 or above 14, an entry below offset 4096 or beyond\n"
    "the end of the file, overlapping images; or what every device refuses: a public version\n"
    "that is not a version, a board list naming no board. Problems are listed on standard\n"
    "error. 'verify --device ...' runs 'check' instead.\n";

const char kExtractHelp[] =
    "Usage: fwpack extract (--pos N | --kind KIND [--key N]) -o OUT PACKAGE\n"
    "Copies one sub-image out of a package. Exit status 1 when the entry is absent (length 0\n"
    "or at/after the count) or runs past the end of the file.\n";

bool WantsHelp(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

// Options of the form "--opt VALUE" or "--opt=VALUE".
class Args {
  public:
    Args(int argc, char **argv) : m_argc(argc), m_argv(argv) {}
    bool Done() const { return m_i >= m_argc; }
    std::string_view Peek() const { return m_argv[m_i]; }
    // Matches the current word against an option that takes a value.
    bool Take(const char *name, std::string *value, int *err)
    {
        std::string_view w = m_argv[m_i];
        size_t n = strlen(name);
        if (w.size() > n && w.substr(0, n) == name && w[n] == '=') {
            *value = std::string(w.substr(n + 1));
            ++m_i;
            return true;
        }
        if (w != name) {
            return false;
        }
        if (m_i + 1 >= m_argc) {
            *err = Usage("option %s needs a value", name);
            ++m_i;
            return true;
        }
        *value = m_argv[m_i + 1];
        m_i += 2;
        return true;
    }
    bool Flag(const char *name)
    {
        if (Peek() == name) {
            ++m_i;
            return true;
        }
        return false;
    }
    std::string Next() { return m_argv[m_i++]; }

  private:
    int m_argc;
    char **m_argv;
    int m_i = 0;
};

bool ParseKey(const std::string &v, int *key)
{
    uint32_t k = 0;
    if (!ParseU32(v, &k) || UPDATE_FindFlashLayout(static_cast<int>(k)) == nullptr) {
        return false;
    }
    *key = static_cast<int>(k);
    return true;
}

int CmdInfo(int argc, char **argv, bool verify)
{
    if (WantsHelp(argc, argv)) {
        fputs(verify ? kVerifyHelp : kInfoHelp, stdout);
        return kExitOk;
    }
    Args args(argc, argv);
    bool json = false;
    bool quiet = false;
    int key = UPDATE_BOARD_KEY;
    std::string path;
    while (!args.Done()) {
        std::string v;
        int err = 0;
        if (!verify && args.Flag("--json")) {
            json = true;
        } else if (verify && (args.Flag("--quiet") || args.Flag("-q"))) {
            quiet = true;
        } else if (args.Take("--key", &v, &err)) {
            if (err != 0) {
                return err;
            }
            if (!ParseKey(v, &key)) {
                return Usage("unknown layout key '%s'", v);
            }
        } else if (args.Peek().size() > 1 && args.Peek()[0] == '-') {
            return Usage("unknown option '%s'", args.Next());
        } else if (path.empty()) {
            path = args.Next();
        } else {
            return Usage("more than one package given ('%s')", args.Next());
        }
    }
    if (path.empty()) {
        return Usage("%sno package given", "");
    }
    Package pkg;
    int rc = LoadPackage(path, &pkg);
    if (rc != kExitOk) {
        return rc;
    }
    if (!pkg.notPackage.empty()) {
        fprintf(stderr, "fwpack: %s is not a package: %s\n", Printable(path).c_str(),
                pkg.notPackage.c_str());
        return kExitBad;
    }
    const FLASH_LAYOUT_S *layout = UPDATE_FindFlashLayout(key);
    if (!verify) {
        if (json) {
            PrintJson(pkg, layout, key);
        } else {
            PrintText(pkg, layout, key);
        }
        return kExitOk;
    }
    for (const auto &p : pkg.problems) {
        fprintf(stderr, "%s: %s\n", path.c_str(), p.c_str());
    }
    if (!quiet) {
        printf("%s: %s\n", path.c_str(), pkg.problems.empty() ? "OK" : "BAD");
    }
    return pkg.problems.empty() ? kExitOk : kExitBad;
}

int CmdExtract(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kExtractHelp, stdout);
        return kExitOk;
    }
    Args args(argc, argv);
    int key = UPDATE_BOARD_KEY;
    std::optional<uint32_t> pos;
    const KindDef *kind = nullptr;
    std::string out;
    std::string path;
    while (!args.Done()) {
        std::string v;
        int err = 0;
        if (args.Take("--key", &v, &err)) {
            if (err == 0 && !ParseKey(v, &key)) {
                return Usage("unknown layout key '%s'", v);
            }
        } else if (args.Take("--pos", &v, &err)) {
            uint32_t p = 0;
            if (err == 0 && !ParseU32(v, &p)) {
                return Usage("bad position '%s'", v);
            }
            pos = p;
        } else if (args.Take("--kind", &v, &err)) {
            if (err == 0 && (kind = FindKind(v)) == nullptr) {
                return Usage("unknown kind '%s'", v);
            }
        } else if (args.Take("-o", &v, &err) || args.Take("--output", &v, &err)) {
            out = v;
        } else if (args.Peek().size() > 1 && args.Peek()[0] == '-') {
            return Usage("unknown option '%s'", args.Next());
        } else if (path.empty()) {
            path = args.Next();
        } else {
            return Usage("more than one package given ('%s')", args.Next());
        }
        if (err != 0) {
            return err;
        }
    }
    if (path.empty() || out.empty() || (pos.has_value() == (kind != nullptr))) {
        return Usage("%sextract needs a package, -o OUT and one of --pos or --kind", "");
    }
    if (kind != nullptr) {
        std::string why;
        auto p = KindPosition(*UPDATE_FindFlashLayout(key), *kind, &why);
        if (!p || *p < 0) {
            fprintf(stderr, "fwpack: layout key %d: %s\n", key, why.c_str());
            return kExitBad;
        }
        pos = static_cast<uint32_t>(*p);
    }
    Package pkg;
    int rc = LoadPackage(path, &pkg);
    if (rc != kExitOk) {
        return rc;
    }
    FILE_STRUCT_S e =
        UPDATE_GetSubImage(pkg.entries.data(), static_cast<uint32_t>(pkg.entries.size()),
                           static_cast<int32_t>(std::min<uint32_t>(*pos, INT32_MAX)));
    if (e.FileLength == 0) {
        fprintf(stderr, "fwpack: %s carries no image at position %" PRIu32 "\n", path.c_str(),
                *pos);
        return kExitBad;
    }
    if (uint64_t{e.FileOffset} + e.FileLength > pkg.size) {
        fprintf(stderr, "fwpack: the image at position %" PRIu32 " runs past the end of %s\n", *pos,
                path.c_str());
        return kExitBad;
    }
    if (UPDATE_UnpackFile(path.c_str(), e.FileOffset, e.FileLength, out.c_str()) != 0) {
        fprintf(stderr, "\nfwpack: cannot write %s\n", out.c_str());
        return kExitIo;
    }
    return kExitOk;
}

struct PlannedImage {
    std::string file;
    std::string name;
    std::optional<uint32_t> flash;
    std::string what; // for messages
};

struct RawEntry {
    uint32_t pos;
    FILE_STRUCT_S entry;
};

// POS:LEN:OFFSET[:FLASH[:NAME]]
bool ParseRawEntry(const std::string &v, RawEntry *raw)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t c = v.find(':', start);
        if (c == std::string::npos) {
            break;
        }
        parts.push_back(v.substr(start, c - start));
        start = c + 1;
    }
    parts.push_back(v.substr(start));
    if (parts.size() < 3) {
        return false;
    }
    *raw = RawEntry{};
    if (!ParseU32(parts[0], &raw->pos) || raw->pos >= PKG_MAX_ENTRIES ||
        !ParseU32(parts[1], &raw->entry.FileLength) ||
        !ParseU32(parts[2], &raw->entry.FileOffset)) {
        return false;
    }
    if (parts.size() > 3 && !ParseU32(parts[3], &raw->entry.FlashOffset)) {
        return false;
    }
    if (parts.size() > 4) {
        if (parts[4].size() > sizeof(raw->entry.FileName)) {
            return false;
        }
        memcpy(raw->entry.FileName, parts[4].data(), parts[4].size());
    }
    return true;
}

int WriteAll(int fd, const void *buf, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Removes the temporary output unless the run finished.
struct TempOutput {
    std::string path;
    bool keep = false;
    ~TempOutput()
    {
        if (!keep) {
            (void)unlink(path.c_str());
        }
    }
};

int CmdCreate(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kCreateHelp, stdout);
        return kExitOk;
    }
    Args args(argc, argv);
    int key = UPDATE_BOARD_KEY;
    std::string out = PKG_FILE_NAME;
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
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<std::pair<std::string, std::string>> flashOffsets;
    std::vector<RawEntry> rawEntries;

    auto splitEq = [](const std::string &v, std::string *a, std::string *b) {
        size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0) {
            return false;
        }
        *a = v.substr(0, eq);
        *b = v.substr(eq + 1);
        return true;
    };

    while (!args.Done()) {
        std::string v;
        int err = 0;
        bool matched = false;
        for (const auto &k : kKinds) {
            std::string opt = std::string("--") + k.word;
            if (args.Take(opt.c_str(), &v, &err)) {
                if (err == 0) {
                    kindFiles.emplace_back(&k, v);
                }
                matched = true;
                break;
            }
        }
        if (matched) {
            // handled above
        } else if (args.Take("-o", &v, &err) || args.Take("--output", &v, &err)) {
            out = v;
        } else if (args.Take("--key", &v, &err)) {
            if (err == 0 && !ParseKey(v, &key)) {
                return Usage("unknown layout key '%s'", v);
            }
        } else if (args.Take("--inner", &v, &err)) {
            inner = v;
        } else if (args.Take("--text", &v, &err)) {
            text = v;
        } else if (args.Take("--pub", &v, &err)) {
            pub = v;
        } else if (args.Take("--board", &v, &err)) {
            boards.push_back(v);
        } else if (args.Take("--head-text", &v, &err)) {
            headRaw = v;
        } else if (args.Take("--compat-raw", &v, &err)) {
            compatRaw = v;
        } else if (args.Take("--crc", &v, &err)) {
            uint32_t c = 0;
            if (err == 0 && !ParseU32(v, &c)) {
                return Usage("bad CRC value '%s'", v);
            }
            crcOverride = c;
        } else if (args.Flag("--no-crc")) {
            noCrc = true;
        } else if (args.Flag("--force")) {
            force = true;
        } else if (args.Take("--count", &v, &err)) {
            uint32_t c = 0;
            if (err == 0 && (!ParseU32(v, &c) || c == 0 || c > PKG_MAX_ENTRIES)) {
                return Usage("--count takes 1..14, not '%s' (see --raw-count)", v);
            }
            count = c;
        } else if (args.Take("--raw-count", &v, &err)) {
            uint32_t c = 0;
            if (err == 0 && !ParseU32(v, &c)) {
                return Usage("bad count '%s'", v);
            }
            rawCount = c;
        } else if (args.Take("--align", &v, &err)) {
            if (err == 0 && (!ParseU32(v, &align) || align == 0 || align > (1u << 20))) {
                return Usage("bad alignment '%s'", v);
            }
        } else if (args.Take("--truncate", &v, &err)) {
            uint64_t t = 0;
            if (err == 0 && !ParseU64(v, UINT64_MAX, &t)) {
                return Usage("bad size '%s'", v);
            }
            truncateTo = t;
        } else if (args.Take("--image", &v, &err)) {
            std::string a, b;
            uint32_t p = 0;
            if (err == 0 && (!splitEq(v, &a, &b) || !ParseU32(a, &p) || p >= PKG_MAX_ENTRIES)) {
                return Usage("--image takes POS=FILE with POS 0..13, not '%s'", v);
            }
            posFiles.emplace_back(p, b);
        } else if (args.Take("--name", &v, &err)) {
            std::string a, b;
            if (err == 0 && !splitEq(v, &a, &b)) {
                return Usage("--name takes KIND=NAME, not '%s'", v);
            }
            names.emplace_back(a, b);
        } else if (args.Take("--flash-offset", &v, &err)) {
            std::string a, b;
            if (err == 0 && !splitEq(v, &a, &b)) {
                return Usage("--flash-offset takes KIND=N, not '%s'", v);
            }
            flashOffsets.emplace_back(a, b);
        } else if (args.Take("--raw-entry", &v, &err)) {
            RawEntry raw;
            if (err == 0 && !ParseRawEntry(v, &raw)) {
                return Usage("--raw-entry takes POS:LEN:OFFSET[:FLASH[:NAME]], not '%s'", v);
            }
            rawEntries.push_back(raw);
        } else {
            std::string w = args.Next();
            return Usage(
                w.empty() || w[0] != '-' ? "unexpected argument '%s'" : "unknown option '%s'", w);
        }
        if (err != 0) {
            return err;
        }
    }

    const FLASH_LAYOUT_S *layout = UPDATE_FindFlashLayout(key);
    const PARTITION_INFO_S *parts = UPDATE_FindPartTable(key);
    // Position -> image, checked against the layout.
    std::vector<std::optional<PlannedImage>> plan(PKG_MAX_ENTRIES);
    auto place = [&](int64_t p, PlannedImage img) -> int {
        if (p < 0 || p >= static_cast<int64_t>(PKG_MAX_ENTRIES)) {
            fprintf(stderr, "fwpack: %s would sit at position %lld, outside the table\n",
                    img.what.c_str(), static_cast<long long>(p));
            return kExitUsage;
        }
        if (plan[p]) {
            fprintf(stderr, "fwpack: %s and %s both sit at position %lld for layout key %d\n",
                    plan[p]->what.c_str(), img.what.c_str(), static_cast<long long>(p), key);
            return kExitUsage;
        }
        plan[p] = std::move(img);
        return kExitOk;
    };
    auto baseName = [](const std::string &f) {
        size_t s = f.rfind('/');
        return s == std::string::npos ? f : f.substr(s + 1);
    };
    for (const auto &[kind, file] : kindFiles) {
        std::string why;
        auto p = KindPosition(*layout, *kind, &why);
        if (!p) {
            fprintf(stderr, "fwpack: --%s: layout key %d: %s\n", kind->word, key, why.c_str());
            return kExitUsage;
        }
        PlannedImage img{file, baseName(file), std::nullopt, std::string("--") + kind->word};
        if (kind->partPos >= 0 && parts != nullptr) {
            img.flash = parts[kind->partPos].Offset;
        }
        int rc = place(*p, std::move(img));
        if (rc != kExitOk) {
            return rc;
        }
    }
    for (const auto &[p, file] : posFiles) {
        int rc = place(
            p, PlannedImage{file, baseName(file), std::nullopt, "--image " + std::to_string(p)});
        if (rc != kExitOk) {
            return rc;
        }
    }
    // --name and --flash-offset address a kind word or a raw position.
    auto resolve = [&](const std::string &what, int32_t *pos) -> bool {
        uint32_t p = 0;
        if (ParseU32(what, &p) && p < PKG_MAX_ENTRIES) {
            *pos = static_cast<int32_t>(p);
            return true;
        }
        const KindDef *k = FindKind(what);
        std::string why;
        auto kp = k ? KindPosition(*layout, *k, &why) : std::nullopt;
        if (!kp || *kp < 0 || *kp >= static_cast<int32_t>(PKG_MAX_ENTRIES)) {
            return false;
        }
        *pos = *kp;
        return true;
    };
    for (const auto &[what, name] : names) {
        int32_t p = 0;
        if (!resolve(what, &p) || !plan[p]) {
            return Usage("--name: no image given for '%s'", what);
        }
        if (name.size() > sizeof(FILE_STRUCT_S::FileName)) {
            return Usage("--name: '%s' is longer than 128 characters", name);
        }
        plan[p]->name = name;
    }
    for (const auto &[what, value] : flashOffsets) {
        int32_t p = 0;
        uint32_t off = 0;
        if (!resolve(what, &p) || !plan[p]) {
            return Usage("--flash-offset: no image given for '%s'", what);
        }
        if (!ParseU32(value, &off)) {
            return Usage("--flash-offset: bad offset '%s'", value);
        }
        plan[p]->flash = off;
    }

    uint32_t used = 0;
    for (uint32_t p = 0; p < PKG_MAX_ENTRIES; ++p) {
        if (plan[p]) {
            used = p + 1;
        }
    }
    for (const auto &raw : rawEntries) {
        used = std::max(used, raw.pos + 1);
    }
    uint32_t tableCount = count.value_or(std::max<uint32_t>(used, 1));
    if (tableCount < used) {
        fprintf(stderr,
                "fwpack: --count %" PRIu32 " leaves out the image at position %" PRIu32 "\n",
                tableCount, used - 1);
        return kExitUsage;
    }

    char compat[PKG_COMPAT_LIST_LEN];
    if (compatRaw) {
        if (compatRaw->size() > PKG_COMPAT_LIST_LEN) {
            return Usage("--compat-raw: the list is longer than %s bytes", "1792");
        }
        memset(compat, 0, sizeof(compat));
        memcpy(compat, compatRaw->data(), compatRaw->size());
    } else {
        std::vector<const char *> ptrs;
        for (const auto &b : boards) {
            ptrs.push_back(b.c_str());
        }
        if (UPDATE_FormatCompatList(compat, ptrs.data(), ptrs.size()) != 0) {
            return Usage("%sthe board names hold a '$' or do not fit 1792 bytes", "");
        }
    }
    char head[PKG_HEAD_TEXT_LEN];
    if (headRaw) {
        if (headRaw->size() > PKG_HEAD_TEXT_LEN) {
            return Usage("--head-text: the text is longer than %s bytes", "256");
        }
    } else if (UPDATE_FormatHeadText(head, inner.c_str(), text.c_str(), pub.c_str(), 0, 1) != 0) {
        return Usage("%sthe head text fields are too long, hold a '$' or do not fit 256 bytes "
                     "(inner and public version 128 characters at most, text 32)",
                     "");
    }

    if (kindFiles.empty() && posFiles.empty() && rawEntries.empty()) {
        return Usage("%sno image given: a package carries at least one (--kernel, --program, "
                     "... or --image POS=FILE)",
                     "");
    }
    struct stat existing {};
    if (!force && lstat(out.c_str(), &existing) == 0) {
        fprintf(stderr, "fwpack: %s exists; give --force to replace it\n", out.c_str());
        return kExitUsage;
    }

    // Written under a temporary name and renamed at the end: a failed run leaves no half
    // package behind, and an input named like the output is read whole first.
    TempOutput tmp{out + ".fwpack-tmp"};
    UniqueFd fd(open(tmp.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        fprintf(stderr, "fwpack: cannot create %s: %s\n", out.c_str(), strerror(errno));
        return kExitIo;
    }
    std::vector<uint8_t> header(PKG_HEADER_SIZE, 0);
    if (WriteAll(fd.get(), header.data(), header.size()) != 0) {
        fprintf(stderr, "fwpack: cannot write %s: %s\n", out.c_str(), strerror(errno));
        return kExitIo;
    }
    std::vector<FILE_STRUCT_S> entries(tableCount);
    uint64_t offset = PKG_HEADER_SIZE;
    uint32_t crc = PKG_CRC_INIT;
    std::vector<uint8_t> buf(PKG_CHUNK_SIZE);
    const std::vector<uint8_t> zeros(align, 0);
    for (uint32_t p = 0; p < PKG_MAX_ENTRIES; ++p) {
        if (!plan[p]) {
            continue;
        }
        const PlannedImage &img = *plan[p];
        uint64_t pad = (align - offset % align) % align;
        if (pad > 0) {
            crc = FUNC_PkgCrc32(crc, zeros.data(), pad);
            if (WriteAll(fd.get(), zeros.data(), pad) != 0) {
                fprintf(stderr, "fwpack: cannot write %s: %s\n", out.c_str(), strerror(errno));
                return kExitIo;
            }
            offset += pad;
        }
        UniqueFd in(open(img.file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid()) {
            fprintf(stderr, "fwpack: %s: cannot open %s: %s\n", img.what.c_str(), img.file.c_str(),
                    strerror(errno));
            return kExitIo;
        }
        uint64_t length = 0;
        while (true) {
            ssize_t n = read(in.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fprintf(stderr, "fwpack: %s: cannot read %s: %s\n", img.what.c_str(),
                        img.file.c_str(), strerror(errno));
                return kExitIo;
            }
            if (n == 0) {
                break;
            }
            crc = FUNC_PkgCrc32(crc, buf.data(), static_cast<size_t>(n));
            if (WriteAll(fd.get(), buf.data(), static_cast<size_t>(n)) != 0) {
                fprintf(stderr, "fwpack: cannot write %s: %s\n", out.c_str(), strerror(errno));
                return kExitIo;
            }
            length += static_cast<uint64_t>(n);
        }
        if (offset > UINT32_MAX || length > UINT32_MAX - offset) {
            fprintf(stderr, "fwpack: %s: the package would pass 4 GiB\n", img.what.c_str());
            return kExitUsage;
        }
        FILE_STRUCT_S &e = entries[p];
        memcpy(e.FileName, img.name.data(), std::min(img.name.size(), sizeof(e.FileName)));
        e.FileLength = static_cast<uint32_t>(length);
        e.FileOffset = static_cast<uint32_t>(offset);
        e.FlashOffset = img.flash.value_or(0);
        offset += length;
    }
    for (const auto &raw : rawEntries) {
        entries[raw.pos] = raw.entry;
    }
    if (headRaw) {
        memset(head, 0, sizeof(head));
        memcpy(head, headRaw->data(), headRaw->size());
    } else {
        (void)UPDATE_FormatHeadText(head, inner.c_str(), text.c_str(), pub.c_str(),
                                    crcOverride.value_or(crc), noCrc ? 0 : 1);
    }
    (void)UPDATE_FormatHeader(header.data(), head, compat, entries.data(), tableCount);
    if (rawCount) {
        UPDATE_PutLe32(header.data() + PKG_COUNT_OFFSET, *rawCount);
    }
    if (pwrite(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        (truncateTo && ftruncate(fd.get(), static_cast<off_t>(*truncateTo)) != 0) ||
        fsync(fd.get()) != 0 ||
        (force ? rename(tmp.path.c_str(), out.c_str())
               : renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE)) !=
            0) {
        fprintf(stderr, "fwpack: cannot write %s: %s\n", out.c_str(), strerror(errno));
        return kExitIo;
    }
    tmp.keep = true;
    return kExitOk;
}

} // namespace fwpack

int main(int argc, char **argv)
{
    using namespace fwpack;
    if (argc < 2) {
        fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    std::string_view verb = argv[1];
    if (verb == "--help" || verb == "-h" || verb == "help") {
        fputs(kMainHelp, stdout);
        return kExitOk;
    }
    if (verb == "--version") {
        printf("fwpack %s\n", UPDATE_PROGRAM_VERSION);
        return kExitOk;
    }
    if (verb == "check" ||
        (verb == "verify" && std::find_if(argv + 2, argv + argc, [](const char *a) {
                                 return strcmp(a, "--device") == 0;
                             }) != argv + argc)) {
        return CmdCheck(argc - 2, argv + 2);
    }
    if (verb == "create") {
        return CmdCreate(argc - 2, argv + 2);
    }
    if (verb == "info") {
        return CmdInfo(argc - 2, argv + 2, false);
    }
    if (verb == "verify") {
        return CmdInfo(argc - 2, argv + 2, true);
    }
    if (verb == "extract") {
        return CmdExtract(argc - 2, argv + 2);
    }
    return Usage("unknown verb '%s'", std::string(verb));
}
