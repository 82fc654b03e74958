// fwpack create: the command line of the verb and the three steps that build the package.
#include "create.h"

#include "args.h"
#include "sign.h"
#include "update_config.h"

#include <cstdio>
#include <cstring>

namespace fwpack {

namespace {

// Turns the words after the verb into one CreateOptions, then plans the package, writes it and, if
// a key is set, signs it. The options come from the flags or, with --manifest, from the manifest,
// over which the command line may still set the output, force and signing values. Option ids tie
// the parts together: they index the option table, and the image kinds continue after the fixed
// options in the order of Kinds(). Each step reports an exit status, and the first one that is not
// kExitOk ends the run before the next step starts.
const char kCreateHelp[] =
    "Usage: fwpack create [OPTIONS] [-o OUT]\n"
    "       fwpack create --manifest FILE [-o OUT] [--force] [--sign KEY ...]\n"
    "Builds a package (default output \"Program.bin\") whose images sit at the positions the\n"
    "board layout gives; at least one image is needed. Images are laid out in position order from "
    "offset 4096; the payload\n"
    "CRC (CRC-32/MPEG-2 of offset 4096 to the end) is written as decimal in head-text field 3.\n"
    "\n"
    "  -o, --output FILE     output file (default Program.bin)\n"
    "  --manifest FILE       take the package's description from a TOML manifest (fwpack(1));\n"
    "                        its file names are relative to the manifest's directory\n"
    "  --sign KEY            sign the package with this minisign secret key once written\n"
    "                        (PACKAGE.minisig; also the manifest's [sign] secret_key)\n"
    "  --trusted TEXT        the signature's trusted comment\n"
    "  --password-file FILE  the key's password, first line of FILE\n"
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
    "  --force               replace an existing output file (refused otherwise), and write\n"
    "                        images that do not fit their partitions on the layout (each\n"
    "                        named in a warning)\n"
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
    "activex 5, updater 8, custom 10. A kind whose partition the layout lacks is refused,\n"
    "and updater and custom where the layout has no activex partition to count them from.\n"
    "Every image the install writes must fit its partition in the layout's partition table\n"
    "(NAND: its size; NOR: its chip range from the FlashOffset), as the device proves it:\n"
    "one that does not is refused (exit status 1) unless --force.\n";

// POS:LEN:OFFSET[:FLASH[:NAME]]
bool ParseRawEntry(const std::string &v, RawEntry *raw)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // At most four colons split the text, so a name may hold colons itself: "5:16:4096:0:a:b"
    // gives 5, 16, 4096, 0 and "a:b".
    for (int i = 0; i < 4; ++i) {
        size_t c = v.find(':', start);
        if (c == std::string::npos) {
            break;
        }
        parts.push_back(v.substr(start, c - start));
        start = c + 1;
    }
    // The tail is kept even when empty, so "5:16:" has three parts and is refused later, when
    // ParseU32 rejects the empty OFFSET.
    parts.push_back(v.substr(start));
    if (parts.size() < 3) {
        return false;
    }
    *raw = RawEntry{};
    // The numbers are parsed straight into the entry, so after a false return *raw may be half
    // filled and must not be used. The bound on POS keeps it a valid index, 0 to PKG_MAX_ENTRIES -
    // 1.
    if (!ParseU32(parts[0], &raw->pos) || raw->pos >= PKG_MAX_ENTRIES ||
        !ParseU32(parts[1], &raw->entry.FileLength) ||
        !ParseU32(parts[2], &raw->entry.FileOffset)) {
        return false;
    }
    // FLASH may be left out only together with its colon: "5:16:4096::name" fails on the empty
    // fourth part, so a name needs a number before it.
    if (parts.size() > 3 && !ParseU32(parts[3], &raw->entry.FlashOffset)) {
        return false;
    }
    if (parts.size() > 4) {
        // A name may fill the whole field, and then no NUL ends it; code that reads FileName has
        // to stop at the field's size.
        if (parts[4].size() > sizeof(raw->entry.FileName)) {
            return false;
        }
        memcpy(raw->entry.FileName, parts[4].data(), parts[4].size());
    }
    return true;
}

// Cuts at the first '=', so the right side may contain more of them: "4=a=b.bin" gives "4" and
// "a=b.bin". An empty left side is refused, an empty right side is accepted, and on false neither
// output is touched.
bool SplitEq(const std::string &v, std::string *a, std::string *b)
{
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    *a = v.substr(0, eq);
    *b = v.substr(eq + 1);
    return true;
}

// The values double as indexes into the table of CreateOptionTable: kHeadText is 6 and row 6 is
// "head-text". A new option goes at the same place in both, before kFirstKind, or ParseCreateArgs
// names the wrong option in its manifest message.
enum CreateOption {
    kOutput,
    kKey,
    kInner,
    kText,
    kPub,
    kBoard,
    kHeadText,
    kCompatRaw,
    kCrc,
    kNoCrc,
    kForce,
    kCount,
    kRawCount,
    kAlign,
    kTruncate,
    kImage,
    kName,
    kFlashOffset,
    kRawEntry,
    kManifest,
    kSign,
    kTrusted,
    kPasswordFile,
    kFirstKind, // the image kinds follow, in the order of Kinds()
};

std::vector<OptionDef> CreateOptionTable()
{
    std::vector<OptionDef> defs = {
        {"output", 'o', true, kOutput},
        {"key", 0, true, kKey},
        {"inner", 0, true, kInner},
        {"text", 0, true, kText},
        {"pub", 0, true, kPub},
        {"board", 0, true, kBoard},
        {"head-text", 0, true, kHeadText},
        {"compat-raw", 0, true, kCompatRaw},
        {"crc", 0, true, kCrc},
        {"no-crc", 0, false, kNoCrc},
        {"force", 0, false, kForce},
        {"count", 0, true, kCount},
        {"raw-count", 0, true, kRawCount},
        {"align", 0, true, kAlign},
        {"truncate", 0, true, kTruncate},
        {"image", 0, true, kImage},
        {"name", 0, true, kName},
        {"flash-offset", 0, true, kFlashOffset},
        {"raw-entry", 0, true, kRawEntry},
        {"manifest", 0, true, kManifest},
        {"sign", 0, true, kSign},
        {"trusted", 0, true, kTrusted},
        {"password-file", 0, true, kPasswordFile},
    };
    // With 23 fixed options the first kind gets id 23, the next 24 and so on; TakeImage subtracts
    // kFirstKind to get back to the index in Kinds().
    int id = kFirstKind;
    for (const KindDef &k : Kinds()) {
        defs.push_back({k.word, 0, true, id++});
    }
    return defs;
}

// The options that take a number; kExitOk or the usage status.
int TakeNumber(int option, const std::string &v, CreateOptions *opt)
{
    uint32_t c = 0;
    uint64_t t = 0;
    switch (option) {
    case kKey:
        return ParseKey(v, &opt->key) ? kExitOk : Usage("unknown layout key '%s'", v);
    case kCrc:
        if (!ParseU32(v, &c)) {
            return Usage("bad CRC value '%s'", v);
        }
        opt->crcOverride = c;
        return kExitOk;
    case kCount:
        if (!ParseU32(v, &c) || c == 0 || c > PKG_MAX_ENTRIES) {
            return Usage("--count takes 1..14, not '%s' (see --raw-count)", v);
        }
        opt->count = c;
        return kExitOk;
    case kRawCount:
        if (!ParseU32(v, &c)) {
            return Usage("bad count '%s'", v);
        }
        opt->rawCount = c;
        return kExitOk;
    case kAlign:
        // The value lands in opt->align before its range is checked, so a refused one stays there;
        // the usage status keeps the caller from going on with it. The upper limit, 1048576, is
        // itself allowed.
        if (!ParseU32(v, &opt->align) || opt->align == 0 || opt->align > (1U << 20)) {
            return Usage("bad alignment '%s'", v);
        }
        return kExitOk;
    // Sizes are read as 64 bits, unlike the other numbers here. The caller must send only the ids
    // it lists for this function, since anything else would be taken as a size.
    default: // kTruncate
        if (!ParseU64(v, UINT64_MAX, &t)) {
            return Usage("bad size '%s'", v);
        }
        opt->truncateTo = t;
        return kExitOk;
    }
}

// The options that place or describe an image; kExitOk or the usage status.
int TakeImage(int option, const std::string &v, CreateOptions *opt)
{
    std::string a;
    std::string b;
    uint32_t p = 0;
    RawEntry raw{};
    switch (option) {
    case kImage:
        // POS follows the number rules of ParseU32, so "0x0d=f" means position 13 and "010=f"
        // means position 8.
        if (!SplitEq(v, &a, &b) || !ParseU32(a, &p) || p >= PKG_MAX_ENTRIES) {
            return Usage("--image takes POS=FILE with POS 0..13, not '%s'", v);
        }
        opt->posFiles.emplace_back(p, b);
        return kExitOk;
    case kName:
        if (!SplitEq(v, &a, &b)) {
            return Usage("--name takes KIND=NAME, not '%s'", v);
        }
        // KIND is stored as plain text and not looked up here, so a misspelled kind passes this
        // step.
        opt->names.emplace_back(a, b);
        return kExitOk;
    case kFlashOffset:
        if (!SplitEq(v, &a, &b)) {
            return Usage("--flash-offset takes KIND=N, not '%s'", v);
        }
        opt->flashOffsets.emplace_back(a, b);
        return kExitOk;
    case kRawEntry:
        if (!ParseRawEntry(v, &raw)) {
            return Usage("--raw-entry takes POS:LEN:OFFSET[:FLASH[:NAME]], not '%s'", v);
        }
        opt->rawEntries.push_back(raw);
        return kExitOk;
    default: // a kind
        // Id 25, for example, gives Kinds()[2]. The list keeps a pointer to that element, not a
        // copy, and a repeated kind adds a second pair instead of replacing the first.
        opt->kindFiles.emplace_back(&Kinds()[static_cast<size_t>(option - kFirstKind)], v);
        return kExitOk;
    }
}

} // namespace

