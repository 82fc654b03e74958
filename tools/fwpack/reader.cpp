// The package reader of fwpack: the header, the board list, the table and its consistency,
// the payload CRC and the digests of the images, with every problem in words.
#include "reader.h"

#include "fwpack.h"
#include "package/crc.h"
#include "runtime/fs.h"
#include "version/compat.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fwpack {

namespace {

// Why a file cannot be a package: its head text must be text with the '$'-separated fields
// of a package. Anything else is shown as a refusal, never as its bytes.
std::string WhyNotAPackage(const Package &pkg)
{
    // LoadPackage ends headText at the first NUL, so a file that starts with a zero byte, or has
    // no bytes at all, lands here.
    if (pkg.headText.empty()) {
        return "its head text is empty";
    }
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values: UTF-8 text
    // in the head passes, while tabs, line ends and DEL are refused.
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
    // A version ending in 'T' is exempt from the parse check below. The empty test has to come
    // first, since back() on an empty view is undefined.
    bool test = !pub.empty() && pub.back() == 'T';
    if (!test && VER_Parse(pkg->head.szPubVersion, value, type, &c) == 0) {
        VER_Describe(pkg->head.szPubVersion, buf, sizeof(buf));
        pkg->problems.push_back(std::string("public version ") + Printable(buf) +
                                ": no device installs it unless forced");
    }
    // LoadPackage pushes at least one element even for an empty list, so the size of boards proves
    // nothing; at least one element must have text.
    bool named = false;
    for (const auto &b : pkg->boards) {
        named = named || !b.empty();
    }
    if (!named) {
        pkg->problems.emplace_back("the compatible-board list names no board");
    }
}

} // namespace

// Defects in the package go into problems or notPackage and still return kExitOk; kExitIo is kept
// for a file that cannot be opened or read. Pass a fresh Package, because boards, problems and
// digests are appended to and never cleared here.
int LoadPackage(const std::string &path, Package *pkg)
{
    pkg->path = path;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        (void)fprintf(stderr, "fwpack: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return kExitIo;
    }
    if (!S_ISREG(st.st_mode)) {
        (void)fprintf(stderr, "fwpack: %s is not a regular file\n", path.c_str());
        return kExitIo;
    }
    pkg->size = static_cast<uint64_t>(st.st_size);
    // The buffer has the full header size and starts as zeros, so the fixed offsets below stay
    // within it for a short file, and fields the file does not reach read as zero.
    pkg->header.assign(PKG_HEADER_SIZE, 0);
    const ssize_t n = FUNC_ReadFull(fd.get(), pkg->header.data(), PKG_HEADER_SIZE);
    if (n < 0) {
        (void)fprintf(stderr, "fwpack: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return kExitIo;
    }
    const auto got = static_cast<size_t>(n);
    const char *text = reinterpret_cast<const char *>(pkg->header.data());
    // The head text need not end in a NUL; strnlen keeps a full field from running on into the
    // board list behind it.
    pkg->headText.assign(text, strnlen(text, PKG_HEAD_TEXT_LEN));
    UPDATE_ParseHeadText(text, PKG_HEAD_TEXT_LEN, &pkg->head);

    const char *list = text + PKG_HEAD_TEXT_LEN;
    std::string_view rest(list, strnlen(list, PKG_COMPAT_LIST_LEN));
    // Splits on the separator and keeps empty fields: "A$B" gives A and B, "A$" gives A and an
    // empty string, and an empty list gives one empty string.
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
    // All four bytes must come from the file. Without this test the zero padding of a short header
    // would be reported as a count of 0.
    pkg->hasCount = got >= PKG_COUNT_OFFSET + 4;
    if (!pkg->hasCount) {
        pkg->problems.emplace_back("no sub image count: the file ends before offset 2052");
    } else {
        pkg->count = UPDATE_GetLe32(pkg->header.data() + PKG_COUNT_OFFSET);
        if (pkg->count == 0) {
            pkg->problems.emplace_back("sub image count is 0");
        } else if (pkg->count > PKG_MAX_ENTRIES) {
            pkg->problems.push_back("sub image count " + std::to_string(pkg->count) +
                                    " is above 14");
        }
    }
    // count keeps the number as stored, while shown limits the table to what the header has room
    // for: a stored 20 decodes 14 entries.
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
        // The sum is widened to 64 bits before adding. In 32 bits, offset 4294967295 with length 2
        // would wrap to 1 and pass the size check.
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
        // Starting at i + 1 compares each pair once and never an entry with itself.
        for (uint32_t j = i + 1; j < shown; ++j) {
            const FILE_STRUCT_S &o = pkg->entries[j];
            if (o.FileLength == 0) {
                continue;
            }
            uint64_t oEnd = uint64_t{o.FileOffset} + o.FileLength;
            // Ranges are half open, so images that touch do not overlap: 4096 to 5096 and 5096 to
            // 6096 fail the second comparison.
            if (e.FileOffset < oEnd && o.FileOffset < end) {
                pkg->problems.push_back("entries " + std::to_string(i) + " and " +
                                        std::to_string(j) + " overlap");
            }
        }
    }
    if (FUNC_CountFileCrc(fd.get(), &pkg->computedCrc) != 0) {
        (void)fprintf(stderr, "fwpack: cannot read the payload of %s\n", path.c_str());
        return kExitIo;
    }
    if (pkg->head.iHasCrc == 0) {
        pkg->problems.emplace_back("head text has no crcSum field (stored CRC 0)");
    }
    // This has to be settled before the device checks, which would only add noise about versions
    // and boards for a file that is no package.
    pkg->notPackage = WhyNotAPackage(*pkg);
    if (pkg->notPackage.empty()) {
        AddDeviceProblems(pkg);
    }
    // One digest is pushed per entry, so digests and entries share their indexes. An entry that is
    // empty or runs past the file's end gets an empty string in place of a read.
    for (const FILE_STRUCT_S &e : pkg->entries) {
        bool inside = e.FileLength > 0 && uint64_t{e.FileOffset} + e.FileLength <= pkg->size;
        pkg->digests.push_back(inside ? FileSha256(fd.get(), e.FileOffset, e.FileLength) : "");
    }
    if (pkg->computedCrc != pkg->head.ulCrc) {
        char buf[128];
        (void)snprintf(buf, sizeof(buf),
                       "payload CRC %" PRIu32 " does not match the stored %" PRIu32,
                       pkg->computedCrc, pkg->head.ulCrc);
        pkg->problems.emplace_back(buf);
    }
    return kExitOk;
}

// A name that fills the whole field without a NUL is returned at full length. The bytes are passed
// on unescaped.
std::string EntryName(const FILE_STRUCT_S &e)
{
    return {e.FileName, strnlen(e.FileName, sizeof(e.FileName))};
}

} // namespace fwpack
