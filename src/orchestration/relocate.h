// Moving the running updater into RAM, and relaunching the updater a package carries.
#pragma once

#include <cstddef>

inline constexpr const char UPDATE_SELF_EXE[] = "/proc/self/exe";
inline constexpr const char UPDATE_RAM_COPY[] = "/tmp/memupdate";
inline constexpr const char UPDATE_PKG_UPDATER[] = "/tmp/busybox";

// Re-executes the program from a copy at "/tmp/memupdate" unless it already runs as
// "/tmp/memupdate" or "/tmp/busybox" (then 0). Does not return when the copy starts;
// otherwise -1 or the failing copy command's result.
int UPDATE_RunFromRam(char *argv[]);

// The command line that runs the unpacked updater on the package directory with the words:
// "chmod +x /tmp/busybox; /tmp/busybox update -local DIR WORDS -loop". The directory is
// shell-quoted; the words are already shell words. 0, or -1 when the line does not fit.
int UPDATE_BuildLaunchCmd(const char *pszPkgDir, const char *pszParam, char *pszCmd, size_t ulSize);

// Runs the updater unpacked to "/tmp/busybox" as a complete second update ("-local" the
// package directory, the parameter words, "-loop") and waits: 0 when it exited with 0,
// otherwise its result as FUNC_RunShell reports it (-1 when the line could not be built).
int UPDATE_LaunchPackageUpdater(const char *pszPkgDir, const char *pszParam);
