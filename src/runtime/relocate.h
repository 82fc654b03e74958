// Moving the running updater into RAM, and running the updater a package carries as a
// second update under the watch. Both live here, below every module that starts them (the
// entry relocates, the hand-over and the delegation relaunch); whether code out of a package
// may run at all is decided above, by UPDATE_LaunchPackageUpdater (install/install.h).
#pragma once

#include <cstddef>

inline constexpr const char UPDATE_RAM_COPY[] = "/tmp/memupdate";

// Name of the applet host and of a package's unpacked updater in the run's private directory;
// "/tmp/busybox" is a link of the run to it.
inline constexpr const char UPDATE_APPLET_HOST_NAME[] = "busybox";

// Copies the running executable to NAME in the run's private directory (a new file, mode
// 0700, checked to be the one written); 0, or -1 with errno (a cut copy is removed).
int UPDATE_CopySelfTo(const char *pszName);

// Re-executes the program from a RAM copy of its own in the run's private directory, unless
// it already runs from that directory, as "/tmp/memupdate" or as "/tmp/busybox" (then 0). Does not
// return when the copy starts; otherwise -1, after a console line naming the cause (a cut
// copy is removed).
int UPDATE_RunFromRam(char *argv[]);

// True when pszExe is "/tmp/memupdate" or a file in the run's private directory.
bool UPDATE_IsRamCopy(const char *pszExe);

// Removes RAM copies other runs left behind ("/tmp/memupdate.PID" of another process); only
// for the run that holds the update lock, since no other run of ours can then be alive.
void UPDATE_RemoveStaleRamCopies();

// Removes this run's RAM copy and applet host, "/tmp/memupdate" and "/tmp/busybox" (about 16 MB of
// RAM on the device) at the end of a run that does not reboot.
void UPDATE_RemoveRamFiles();

// Makes "/tmp/busybox" a link of this run to the applet host in its private directory: the
// file already there (the relaunched updater running as it), else pszAltHost when root owns
// it and nobody else may write it (a hard link to the checked file), else a hard link to this
// run's RAM copy, else a new copy of the program. 0, or -1 after a log record.
int UPDATE_ProvideAppletHost(const char *pszAltHost);

// The command line that runs the unpacked updater on the package directory with the words:
// "chmod +x /tmp/busybox; /tmp/busybox update -local DIR WORDS -loop". The directory is
// shell-quoted; the words are already shell words. 0, or -1 when the line does not fit.
int UPDATE_BuildLaunchCmd(const char *pszPkgDir, const char *pszParam, char *pszCmd, size_t ulSize);

// Runs the command line built by UPDATE_BuildLaunchCmd in its own process group and waits.
// The group and pszProgressFile, the file the child publishes its progress into (a constant
// or static string), are named to the watch while it runs (UPDATE_SetChildUpdater). 0 when
// the child exited with 0, otherwise its result as FUNC_RunShell reports it.
int UPDATE_RunPackageUpdater(const char *pszCmd, const char *pszProgressFile);
