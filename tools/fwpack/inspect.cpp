// fwpack info and verify: a package's fields, table, digests and problems, as a report for
// people or as one JSON object, and the verdict with its exit status.
#include "args.h"
#include "fwpack.h"
#include "reader.h"
#include "sign.h"
#include "update_config.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace fwpack {

namespace {

// Loads one package and either reports on it or judges it. CmdInfo serves both verbs: it parses
// the options of the chosen one, calls LoadPackage and works from the resulting Package, whose
// problems list carries the findings. For info the Package goes to PrintJson or PrintText, and the
// problems do not change the exit status. For verify a failed signature can add to the list, which
// then decides both the verdict and the status. A file that is no package ends either verb before
// they part ways.
const char kInfoHelp[] =
    "Usage: fwpack info [--json] [--key N] PACKAGE\n"
    "Shows the head-text fields, the compatible boards, the sub-image table (kinds named for\n"
    "layout key N, default the build's key) with the SHA-256 of each image, the stored and\n"
    "computed CRC and any problem 'verify' would report. Exit status 0 when the file could\n"
    "be read as a package, whatever problems it has; 1 for a file that is no package.\n";

const char kVerifyHelp[] =
    "Usage: fwpack verify [--quiet] [--pubkey FILE] PACKAGE\n"
    "Exit status 1 when the payload CRC does not match the stored one or the table is\n"
    "inconsistent: no count, a count of 0 or above 14, an entry below offset 4096 or beyond\n"
    "the end of the file, overlapping images; or what every device refuses: a public version\n"
    "that is not a version, a board list naming no board. Problems are listed on standard\n"
    "error. 'verify --device ...' runs 'check' instead.\n"
    "With --pubkey (a minisign public key file) PACKAGE.minisig must verify with that key too.\n";

// Writes the object piece by piece to standard output, so the separators are placed by hand: each
// member before the last ends in a comma, and ok has to stay last. JsonString supplies the quotes,
// which is why the formats have a bare %s for strings. layout only decides the kind names.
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
    // A plain comparison of the two numbers that does not look at iHasCrc; has_crc above tells
    // whether the package had the field.
    printf("  \"crc_ok\": %s,\n", pkg.computedCrc == pkg.head.ulCrc ? "true" : "false");
    printf("  \"boards\": [");
    for (size_t i = 0; i < pkg.boards.size(); ++i) {
        printf("%s%s", i ? ", " : "", JsonString(pkg.boards[i]).c_str());
    }
    printf("],\n");
    printf("  \"key\": %d,\n", key);
    // null keeps a missing count apart from a stored count of 0.
    if (pkg.hasCount) {
        printf("  \"count\": %" PRIu32 ",\n", pkg.count);
    } else {
        printf("  \"count\": null,\n");
    }
    printf("  \"entries\": [");
    // digests runs parallel to entries and is read with the same index, so the loader has to keep
    // one digest string for each entry, empty where there is none.
    for (size_t i = 0; i < pkg.entries.size(); ++i) {
        const FILE_STRUCT_S &e = pkg.entries[i];
        std::string kind = KindAt(layout, static_cast<uint32_t>(i));
        // The comma goes in front of each entry but the first. An empty kind or digest becomes a
        // bare null instead of an empty string.
        printf("%s\n    {\"position\": %zu, \"name\": %s, \"length\": %" PRIu32
               ", \"offset\": %" PRIu32 ", \"flash_offset\": %" PRIu32 ", \"reserved\": %" PRIu32
               ", \"kind\": %s, \"sha256\": %s}",
               i ? "," : "", i, JsonString(EntryName(e)).c_str(), e.FileLength, e.FileOffset,
               e.FlashOffset, e.Reserved, kind.empty() ? "null" : JsonString(kind).c_str(),
               pkg.digests[i].empty() ? "null" : JsonString(pkg.digests[i]).c_str());
    }
    // Without entries the array closes as [] on the same line; otherwise the bracket gets a line
    // of its own.
    printf("%s],\n", pkg.entries.empty() ? "" : "\n  ");
    printf("  \"problems\": [");
    for (size_t i = 0; i < pkg.problems.size(); ++i) {
        printf("%s%s", i ? ", " : "", JsonString(pkg.problems[i]).c_str());
    }
    printf("],\n");
    printf("  \"ok\": %s\n}\n", pkg.problems.empty() ? "true" : "false");
}