int ParseCreateArgs(int argc, char **argv, CreateOptions *opt)
{
    opt->key = UPDATE_BOARD_KEY;
    opt->out = PKG_FILE_NAME;
    // ArgReader keeps only a span over this table, so the table has to outlive the reader.
    const std::vector<OptionDef> defs = CreateOptionTable();
    ArgReader args(argc, argv, defs);
    ArgItem arg;
    int status = kExitOk;
    std::optional<std::string> manifest;
    // Held apart from opt->out so that an explicit -o can be told from the default, and can win
    // over an output set by the manifest wherever it stands on the line.
    std::optional<std::string> output;
    std::string describing; // the first option that describes the package itself
    // The status is tested before Next is called because Next resets it to kExitOk; in the other
    // order a fault from TakeNumber or TakeImage would be lost.
    while (status == kExitOk && args.Next(&arg, &status)) {
        const std::string &v = arg.value;
        // Only the first such option is remembered, and it is judged after the loop, so "--pub 1
        // --manifest F" and "--manifest F --pub 1" are refused alike.
        if (describing.empty() && arg.option != kOperand && arg.option != kOutput &&
            arg.option != kForce && arg.option != kManifest && arg.option != kSign &&
            arg.option != kTrusted && arg.option != kPasswordFile) {
            describing = arg.option >= kFirstKind
                             ? std::string("--") + Kinds()[arg.option - kFirstKind].word
                             : std::string("--") + defs[static_cast<size_t>(arg.option)].name;
        }
        switch (arg.option) {
        case kManifest:
            manifest = v;
            break;
        case kSign:
            opt->signKey = v;
            break;
        case kTrusted:
            opt->trustedComment = v;
            break;
        case kPasswordFile:
            opt->passwordFile = v;
            break;
        // The verb takes no operands. A word with a leading '-' can still arrive as one, after
        // "--" or as a lone "-", and gets the other message.
        case kOperand:
            return Usage(
                v.empty() || v[0] != '-' ? "unexpected argument '%s'" : "unknown option '%s'", v);
        case kOutput:
            output = v;
            break;
        case kInner:
            opt->inner = v;
            break;
        case kText:
            opt->text = v;
            break;
        case kPub:
            opt->pub = v;
            break;
        case kBoard:
            opt->boards.push_back(v);
            break;
        case kHeadText:
            opt->headRaw = v;
            break;
        case kCompatRaw:
            opt->compatRaw = v;
            break;
        case kNoCrc:
            opt->noCrc = true;
            break;
        case kForce:
            opt->force = true;
            break;
        case kKey:
        case kCrc:
        case kCount:
        case kRawCount:
        case kAlign:
        case kTruncate:
            status = TakeNumber(arg.option, v, opt);
            break;
        // Every fixed option without a case above ends up here, and TakeImage treats an id it does
        // not know as a kind. A new option therefore needs its own case, or its id minus
        // kFirstKind would index outside Kinds().
        default:
            status = TakeImage(arg.option, v, opt);
        }
    }
    if (status != kExitOk || !manifest) {
        opt->out = output.value_or(opt->out);
        return status;
    }
    // A package comes from the manifest or from flags, never half from each.
    if (!describing.empty()) {
        return Usage("%s describes the package: with --manifest the manifest does", describing);
    }
    // The manifest is loaded into a fresh object seeded with the same defaults as the flag path,
    // and *opt is replaced only once loading has succeeded.
    CreateOptions fromFile;
    fromFile.key = UPDATE_BOARD_KEY;
    fromFile.out = PKG_FILE_NAME;
    status = LoadManifest(*manifest, &fromFile);
    if (status != kExitOk) {
        return status;
    }
    fromFile.out = output.value_or(fromFile.out);
    // Force comes from the command line alone: this overwrites whatever loading left in the field.
    fromFile.force = opt->force;
    // The three signing values are merged one by one, so a key from the command line can be
    // combined with a password file from the manifest.
    fromFile.signKey = opt->signKey ? opt->signKey : fromFile.signKey;
    fromFile.trustedComment = opt->trustedComment ? opt->trustedComment : fromFile.trustedComment;
    fromFile.passwordFile = opt->passwordFile ? opt->passwordFile : fromFile.passwordFile;
    *opt = std::move(fromFile);
    return kExitOk;
}

