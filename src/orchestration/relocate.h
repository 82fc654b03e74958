// Moving the running updater into RAM, and relaunching the updater a package carries.
#pragma once

#include <cstddef>

inline constexpr const char UPDATE_RAM_COPY[] = "/tmp/memupdate";

// Re-executes the program from a RAM copy of its own, "/tmp/memupdate.PID", unless it
// already runs as such a copy, as "/tmp/memupdate" or as "/tmp/busybox" (then 0). Does not
// return when the copy starts; otherwise -1, after a console line naming the cause (a cut
// copy is removed).
int UPDATE_RunFromRam(char *argv[]);

// True when pszExe is "/tmp/memupdate" or this process's own RAM copy.
bool UPDATE_IsRamCopy(const char *pszExe);

// Removes RAM copies other runs left behind ("/tmp/memupdate.PID" of another process); only
// for the run that holds the update lock, since no other run of ours can then be alive.
void UPDATE_RemoveStaleRamCopies();

// Removes this run's RAM copy, "/tmp/memupdate" and "/tmp/busybox" (about 16 MB of RAM on the
// device) at the end of a run that does not reboot.
void UPDATE_RemoveRamFiles();

// The command line that runs the unpacked updater on the package directory with the words:
// "chmod +x /tmp/busybox; /tmp/busybox update -local DIR WORDS -loop". The directory is
// shell-quoted; the words are already shell words. 0, or -1 when the line does not fit.
int UPDATE_BuildLaunchCmd(const char *pszPkgDir, const char *pszParam, char *pszCmd, size_t ulSize);

// Runs the updater unpacked to "/tmp/busybox" as a complete second update ("-local" the
// package directory, the parameter words, "-loop") and waits: 0 when it exited with 0,
// otherwise its result as FUNC_RunShell reports it (-1 when the line could not be built).
int UPDATE_LaunchPackageUpdater(const char *pszPkgDir, const char *pszParam);
