// Fixed device paths that more than one module names, so each has one constant. A path only
// one module uses stays in that module's header.
#pragma once

// The scratch directory: the package, the RAM copy, the unpacked updater and the OEM staging
// all lie in it.
inline constexpr const char UPDATE_TMP_DIR[] = "/tmp";

// This tool as an applet host (a link or a copy), or the updater unpacked from a package.
inline constexpr const char UPDATE_BUSYBOX_PATH[] = "/tmp/busybox";

// The running executable.
inline constexpr const char UPDATE_SELF_EXE[] = "/proc/self/exe";
