// fwpack create, the writing: the images one after the other from offset 4096 with the payload
// CRC taken on the way, then the header, into a temporary file renamed over the output.
#include "create.h"

#include "package/crc.h"
#include "runtime/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwpack {

namespace {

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

// The package file as it grows: where the next byte goes and the CRC so far.
struct Output {
    // Borrowed from the UniqueFd in WritePackage, which keeps ownership.
    int fd;
    const std::string &name;
    // Counting starts past the header, and header bytes are not fed to the CRC either.
    uint64_t offset = PKG_HEADER_SIZE;
    uint32_t crc = PKG_CRC_INIT;
};

// Reads errno, so it has to be called right after the failed call, before anything else can change
// the value.
int WriteFailed(const Output &out)
{
    (void)fprintf(stderr, "fwpack: cannot write %s: %s\n", out.name.c_str(), strerror(errno));
    return kExitIo;
}

// Appends one image (after the padding to the alignment) and fills its entry.
int AppendImage(const PlannedImage &img, uint32_t align, std::vector<uint8_t> *buf, Output *out,
                FILE_STRUCT_S *e)
{
    const std::vector<uint8_t> zeros(align, 0);
    uint64_t pad = (align - out->offset % align) % align;
    if (pad > 0) {
        out->crc = FUNC_PkgCrc32(out->crc, zeros.data(), pad);
        if (FUNC_WriteFull(out->fd, zeros.data(), pad) != 0) {
            return WriteFailed(*out);
        }
        out->offset += pad;
    }
    UniqueFd in(open(img.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        (void)fprintf(stderr, "fwpack: %s: cannot open %s: %s\n", img.what.c_str(),
                      img.file.c_str(), strerror(errno));
        return kExitIo;
    }
    uint64_t length = 0;
    while (true) {
        ssize_t n = FUNC_ReadFull(in.get(), buf->data(), buf->size());
        if (n < 0) {
            (void)fprintf(stderr, "fwpack: %s: cannot read %s: %s\n", img.what.c_str(),
                          img.file.c_str(), strerror(errno));
            return kExitIo;
        }
        if (n == 0) {
            break;
        }
        out->crc = FUNC_PkgCrc32(out->crc, buf->data(), static_cast<size_t>(n));
        if (FUNC_WriteFull(out->fd, buf->data(), static_cast<size_t>(n)) != 0) {
            return WriteFailed(*out);
        }
        length += static_cast<uint64_t>(n);
    }
    if (out->offset > UINT32_MAX || length > UINT32_MAX - out->offset) {
        (void)fprintf(stderr, "fwpack: %s: the package would pass 4 GiB\n", img.what.c_str());
        return kExitUsage;
    }
    memcpy(e->FileName, img.name.data(), std::min(img.name.size(), sizeof(e->FileName)));
    e->FileLength = static_cast<uint32_t>(length);
    e->FileOffset = static_cast<uint32_t>(out->offset);
    e->FlashOffset = img.flash.value_or(0);
    out->offset += length;
    return kExitOk;
}

} // namespace

int WritePackage(const CreateOptions &opt, const CreatePlan &plan)
{
    const std::string &outName = opt.out;
    struct stat existing {};
    if (!opt.force && lstat(outName.c_str(), &existing) == 0) {
        (void)fprintf(stderr, "fwpack: %s exists; give --force to replace it\n", outName.c_str());
        return kExitUsage;
    }

    // Written under a temporary name and renamed at the end: a failed run leaves no half
    // package behind, and an input named like the output is read whole first.
    TempOutput tmp{outName + ".fwpack-tmp"};
    UniqueFd fd(open(tmp.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        (void)fprintf(stderr, "fwpack: cannot create %s: %s\n", outName.c_str(), strerror(errno));
        return kExitIo;
    }
    Output out{fd.get(), outName};
    std::vector<uint8_t> header(PKG_HEADER_SIZE, 0);
    if (FUNC_WriteFull(fd.get(), header.data(), header.size()) != 0) {
        return WriteFailed(out);
    }
    std::vector<FILE_STRUCT_S> entries(plan.tableCount);
    std::vector<uint8_t> buf(PKG_CHUNK_SIZE);
    for (uint32_t p = 0; p < PKG_MAX_ENTRIES; ++p) {
        if (plan.images[p]) {
            int rc = AppendImage(*plan.images[p], opt.align, &buf, &out, &entries[p]);
            if (rc != kExitOk) {
                return rc;
            }
        }
    }
    for (const auto &raw : opt.rawEntries) {
        entries[raw.pos] = raw.entry;
    }
    std::array<char, PKG_HEAD_TEXT_LEN> head{};
    if (opt.headRaw) {
        memcpy(head.data(), opt.headRaw->data(), opt.headRaw->size());
    } else {
        (void)UPDATE_FormatHeadText(head.data(), opt.inner.c_str(), opt.text.c_str(),
                                    opt.pub.c_str(), opt.crcOverride.value_or(out.crc),
                                    opt.noCrc ? 0 : 1);
    }
    (void)UPDATE_FormatHeader(header.data(), head.data(), plan.compat.data(), entries.data(),
                              plan.tableCount);
    if (opt.rawCount) {
        UPDATE_PutLe32(header.data() + PKG_COUNT_OFFSET, *opt.rawCount);
    }
    if (pwrite(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        (opt.truncateTo && ftruncate(fd.get(), static_cast<off_t>(*opt.truncateTo)) != 0) ||
        fsync(fd.get()) != 0 ||
        (opt.force ? rename(tmp.path.c_str(), outName.c_str())
                   : renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, outName.c_str(),
                               RENAME_NOREPLACE)) != 0) {
        return WriteFailed(out);
    }
    tmp.keep = true;
    return kExitOk;
}

} // namespace fwpack
