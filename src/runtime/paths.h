// Fixed device paths that more than one module names, so each has one constant. A path only
// one module uses stays in that module's header.
#pragma once

#include <cstddef>

// The scratch directory: the package, the RAM copy, the unpacked updater and the OEM staging
// all lie in it.
inline constexpr const char UPDATE_TMP_DIR[] = "/tmp";

// This tool as an applet host (a link or a copy), or the updater unpacked from a package.
inline constexpr const char UPDATE_BUSYBOX_PATH[] = "/tmp/busybox";

// The running executable. Its path is read into a buffer of UPDATE_SELF_PATH_LEN bytes; a
// longer path is refused.
inline constexpr const char UPDATE_SELF_EXE[] = "/proc/self/exe";
inline constexpr size_t UPDATE_SELF_PATH_LEN = 64;
