// fwpack check: the verdict a device of a given identity reaches on a package, reached by the
// device tool's own functions (head reading, table reading, the upgrade decision, the
// boot-environment decision, the payload CRC and the install plan's proof) in the order a
// check-only update runs them, on one run record of the package as the device's run has it.
#include "args.h"
#include "fwpack.h"
#include "json_out.h"

#include "app/update.h"
#include "bootenv/bootenv.h"
#include "install/plan.h"
#include "package/package.h"
#include "package/trust.h"
#include "runtime/fs.h"
#include "runtime/outcome.h"
#include "transfer/transfer.h"
#include "update_config.h"
#include "version/compat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fwpack {

namespace {

constexpr size_t kBoardCompareLen = 19; // characters of a board name the device compares

const char kCheckHelp[] =
    "Usage: fwpack check --board NAME --pub VERSION [--inner VERSION] [--uboot-rev REV]\n"
    "                    [--kind KIND]... [--force] [--key N] [--json] PACKAGE\n"
    "Runs the device tool's own checks on PACKAGE for a device with the given board type,\n"
    "installed public and inner version and boot-loader revision, in the order a check-only\n"
    "update (\"update -local DIR ... -check\") runs them, and prints what the device would say,\n"
    "its verdict, the exit status of update and the line of its result file. Warnings name\n"
    "what devices stumble on: a public version that is not a version, empty or cut board\n"
    "names, a selected kind (--kind, a create option word) without an image. The install\n"
    "plan is proven against the board's own partition table (--key): every range inside the\n"
    "checked payload, every image inside its partition (NAND: its size, no bad blocks\n"
    "assumed; NOR: its chip range).\n"
    "Exit status 0 when the device would install the package, 1 when it would refuse it.\n"
    "'fwpack verify --device ...' is the same verb. --json prints one JSON document\n"
    "(docs/fwpack-json.schema.json) with the verdict and the result file's reason token.\n";

struct Identity {
    std::string board;
    std::string pub;
    std::string inner = "Unknown";
    std::string ubootRev = "Unknown";
};

// Runs fn with standard output caught: the device functions speak on the console.
template <typename Fn> std::string Caught(Fn fn)
{
    (void)fflush(stdout);
    UniqueFile sink(tmpfile());
    int saved = dup(STDOUT_FILENO);
    if (!sink || saved < 0 || dup2(fileno(sink.get()), STDOUT_FILENO) < 0) {
        if (saved >= 0) {
            (void)close(saved);
        }
        fn();
        return "";
    }
    fn();
    (void)fflush(stdout);
    (void)dup2(saved, STDOUT_FILENO);
    (void)close(saved);
    std::string text;
    rewind(sink.get());
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), sink.get())) > 0) {
        text.append(buf, n);
    }
    return text;
}

