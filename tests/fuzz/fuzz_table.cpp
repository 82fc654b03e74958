// Fuzz target: the sub-image table reader of the run record, the entry look-up and
// extraction on an arbitrary package file.
#include "fuzz_common.h"
#include "package/package.h"
#include "package/trust.h"

#include <cstdint>
#include <cstdlib>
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
    // The table as a run reads it: out of the header of the package's record.
    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    if (!trust || UPDATE_OpenPkgTrust(trust.get(), g_path.c_str()) != 0 ||
        UPDATE_ReadPkgTrustHeader(trust.get()) != 0) {
        return 0;
    }
    uint32_t count = 0;
    FILE_STRUCT_S *table = UPDATE_ReadTrustedTable(trust.get(), &count);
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
