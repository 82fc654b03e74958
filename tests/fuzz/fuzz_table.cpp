// Fuzz target: the sub-image table reader of the run record, the entry look-up and
// extraction on an arbitrary package file.
#include "fuzz_common.h"
#include "package/package.h"
#include "package/trust.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

static int g_fd = -1;
static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzQuietConsole();
    g_fd = memfd_create("fuzz_pkg", 0);
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Short inputs describe the table region; the payload behind it stays small.
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    // The table as a run reads it: out of the header of the package's record, which holds the
    // file's first bytes (fewer for a short file, the rest zero).
    static UPDATE_PKG_TRUST_S trust;
    memset(&trust, 0, sizeof(trust));
    trust.iFd = -1;
    trust.ullSize = size;
    trust.ulHeaderLen = static_cast<uint32_t>(std::min(size, PKG_HEADER_SIZE));
    memcpy(trust.Header, data, trust.ulHeaderLen);
    trust.iHasHeader = 1;
    uint32_t count = 0;
    FILE_STRUCT_S *table = UPDATE_ReadSubImageTable(&trust, &count);
    if ((table == nullptr) != (count == 0) || count > PKG_MAX_ENTRIES) {
        __builtin_trap();
    }
    for (int32_t i = -1; i <= static_cast<int32_t>(PKG_MAX_ENTRIES); ++i) {
        FILE_STRUCT_S e = UPDATE_GetSubImage(table, count, i);
        if (i < 0 || static_cast<uint32_t>(i) >= count) {
            if (e.FileLength != 0 || e.FileOffset != 0) {
                __builtin_trap();
            }
        } else if (e.FileLength != 0) {
            (void)UPDATE_UnpackFile(g_path.c_str(), e.FileOffset, e.FileLength, "/dev/null");
        }
    }
    free(table);
    return 0;
}