std::vector<std::string> BoardWarnings(const char *list)
{
    std::vector<std::string> out;
    std::string_view rest(list, strnlen(list, PKG_COMPAT_LIST_LEN));
    size_t index = 0;
    while (true) {
        size_t sep = rest.find(PKG_FIELD_SEPARATOR);
        std::string_view name = rest.substr(0, sep);
        if (name.empty()) {
            out.push_back("board name " + std::to_string(index) +
                          " is empty: it matches no device");
        } else if (name.size() > kBoardCompareLen) {
            out.push_back("board name '" + Printable(name) +
                          "' is longer than 19 characters: " + "devices compare only '" +
                          Printable(name.substr(0, kBoardCompareLen)) + "'");
        }
        if (sep == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(sep + 1);
        ++index;
    }
    return out;
}

void PrintDeviceSays(const std::string &text)
{
    if (text.empty()) {
        return;
    }
    printf("device says:\n");
    size_t start = 0;
    while (start < text.size()) {
        size_t eol = text.find('\n', start);
        size_t end = eol == std::string::npos ? text.size() : eol;
        printf("  | %s\n", Printable(std::string_view(text).substr(start, end - start)).c_str());
        start = end + 1;
    }
}

struct CheckRequest {
    Identity id;
    bool force = false;
    int key = UPDATE_BOARD_KEY;
    std::vector<const KindDef *> kinds;
    std::string path;
    bool json = false;
};

// kExitOk when the request is complete, otherwise the exit status of the usage message.
int ParseCheckArgs(int argc, char **argv, CheckRequest *req)
{
    enum { kDevice, kForce, kBoard, kPub, kInner, kUbootRev, kKind, kKey, kJson };
    constexpr OptionDef kOptions[] = {
        {"device", 0, false, kDevice}, {"force", 'f', false, kForce},
        {"board", 0, true, kBoard},    {"pub", 0, true, kPub},
        {"inner", 0, true, kInner},    {"uboot-rev", 0, true, kUbootRev},
        {"kind", 0, true, kKind},      {"key", 0, true, kKey},
        {"json", 0, false, kJson},
    };
    bool haveBoard = false;
    bool havePub = false;
    ArgReader args(argc, argv, kOptions);
    ArgItem arg;
    int status = kExitOk;
    while (args.Next(&arg, &status)) {
        const std::string &v = arg.value;
        const KindDef *k = nullptr;
        switch (arg.option) {
        case kDevice: // "verify --device" names this verb
            break;
        case kJson:
            req->json = true;
            break;
        case kForce:
            req->force = true;
            break;
        case kBoard:
            req->id.board = v;
            haveBoard = true;
            break;
        case kPub:
            req->id.pub = v;
            havePub = true;
            break;
        case kInner:
            req->id.inner = v;
            break;
        case kUbootRev:
            req->id.ubootRev = v;
            break;
        case kKind:
            if ((k = FindKind(v)) == nullptr) {
                return Usage("unknown kind '%s'", v);
            }
            req->kinds.push_back(k);
            break;
        case kKey:
            if (!ParseKey(v, &req->key)) {
                return Usage("unknown layout key '%s'", v);
            }
            break;
        default:
            if (int rc = TakePackage(v, &req->path); rc != kExitOk) {
                return rc;
            }
        }
    }
    if (status != kExitOk) {
        return status;
    }
    if (req->path.empty() || !haveBoard || !havePub) {
        return Usage("%scheck needs --board, --pub and a package", "");
    }
    return kExitOk;
}

struct Verdict {
    int result = 0;
    std::string said; // what the device functions printed
    std::vector<std::string> warnings;
    std::string envNote;
    UPDATE_OUTCOME_S outcome; // the cause the device's steps noted
};

void KindWarnings(const CheckRequest &req, const FILE_STRUCT_S *table, uint32_t count,
                  std::vector<std::string> *warnings)
{
    const FLASH_LAYOUT_S *layout = UPDATE_FindFlashLayout(req.key);
    for (const KindDef *k : req.kinds) {
        std::string why;
        auto pos = KindPosition(*layout, *k, &why);
        if (!pos) {
            warnings->push_back(std::string("kind '") + k->word + "' is selected but " + why);
        } else if (*pos < 0 || static_cast<uint32_t>(*pos) >= count ||
                   table[*pos].FileLength == 0) {
            warnings->push_back(std::string("kind '") + k->word +
                                "' is selected but the package carries no image for it");
        }
    }
}

std::string EnvNote(const CheckRequest &req)
{
    for (const KindDef *k : req.kinds) {
        if (strcmp(k->word, "uboot") != 0) {
            continue;
        }
        switch (UPDATE_DecideEnvUpdate(VersionInfo.szLocalInnerVersion,
                                       VersionInfo.szImagePubVersion, req.id.board.c_str(),
                                       req.id.ubootRev.c_str(), nullptr)) {
        case ENV_UPDATE_IMAGE:
            return "both boot environments re-sealed (the image needs the large area)";
        case ENV_UPDATE_LOCAL:
            return "both boot environments re-sealed (the boot loader predates the small area)";
        case ENV_UPDATE_NONE:
            return "boot environments left as they are";
        }
    }
    return "";
}

// The payload CRC as the device's check-only run compares it: from the run record's one read
// pass (already taken where a signature was checked) against the head text's crcSum.
bool PayloadCrcHolds(UPDATE_PKG_TRUST_S *trust, uint32_t headCrc)
{
    if (trust->iScanned != 1 && UPDATE_ScanPackage(trust, nullptr, nullptr) != 0) {
        return false;
    }
    return trust->iHasCrc == 1 && trust->ulPayloadCrc == headCrc;
}

// The kinds a device request for the selected kinds (or "all") asks for on the board, with
// the updater bit the device's parser adds.
uint32_t RequestKinds(const CheckRequest &req, const FLASH_LAYOUT_S &layout)
{
    uint32_t kinds = req.kinds.empty() ? IMAGE_ALL_MAIN : 0;
    for (const KindDef *k : req.kinds) {
        kinds |= k->image;
    }
    return (kinds & layout.SupportType) | IMAGE_UPDATE;
}

// The device proves its install plan before its check-only verdict: the same proof, against
// the board's own layout with the partition table it links (a device with bad blocks or other
// partition sizes may still refuse what fits here). The device's records on the console, its
// result code.
int ProveNominalPlan(const CheckRequest &req, const UPDATE_PKG_TRUST_S &trust,
                     const FILE_STRUCT_S *table, uint32_t count)
{
    FLASH_LAYOUT_S layout{};
    if (UPDATE_BoardLayout(req.key, &layout) != 0) {
        UPDATE_NoteFailReason(UPDATE_REASON_PLAN);
        return PLAN_REFUSED;
    }
    // The ranges are proven against the file the record holds open, as the device does.
    PLAN_FACTS_S facts{};
    UPDATE_NominalPlanFacts(&layout, trust.ullSize, &facts);
    // The path only goes into the planned command lines: the device's own name for it, so a
    // long host path is not refused as a command word.
    const PLAN_INPUT_S input{
        RequestKinds(req, layout), &layout, table, count, &facts, PKG_TMP_PATH};
    auto plan = std::make_unique<INSTALL_PLAN_S>();
    char reason[PLAN_REASON_LEN] = {};
    if (UPDATE_BuildInstallPlan(&input, plan.get(), reason, sizeof(reason)) != 0) {
        printf("%s\nupdate plan refused, nothing changed.\n", reason);
        UPDATE_NoteFailReason(UPDATE_REASON_PLAN);
        return PLAN_REFUSED;
    }
    return 0;
}

// The steps of a check-only update on a local package, with the device's functions.
void RunDeviceChecks(const CheckRequest &req, Verdict *verdict)
{
    Verdict &v = *verdict;
    // The device's steps note their causes into this check's own outcome.
    UPDATE_BindOutcome(&v.outcome);
    std::vector<char> head(PKG_HEAD_TEXT_LEN, 0);
    std::vector<char> list(PKG_COMPAT_LIST_LEN, 0);
    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    v.said = Caught([&] {
        // The package is read through one run record, as the device's run reads it. The
        // upgrade decision fills the process-wide versions that the boot-loader note reads:
        // nothing an earlier check left may stand in for a decision that did not run.
        VersionInfo = VERSION_INFO_S{};
        if (!trust) {
            v.result = -1;
            return;
        }
        v.result = UPDATE_GetRemoteVersion(UPDATE_TRANS_LOCAL, "", "", "", req.path.c_str(), "",
                                           head.data(), list.data(), trust.get());
        if (v.result != 0) {
            return;
        }
        v.warnings = BoardWarnings(list.data());
        uint32_t count = 0;
        UniqueBlock<FILE_STRUCT_S> table(UPDATE_ReadSubImageTable(trust.get(), &count));
        if (!table) {
            UPDATE_NoteFailReason(UPDATE_REASON_BAD_PACKAGE);
            v.result = -1;
            return;
        }
        KindWarnings(req, table.get(), count, &v.warnings);
        uint32_t crc = 0;
        v.result =
            UPDATE_DecideUpdate(req.force ? 1 : 0, head.data(), list.data(), &crc,
                                req.id.pub.c_str(), req.id.inner.c_str(), req.id.board.c_str());
        if (v.result != 0) {
            return;
        }
        v.envNote = EnvNote(req);
        if (!PayloadCrcHolds(trust.get(), crc)) {
            UPDATE_NoteFailReason(UPDATE_REASON_CRC);
            v.result = -4;
            return;
        }
        v.result = ProveNominalPlan(req, *trust, table.get(), count);
    });
    UPDATE_BindOutcome(nullptr);
}

// The package's own public version as every device reads it: a warning when it is none.
void VersionWarning(const std::string &path, std::vector<std::string> *warnings)
{
    std::vector<char> rawHead(PKG_HEAD_TEXT_LEN, 0);
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || read(fd.get(), rawHead.data(), rawHead.size()) <= 0) {
        return;
    }
    PKG_HEAD_FIELDS_S fields{};
    UPDATE_ParseHeadText(rawHead.data(), rawHead.size(), &fields);
    char value[VER_VALUE_SIZE];
    char type[VER_TYPE_SIZE];
    int c = 0;
    std::string_view pub = fields.szPubVersion;
    if ((pub.empty() || pub.back() != 'T') &&
        VER_Parse(fields.szPubVersion, value, type, &c) == 0) {
        char describe[320];
        VER_Describe(fields.szPubVersion, describe, sizeof(describe));
        warnings->insert(warnings->begin(), std::string("the package's public version ") +
                                                Printable(describe) +
                                                ": only a forced update installs it");
    }
}

