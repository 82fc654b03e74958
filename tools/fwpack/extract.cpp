// fwpack extract: one sub-image of a package copied out to a file.
#include "args.h"
#include "fwpack.h"
#include "package/package.h"
#include "reader.h"
#include "runtime/fs.h"
#include "update_config.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fwpack {

namespace {

const char kExtractHelp[] =
    "Usage: fwpack extract (--pos N | --kind KIND [--key N]) [--force] -o OUT PACKAGE\n"
    "Copies one sub-image out of a package; '-o -' writes it to standard output. An existing\n"
    "OUT is kept (exit status 2) unless --force. Exit status 1 when the entry is absent\n"
    "(length 0 or at/after the count) or runs past the end of the file.\n";

// The image's bytes onto standard output.
int CopyToStdout(const std::string &path, const FILE_STRUCT_S &e)
{
    // A failed open gets no message here: the loop is skipped, done stays 0, and the length check
    // after it reports the failure, because the caller has already turned away images of length 0.
    UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(1 << 16);
    uint64_t done = 0;
    while (in.valid() && done < e.FileLength) {
        // The last piece is cut to what the image still holds, so bytes of the next image are not
        // copied: 150000 bytes go out as 65536, 65536 and 18928.
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(buf.size(), e.FileLength - done));
        ssize_t n = FUNC_ReadFullAt(in.get(), buf.data(), want, e.FileOffset + done);
        if (n <= 0 ||
            fwrite(buf.data(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    // The flush comes before success is decided, since fwrite may only have filled the stdio
    // buffer and a full disk or closed pipe can show up as late as this. A read or write that
    // broke off the loop leaves done short of FileLength.
    if (fflush(stdout) != 0 || done != e.FileLength) {
        (void)fprintf(stderr, "fwpack: cannot copy the image to standard output\n");
        return kExitIo;
    }
    return kExitOk;
}

} // namespace

int CmdExtract(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        (void)fputs(kExtractHelp, stdout);
        return kExitOk;
    }
    enum { kKey, kPos, kKind, kOutput, kForce };
    constexpr OptionDef kOptions[] = {{"key", 0, true, kKey},
                                      {"pos", 0, true, kPos},
                                      {"kind", 0, true, kKind},
                                      {"output", 'o', true, kOutput},
                                      {"force", 0, false, kForce}};
    bool force = false;
    ArgReader args(argc, argv, kOptions);
    int key = UPDATE_BOARD_KEY;
    // Optional because 0 is a valid position and cannot stand for "not given".
    std::optional<uint32_t> pos;
    const KindDef *kind = nullptr;
    std::string out;
    std::string path;
    ArgItem arg;
    int status = kExitOk;
    while (args.Next(&arg, &status)) {
        // Declared ahead of the switch because a case label may not jump past an initialised
        // variable.
        uint32_t p = 0;
        switch (arg.option) {
        case kKey:
            if (!ParseKey(arg.value, &key)) {
                return Usage("unknown layout key '%s'", arg.value);
            }
            break;
        case kPos:
            if (!ParseU32(arg.value, &p)) {
                return Usage("bad position '%s'", arg.value);
            }
            pos = p;
            break;
        case kKind:
            if ((kind = FindKind(arg.value)) == nullptr) {
                return Usage("unknown kind '%s'", arg.value);
            }
            break;
        case kOutput:
            out = arg.value;
            break;
        case kForce:
            force = true;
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
    // The equality holds when both --pos and --kind were given or neither was. It has to be tested
    // before the kind is resolved below, which fills pos as well.
    if (path.empty() || out.empty() || (pos.has_value() == (kind != nullptr))) {
        return Usage("%sextract needs a package, -o OUT and one of --pos or --kind", "");
    }
    // The layout key matters only on this path; with --pos it is parsed but does not change which
    // entry is taken.
    if (kind != nullptr) {
        std::string why;
        auto p = KindPosition(*UPDATE_FindFlashLayout(key), *kind, &why);
        // A negative position must stop here: the cast below would turn -1 into 4294967295.
        if (!p || *p < 0) {
            (void)fprintf(stderr, "fwpack: layout key %d: %s\n", key, why.c_str());
            return kExitBad;
        }
        pos = static_cast<uint32_t>(*p);
    }
    Package pkg;
    int rc = LoadPackage(path, &pkg);
    if (rc != kExitOk) {
        return rc;
    }
    // The clamp keeps a huge --pos from turning negative in the signed parameter: 4294967295 is
    // looked up as 2147483647, not as -1.
    FILE_STRUCT_S e =
        UPDATE_GetSubImage(pkg.entries.data(), static_cast<uint32_t>(pkg.entries.size()),
                           static_cast<int32_t>(std::min<uint32_t>(*pos, INT32_MAX)));
    if (e.FileLength == 0) {
        (void)fprintf(stderr, "fwpack: %s carries no image at position %" PRIu32 "\n", path.c_str(),
                      *pos);
        return kExitBad;
    }
    // Added in 64 bits because the sum can pass the 32-bit range: offset 4294963200 plus length
    // 8192 would wrap to 4096 and look as if it fitted.
    if (uint64_t{e.FileOffset} + e.FileLength > pkg.size) {
        (void)fprintf(stderr, "fwpack: the image at position %" PRIu32 " runs past the end of %s\n",
                      *pos, path.c_str());
        return kExitBad;
    }
    if (out == "-") {
        return CopyToStdout(path, e);
    }
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing output.
    if (!force && lstat(out.c_str(), &st) == 0) {
        (void)fprintf(stderr, "fwpack: %s exists; give --force to replace it\n", out.c_str());
        return kExitUsage;
    }
    if (UPDATE_UnpackFile(path.c_str(), e.FileOffset, e.FileLength, out.c_str()) != 0) {
        (void)fprintf(stderr, "\nfwpack: cannot write %s\n", out.c_str());
        return kExitIo;
    }
    return kExitOk;
}

} // namespace fwpack
