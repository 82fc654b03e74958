// Moving the running updater into RAM, and relaunching the updater a package carries.
#pragma once

inline constexpr const char UPDATE_SELF_EXE[] = "/proc/self/exe";
inline constexpr const char UPDATE_RAM_COPY[] = "/tmp/memupdate";
inline constexpr const char UPDATE_PKG_UPDATER[] = "/tmp/busybox";

// Re-executes the program from a copy at "/tmp/memupdate" unless it already runs as
// "/tmp/memupdate" or "/tmp/busybox" (then 0). Does not return when the copy starts;
// otherwise -1 or the failing copy command's result.
int UPDATE_RunFromRam(char *argv[]);