// check's document: the device, what it said, the verdict and the result file's line.
void PrintCheckJson(const CheckRequest &req, const Verdict &v, const std::string &resultLine)
{
    Json doc = JsonHeader("check", req.path);
    doc["device"] = {{"board", JsonText(req.id.board)},
                     {"pub_version", JsonText(req.id.pub)},
                     {"inner_version", JsonText(req.id.inner)},
                     {"uboot_rev", JsonText(req.id.ubootRev)},
                     {"key", req.key}};
    Json said = Json::array();
    size_t start = 0;
    while (start < v.said.size()) {
        size_t eol = v.said.find('\n', start);
        size_t end = eol == std::string::npos ? v.said.size() : eol;
        said.push_back(JsonText(std::string_view(v.said).substr(start, end - start)));
        start = end + 1;
    }
    doc["device_says"] = said;
    doc["warnings"] = Json::array();
    for (const auto &w : v.warnings) {
        doc["warnings"].push_back(JsonText(w));
    }
    doc["boot_loader"] = v.envNote.empty() ? Json(nullptr) : Json(v.envNote);
    doc["verdict"] = v.result == 0 ? "install" : "refuse";
    doc["exit_status"] = v.result & 0xFF;
    // The result file's line is "CODE TOKEN".
    const std::string &text = resultLine;
    const size_t space = text.find(' ');
    std::string token = space == std::string::npos ? "" : text.substr(space + 1);
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) {
        token.pop_back();
    }
    doc["result_code"] = v.result;
    doc["reason"] = token;
    doc["signature"] = SignatureJson(FwpackReadSignature(req.path));
    PrintJson(doc);
}

} // namespace

