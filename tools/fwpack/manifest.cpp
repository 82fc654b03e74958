// fwpack's package manifest: a TOML file a release repository keeps under version control,
// read by "create --manifest" into the same options the command-line flags give (so the two
// make the same bytes), and written by "manifest" from an existing package with its images.
#include "create.h"

#include "args.h"
#include "reader.h"
#include "runtime/fs.h"
#include "update_config.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

namespace fwpack {

namespace {

constexpr const char kManifestName[] = "manifest.toml";

const char kManifestHelp[] =
    "Usage: fwpack manifest [--key N] [--force] -o DIR PACKAGE\n"
    "Writes DIR/manifest.toml and the package's images beside it, so that\n"
    "'fwpack create --manifest DIR/manifest.toml' makes the same bytes again (checked before\n"
    "the verb ends: a package create cannot make again, such as one with a bad CRC or its\n"
    "images laid out otherwise, is refused with exit status 1). --key names the layout whose\n"
    "kinds the manifest uses (default: the build's key); --force replaces files in DIR.\n";

int ManifestError(const std::string &path, const std::string &what)
{
    (void)fprintf(stderr, "fwpack: %s: %s\n", Printable(path).c_str(), what.c_str());
    return kExitUsage;
}

std::string Under(const std::string &dir, const std::string &file)
{
    return file.empty() || file[0] == '/' || dir.empty() ? file : dir + "/" + file;
}

// One [[image]] table into the create options.
int TakeImage(const std::string &path, const std::string &dir, const toml::table &img, size_t index,
              CreateOptions *opt)
{
    const std::string at = "image " + std::to_string(index + 1);
    for (auto &&[k, v] : img) {
        const std::string_view name = k.str();
        if (name != "kind" && name != "position" && name != "file" && name != "name" &&
            name != "flash_offset") {
            return ManifestError(path, at + ": unknown field '" + std::string(name) + "'");
        }
    }
    auto file = img["file"].value<std::string>();
    auto kind = img["kind"].value<std::string>();
    auto pos = img["position"].value<int64_t>();
    if (!file || kind.has_value() == pos.has_value()) {
        return ManifestError(path, at + ": needs a file and one of kind or position");
    }
    std::string where;
    if (kind) {
        const KindDef *k = FindKind(*kind);
        if (k == nullptr) {
            return ManifestError(path, at + ": unknown kind '" + *kind + "'");
        }
        opt->kindFiles.emplace_back(k, Under(dir, *file));
        where = k->word;
    } else {
        if (*pos < 0 || *pos >= static_cast<int64_t>(PKG_MAX_ENTRIES)) {
            return ManifestError(path, at + ": position outside 0..13");
        }
        opt->posFiles.emplace_back(static_cast<uint32_t>(*pos), Under(dir, *file));
        where = std::to_string(*pos);
    }
    if (auto n = img["name"].value<std::string>()) {
        opt->names.emplace_back(where, *n);
    }
    if (auto f = img["flash_offset"].value<int64_t>()) {
        if (*f < 0 || *f > UINT32_MAX) {
            return ManifestError(path, at + ": flash_offset outside 32 bits");
        }
        opt->flashOffsets.emplace_back(where, std::to_string(*f));
    }
    return kExitOk;
}

int TakeSign(const std::string &path, const std::string &dir, const toml::table &sign,
             CreateOptions *opt)
{
    for (auto &&[k, v] : sign) {
        if (k.str() != "secret_key" && k.str() != "trusted_comment" && k.str() != "password_file") {
            return ManifestError(path, "sign: unknown field '" + std::string(k.str()) + "'");
        }
    }
    if (auto key = sign["secret_key"].value<std::string>()) {
        opt->signKey = Under(dir, *key);
    }
    if (auto t = sign["trusted_comment"].value<std::string>()) {
        opt->trustedComment = *t;
    }
    if (auto p = sign["password_file"].value<std::string>()) {
        opt->passwordFile = Under(dir, *p);
    }
    return kExitOk;
}

// The top-level fields; every one is optional but the images.
int TakeTop(const std::string &path, const std::string &dir, const toml::table &top,
            CreateOptions *opt)
{
    static const std::set<std::string_view> kKnown = {
        "key",   "inner_version", "text",   "public_version", "boards",
        "align", "count",         "output", "image",          "sign"};
    for (auto &&[k, v] : top) {
        if (!kKnown.contains(k.str())) {
            return ManifestError(path, "unknown field '" + std::string(k.str()) + "'");
        }
    }
    if (auto key = top["key"].value<int64_t>()) {
        if (!ParseKey(std::to_string(*key), &opt->key)) {
            return ManifestError(path, "unknown layout key " + std::to_string(*key));
        }
    }
    opt->inner = top["inner_version"].value_or(std::string());
    opt->text = top["text"].value_or(opt->text);
    opt->pub = top["public_version"].value_or(std::string());
    if (const toml::array *boards = top["boards"].as_array()) {
        for (const toml::node &b : *boards) {
            auto name = b.value<std::string>();
            if (!name) {
                return ManifestError(path, "boards: every board is a string");
            }
            opt->boards.push_back(*name);
        }
    }
    if (auto a = top["align"].value<int64_t>()) {
        if (*a < 1 || *a > (1 << 20)) {
            return ManifestError(path, "align outside 1..1048576");
        }
        opt->align = static_cast<uint32_t>(*a);
    }
    if (auto c = top["count"].value<int64_t>()) {
        if (*c < 1 || *c > static_cast<int64_t>(PKG_MAX_ENTRIES)) {
            return ManifestError(path, "count outside 1..14");
        }
        opt->count = static_cast<uint32_t>(*c);
    }
    if (auto out = top["output"].value<std::string>()) {
        opt->out = Under(dir, *out);
    }
    return kExitOk;
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string Quoted(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            (void)snprintf(buf, sizeof(buf), "\\u%04X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The alignment create would need to place the images where they are; 0 for none.
uint32_t FindAlignment(const Package &pkg)
{
    for (uint32_t align = 1; align <= (1U << 20); align *= 2) {
        uint64_t off = PKG_HEADER_SIZE;
        bool same = true;
        for (const FILE_STRUCT_S &e : pkg.entries) {
            if (e.FileLength == 0) {
                continue;
            }
            off = (off + align - 1) / align * align;
            same = same && e.FileOffset == off;
            off += e.FileLength;
        }
        if (same && off == pkg.size) {
            return align;
        }
    }
    return 0;
}

// A file name for the image at pos: its entry's name where that is a plain, unused base name.
std::string ImageFile(const FILE_STRUCT_S &e, uint32_t pos, std::set<std::string> *used)
{
    std::string name = EntryName(e);
    const bool plain =
        !name.empty() && name != "." && name != ".." && name != kManifestName &&
        std::all_of(name.begin(), name.end(), [](char c) {
            return isalnum(static_cast<unsigned char>(c)) != 0 || strchr("._-+", c) != nullptr;
        });
    if (!plain || used->count(name) != 0) {
        name = "image-" + std::to_string(pos) + ".bin";
    }
    used->insert(name);
    return name;
}

bool SameBytes(const std::string &a, const std::string &b)
{
    UniqueFile fa(fopen(a.c_str(), "rbe"));
    UniqueFile fb(fopen(b.c_str(), "rbe"));
    if (!fa || !fb) {
        return false;
    }
    std::vector<char> ba(1 << 16);
    std::vector<char> bb(1 << 16);
    while (true) {
        size_t na = fread(ba.data(), 1, ba.size(), fa.get());
        size_t nb = fread(bb.data(), 1, bb.size(), fb.get());
        if (na != nb || memcmp(ba.data(), bb.data(), na) != 0) {
            return false;
        }
        if (na == 0) {
            return true;
        }
    }
}

int WriteText(const std::string &path, const std::string &text, bool force)
{
    UniqueFd fd(open(path.c_str(),
                     O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (force ? O_TRUNC : O_EXCL),
                     0644));
    if (!fd.valid() ||
        write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        (void)fprintf(stderr, "fwpack: cannot write %s: %s%s\n", path.c_str(), strerror(errno),
                      errno == EEXIST ? " (--force replaces it)" : "");
        return kExitIo;
    }
    return kExitOk;
}

// The manifest's text and the images written into dir.
int WriteManifest(const Package &pkg, int key, uint32_t align, const std::string &dir, bool force)
{
    const FLASH_LAYOUT_S *layout = UPDATE_FindFlashLayout(key);
    std::string text = "# fwpack manifest, written from " + Printable(pkg.path) + "\n";
    text += "key = " + std::to_string(key) + "\n";
    text += "inner_version = " + Quoted(pkg.head.szInnerVersion) + "\n";
    text += "text = " + Quoted(pkg.head.szField1) + "\n";
    text += "public_version = " + Quoted(pkg.head.szPubVersion) + "\n";
    text += "boards = [";
    for (size_t i = 0; i < pkg.boards.size(); ++i) {
        text += (i ? ", " : "") + Quoted(pkg.boards[i]);
    }
    text += "]\n";
    text += "count = " + std::to_string(pkg.count) + "\n";
    if (align != 1) {
        text += "align = " + std::to_string(align) + "\n";
    }
    std::set<std::string> used;
    for (uint32_t pos = 0; pos < pkg.entries.size(); ++pos) {
        const FILE_STRUCT_S &e = pkg.entries[pos];
        if (e.FileLength == 0) {
            continue;
        }
        const std::string file = ImageFile(e, pos, &used);
        std::string out = dir;
        out += "/";
        out += file;
        struct stat st {};
        if (!force && lstat(out.c_str(), &st) == 0) {
            (void)fprintf(stderr, "fwpack: %s exists; give --force to replace it\n", out.c_str());
            return kExitUsage;
        }
        if (UPDATE_UnpackFile(pkg.path.c_str(), e.FileOffset, e.FileLength, out.c_str()) != 0) {
            (void)fprintf(stderr, "fwpack: cannot write %s\n", out.c_str());
            return kExitIo;
        }
        const std::string kind = KindAt(layout, pos);
        text += "\n[[image]]\n";
        text += kind.empty() ? "position = " + std::to_string(pos) + "\n"
                             : "kind = " + Quoted(kind) + "\n";
        text += "file = " + Quoted(file) + "\n";
        text += "name = " + Quoted(EntryName(e)) + "\n";
        char flash[16];
        (void)snprintf(flash, sizeof(flash), "0x%08" PRIX32, e.FlashOffset);
        text += std::string("flash_offset = ") + flash + "\n";
    }
    return WriteText(dir + "/" + kManifestName, text, force);
}

} // namespace

int LoadManifest(const std::string &path, CreateOptions *opt)
{
    toml::parse_result parsed = toml::parse_file(path);
    if (!parsed) {
        const toml::parse_error &err = parsed.error();
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            (void)fprintf(stderr, "fwpack: cannot read %s: %s\n", Printable(path).c_str(),
                          strerror(errno));
            return kExitIo;
        }
        return ManifestError(path, "line " + std::to_string(err.source().begin.line) + ": " +
                                       std::string(err.description()));
    }
    const toml::table &top = parsed.table();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    int rc = TakeTop(path, dir, top, opt);
    if (rc != kExitOk) {
        return rc;
    }
    if (const toml::node_view sign = top["sign"]; sign) {
        if (!sign.is_table()) {
            return ManifestError(path, "sign is a table ([sign])");
        }
        rc = TakeSign(path, dir, *sign.as_table(), opt);
        if (rc != kExitOk) {
            return rc;
        }
    }
    const toml::array *images = top["image"].as_array();
    if (images == nullptr && top.contains("image")) {
        return ManifestError(path, "image is an array of tables ([[image]])");
    }
    for (size_t i = 0; images != nullptr && i < images->size(); ++i) {
        const toml::table *img = (*images)[i].as_table();
        if (img == nullptr) {
            return ManifestError(path, "image " + std::to_string(i + 1) + " is not a table");
        }
        rc = TakeImage(path, dir, *img, i, opt);
        if (rc != kExitOk) {
            return rc;
        }
    }
    return kExitOk;
}

int CmdManifest(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        (void)fputs(kManifestHelp, stdout);
        return kExitOk;
    }
    enum { kKey, kOutput, kForce };
    constexpr OptionDef kOptions[] = {
        {"key", 0, true, kKey}, {"output", 'o', true, kOutput}, {"force", 0, false, kForce}};
    ArgReader args(argc, argv, kOptions);
    int key = UPDATE_BOARD_KEY;
    bool force = false;
    std::string dir;
    std::string path;
    ArgItem arg;
    int status = kExitOk;
    while (args.Next(&arg, &status)) {
        if (arg.option == kKey && !ParseKey(arg.value, &key)) {
            return Usage("unknown layout key '%s'", arg.value);
        }
        if (arg.option == kOutput) {
            dir = arg.value;
        } else if (arg.option == kForce) {
            force = true;
        } else if (arg.option == kOperand) {
            if (int rc = TakePackage(arg.value, &path); rc != kExitOk) {
                return rc;
            }
        }
    }
    if (status != kExitOk) {
        return status;
    }
    if (path.empty() || dir.empty()) {
        return Usage("%smanifest needs a package and -o DIR", "");
    }
    Package pkg;
    int rc = LoadPackage(path, &pkg);
    if (rc != kExitOk) {
        return rc;
    }
    if (!pkg.notPackage.empty() || !pkg.hasCount) {
        (void)fprintf(stderr, "fwpack: %s is not a package: %s\n", Printable(path).c_str(),
                      pkg.notPackage.empty() ? "no count" : pkg.notPackage.c_str());
        return kExitBad;
    }
    const uint32_t align = FindAlignment(pkg);
    if (align == 0) {
        (void)fprintf(stderr, "fwpack: %s: its images are not laid out as create lays them out\n",
                      Printable(path).c_str());
        return kExitBad;
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        (void)fprintf(stderr, "fwpack: cannot make %s: %s\n", dir.c_str(), strerror(errno));
        return kExitIo;
    }
    rc = WriteManifest(pkg, key, align, dir, force);
    if (rc != kExitOk) {
        return rc;
    }
    // The promise is the same bytes: made again here and compared before it is given.
    CreateOptions again;
    again.key = key;
    rc = LoadManifest(dir + "/" + kManifestName, &again);
    again.out = dir + "/.fwpack-manifest-check";
    again.force = true;
    again.signKey.reset();
    if (rc == kExitOk) {
        CreatePlan plan;
        rc = PlanPackage(again, &plan);
        rc = rc == kExitOk ? WritePackage(again, plan) : rc;
    }
    const bool same = rc == kExitOk && SameBytes(again.out, path);
    (void)unlink(again.out.c_str());
    if (!same) {
        (void)fprintf(stderr,
                      "fwpack: %s: create would not make the same bytes from the manifest (a "
                      "header create does not write, such as a bad CRC or a reserved field)\n",
                      Printable(path).c_str());
        return kExitBad;
    }
    return kExitOk;
}

} // namespace fwpack