int BuildPackage(const CreateOptions &opt)
{
    // Checked before anything is planned or written, and on the merged options, so it also covers
    // values that came from a manifest. The empty argument feeds the one %s that Usage fills.
    if (!opt.signKey && (opt.trustedComment || opt.passwordFile)) {
        return Usage("%s--trusted and --password-file need a key to sign with (--sign)", "");
    }
    CreatePlan plan;
    int rc = PlanPackage(opt, &plan);
    if (rc == kExitOk) {
        rc = WritePackage(opt, plan);
    }
    if (rc != kExitOk || !opt.signKey) {
        return rc;
    }
    // The signing step is driven like a command line without a program name: key "k" and output
    // "p.bin" give "-s k p.bin", with the optional pairs before the package.
    std::vector<std::string> words = {"-s", *opt.signKey};
    if (opt.trustedComment) {
        words.insert(words.end(), {"-t", *opt.trustedComment});
    }
    if (opt.passwordFile) {
        words.insert(words.end(), {"--password-file", *opt.passwordFile});
    }
    words.push_back(opt.out);
    // These pointers refer to the strings' own buffers, so words must be complete by now and stay
    // alive through the call; a later push_back could move the strings.
    std::vector<char *> argv;
    argv.reserve(words.size());
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    return FwpackSign(static_cast<int>(argv.size()), argv.data());
}

int CmdCreate(int argc, char **argv)
{
    // Help is looked for before any parsing, so it wins over faults elsewhere on the line.
    if (WantsHelp(argc, argv)) {
        (void)fputs(kCreateHelp, stdout);
        return kExitOk;
    }
    CreateOptions opt;
    int rc = ParseCreateArgs(argc, argv, &opt);
    if (rc != kExitOk) {
        return rc;
    }
    return BuildPackage(opt);
}

} // namespace fwpack