int CmdCheck(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            (void)fputs(kCheckHelp, stdout);
            return kExitOk;
        }
    }
    CheckRequest req;
    int rc = ParseCheckArgs(argc, argv, &req);
    if (rc != kExitOk) {
        return rc;
    }
    UniqueFd probe(open(req.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe.valid()) {
        (void)fprintf(stderr, "fwpack: cannot open %s: %s\n", Printable(req.path).c_str(),
                      strerror(errno));
        return kExitIo;
    }
    probe.reset();

    if (!req.json) {
        printf("device: board '%s', installed '%s' (inner '%s'), boot loader '%s', layout key "
               "%d\n",
               Printable(req.id.board).c_str(), Printable(req.id.pub).c_str(),
               Printable(req.id.inner).c_str(), Printable(req.id.ubootRev).c_str(), req.key);
    }
    Verdict v;
    RunDeviceChecks(req, &v);
    VersionWarning(req.path, &v.warnings);
    char line[64];
    (void)UPDATE_FormatResult(&v.outcome, line, sizeof(line), v.result, UPDATE_REASON_VERIFIED);
    if (req.json) {
        PrintCheckJson(req, v, line);
        return v.result == 0 ? kExitOk : kExitBad;
    }
    PrintDeviceSays(v.said);
    for (const auto &w : v.warnings) {
        printf("warning: %s\n", w.c_str());
    }
    if (!v.envNote.empty()) {
        printf("boot loader: %s\n", v.envNote.c_str());
    }
    printf("verdict: %s\n", v.result == 0 ? "install" : "refuse");
    printf("exit status: %d\n", v.result & 0xFF);
    printf("result: %s", line);
    return v.result == 0 ? kExitOk : kExitBad;
}

} // namespace fwpack