// Omits the crcSum text and the Reserved values that PrintJson gives. Text taken from the package
// passes through Printable, so control bytes in it are shown escaped instead of acting on the
// terminal.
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
    // The quotes make spaces at either end of a board name visible.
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
        // Hides blank rows, while an entry of length 0 that has a name or an offset is still
        // shown. Skipping does not renumber the rest, since i is the table position.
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
    // The verdict rests on the problems list alone, the same test that gives ok in the JSON and
    // the result of verify.
    printf("%s\n", pkg.problems.empty() ? "package OK" : "package BAD");
}

} // namespace

int CmdInfo(int argc, char **argv, bool verify)
{
    if (WantsHelp(argc, argv)) {
        (void)fputs(verify ? kVerifyHelp : kInfoHelp, stdout);
        return kExitOk;
    }
    // One set of ids serves both tables, so a single switch handles either verb. The table handed
    // to ArgReader decides what a verb takes: --json belongs to info, --quiet and --pubkey to
    // verify.
    enum { kJson, kKey, kQuiet, kPubkey };
    constexpr OptionDef kInfoOptions[] = {{"json", 0, false, kJson}, {"key", 0, true, kKey}};
    constexpr OptionDef kVerifyOptions[] = {
        {"quiet", 'q', false, kQuiet}, {"pubkey", 0, true, kPubkey}, {"key", 0, true, kKey}};
    // The two tables differ in length and therefore in array type; converting both to a span gives
    // the conditional operator one common type.
    ArgReader args(argc, argv,
                   verify ? std::span<const OptionDef>(kVerifyOptions)
                          : std::span<const OptionDef>(kInfoOptions));
    bool json = false;
    bool quiet = false;
    int key = UPDATE_BOARD_KEY;
    std::string path;
    std::string pubkeyPath;
    ArgItem arg;
    int status = kExitOk;
    while (args.Next(&arg, &status)) {
        switch (arg.option) {
        case kJson:
            json = true;
            break;
        case kQuiet:
            quiet = true;
            break;
        case kPubkey:
            pubkeyPath = arg.value;
            break;
        case kKey:
            if (!ParseKey(arg.value, &key)) {
                return Usage("unknown layout key '%s'", arg.value);
            }
            break;
        default:
            if (int rc = TakePackage(arg.value, &path); rc != kExitOk) {
                return rc;
            }
        }
    }
    if (status != kExitOk) {
        return status;
    }
    if (path.empty()) {
        return Usage("%sno package given", "");
    }
    Package pkg;
    int rc = LoadPackage(path, &pkg);
    if (rc != kExitOk) {
        return rc;
    }
    // Tested before the verbs part ways, so info returns 1 here as well, although it returns 0 for
    // a package with problems.
    if (!pkg.notPackage.empty()) {
        (void)fprintf(stderr, "fwpack: %s is not a package: %s\n", Printable(path).c_str(),
                      pkg.notPackage.c_str());
        return kExitBad;
    }
    const FLASH_LAYOUT_S *layout = UPDATE_FindFlashLayout(key);
    if (!verify) {
        if (json) {
            PrintJson(pkg, layout, key);
        } else {
            PrintText(pkg, layout, key);
            // Called for the text report only, so that the JSON output stays a single object.
            FwpackPrintSignature(path);
        }
        return kExitOk;
    }
    if (!pubkeyPath.empty()) {
        std::string message;
        int sigRc = FwpackCheckSignature(path, pubkeyPath, &message);
        // A file error during the signature check ends the run with status 3 at once, before the
        // package's own problems are listed.
        if (sigRc == kExitIo) {
            (void)fprintf(stderr, "fwpack: %s\n", message.c_str());
            return kExitIo;
        }
        if (sigRc != kExitOk) {
            // Added ahead of the listing below, so a failed signature is printed with the other
            // problems and makes the verdict BAD with status 1, even when the CRC matches.
            pkg.problems.push_back(message);
        } else if (!quiet) {
            printf("%s: %s\n", path.c_str(), message.c_str());
        }
    }
    // Problems go to standard error even with --quiet, which silences only the signature message
    // and the verdict line.
    for (const auto &p : pkg.problems) {
        (void)fprintf(stderr, "%s: %s\n", path.c_str(), p.c_str());
    }
    if (!quiet) {
        printf("%s: %s\n", path.c_str(), pkg.problems.empty() ? "OK" : "BAD");
    }
    return pkg.problems.empty() ? kExitOk : kExitBad;
}

} // namespace fwpack
