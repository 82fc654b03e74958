// fwpack info and verify: a package's fields, table, digests and problems, as a report for
// people or as one JSON object, and the verdict with its exit status.
#include "args.h"
#include "fwpack.h"
#include "json_out.h"
#include "reader.h"
#include "sign.h"
#include "update_config.h"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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
    "Usage: fwpack verify [--quiet] [--json] [--pubkey FILE]... PACKAGE\n"
    "Exit status 1 when the payload CRC does not match the stored one or the table is\n"
    "inconsistent: no count, a count of 0 or above 14, an entry below offset 4096 or beyond\n"
    "the end of the file, overlapping images; or what every device refuses: a public version\n"
    "that is not a version, a board list naming no board. Problems are listed on standard\n"
    "error. 'verify --device ...' runs 'check' instead.\n"
    "With --pubkey (a minisign public key file; repeat for several) PACKAGE.minisig must verify\n"
    "with one of those keys too; a refusal names the key id the signature carries and the\n"
    "trusted ones. --json prints one JSON document (docs/fwpack-json.schema.json) instead.\n";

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

// verify's document: info's fields, and the signature check when keys were given.
void PrintVerifyJson(const std::string &path, const Package &pkg, const FLASH_LAYOUT_S *layout,
                     int key, const std::optional<SignatureVerdict> &sig)
{
    Json doc = JsonHeader("verify", path);
    doc.update(PackageJson(pkg, layout, key));
    doc["signature"] = SignatureJson(FwpackReadSignature(path));
    if (sig) {
        Json ids = Json::array();
        for (const auto &id : sig->trustedIds) {
            ids.push_back(id);
        }
        doc["signature_check"] = {
            {"ok", sig->status == kExitOk},
            {"reason", sig->reason},
            {"key_id", sig->keyId.empty() ? Json(nullptr) : Json(sig->keyId)},
            {"trusted_comment", sig->status == kExitOk ? Json(JsonText(sig->trusted)) : Json()},
            {"trusted_key_ids", ids}};
    } else {
        doc["signature_check"] = nullptr;
    }
    PrintJson(doc);
}

} // namespace

int CmdInfo(int argc, char **argv, bool verify)
{
    if (WantsHelp(argc, argv)) {
        (void)fputs(verify ? kVerifyHelp : kInfoHelp, stdout);
        return kExitOk;
    }
    enum { kJson, kKey, kQuiet, kPubkey };
    constexpr OptionDef kInfoOptions[] = {{"json", 0, false, kJson}, {"key", 0, true, kKey}};
    constexpr OptionDef kVerifyOptions[] = {{"quiet", 'q', false, kQuiet},
                                            {"pubkey", 0, true, kPubkey},
                                            {"key", 0, true, kKey},
                                            {"json", 0, false, kJson}};
    ArgReader args(argc, argv,
                   verify ? std::span<const OptionDef>(kVerifyOptions)
                          : std::span<const OptionDef>(kInfoOptions));
    bool json = false;
    bool quiet = false;
    int key = UPDATE_BOARD_KEY;
    std::string path;
    std::vector<std::string> pubkeyPaths;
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
            pubkeyPaths.push_back(arg.value);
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
    if (!pkg.notPackage.empty()) {
        (void)fprintf(stderr, "fwpack: %s is not a package: %s\n", Printable(path).c_str(),
                      pkg.notPackage.c_str());
        return kExitBad;
    }
    const FLASH_LAYOUT_S *layout = UPDATE_FindFlashLayout(key);
    if (!verify) {
        if (json) {
            Json doc = JsonHeader("info", path);
            doc.update(PackageJson(pkg, layout, key));
            doc["signature"] = SignatureJson(FwpackReadSignature(path));
            PrintJson(doc);
        } else {
            PrintText(pkg, layout, key);
            FwpackPrintSignature(path);
        }
        return kExitOk;
    }
    std::optional<SignatureVerdict> sig;
    if (!pubkeyPaths.empty()) {
        sig = FwpackCheckSignature(path, pubkeyPaths);
        if (sig->status == kExitIo) {
            (void)fprintf(stderr, "fwpack: %s\n", sig->message.c_str());
            return kExitIo;
        }
        if (sig->status != kExitOk) {
            pkg.problems.push_back(sig->message);
        } else if (!quiet && !json) {
            printf("%s: %s\n", path.c_str(), sig->message.c_str());
        }
    }
    if (json) {
        PrintVerifyJson(path, pkg, layout, key, sig);
        return pkg.problems.empty() ? kExitOk : kExitBad;
    }
    for (const auto &p : pkg.problems) {
        (void)fprintf(stderr, "%s: %s\n", path.c_str(), p.c_str());
    }
    if (!quiet) {
        printf("%s: %s\n", path.c_str(), pkg.problems.empty() ? "OK" : "BAD");
    }
    return pkg.problems.empty() ? kExitOk : kExitBad;
}

} // namespace fwpack
