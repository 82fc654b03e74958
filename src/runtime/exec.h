// Running the device's shell commands and child programs, one at a time per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Set once the application daemons were stopped in this process.
extern int DaemonsKilled;

inline constexpr size_t UPDATE_CMD_LEN = 512;     // command-line buffers
inline constexpr int UPDATE_CMD_MAX_WORDS = 30;   // words of FUNC_RunCmdLine
inline constexpr size_t UPDATE_CMD_WORD_LEN = 64; // word slot, 63 characters

// Runs pszCmd through "/bin/sh -c" and waits: 0, the exit code, or -1 when the command was
// ended or stopped by a signal or no status could be had.
int FUNC_RunShell(const char *pszCmd);

// FUNC_RunShell for a child that may have to be ended from another thread: the shell runs
// in a process group of its own (given the terminal's foreground while it runs, when this
// process had it, so a prompt of the child still reads the operator's answer). pfnGroup, when
// set, is told the group's id once the shell runs and 0 once it has ended and was reaped.
int FUNC_RunShellGroup(const char *pszCmd, void (*pfnGroup)(pid_t pgid));

// FUNC_RunShell with every file the command writes limited to ullMaxFileBytes: a write past
// it fails (EFBIG) instead of growing the file, so a fetch of an oversized file ends at the
// limit rather than after the whole file. Also limits the command's appends to a log that is
// already larger; meant for a fetch whose output is small by nature (a signature).
int FUNC_RunShellCapped(const char *pszCmd, uint64_t ullMaxFileBytes);

// The undecoded wait status of "/bin/sh -c pszCmd" (-1 when the shell could not be run).
int FUNC_RunShellRaw(const char *pszCmd);

// Result of a watched command that was ended for making no progress.
inline constexpr int UPDATE_CMD_STALLED = -2;

// Runs pszCmd through "/bin/sh -c" like FUNC_RunShell, but ends it (its whole process group)
// with UPDATE_CMD_STALLED once pszWatchFile has not grown for ulMaxStallMs; the clock is the
// sum of the pauses pfnSleepMs was asked for between polls. Otherwise FUNC_RunShell's result.
int FUNC_RunShellWatched(const char *pszCmd, const char *pszWatchFile, unsigned ulMaxStallMs,
                         void (*pfnSleepMs)(unsigned ulMs));

// FUNC_RunShellWatched with every file the command writes limited to ullMaxFileBytes, as
// FUNC_RunShellCapped does (0: no limit).
int FUNC_RunShellWatchedCapped(const char *pszCmd, const char *pszWatchFile, unsigned ulMaxStallMs,
                               void (*pfnSleepMs)(unsigned ulMs), uint64_t ullMaxFileBytes);

// Runs argv[0] (an absolute path, no search) with argv and the current environment, waits,
// and returns its exit code, -1 when it was killed or waiting failed, 1 when the program
// could not be executed, or a negative value when no child could be created.
int FUNC_RunProgram(char *const apszArgv[]);

// Splits a command line at spaces and tabs (at most 30 words of at most 63 characters,
// fewer than 512 characters in all) and runs it with FUNC_RunProgram.
int FUNC_RunCmdLine(const char *pszCmd);

// Looks at a running child now and then: pfnSample is called with the child's pid about
// every ulEveryMs while it runs (never after it has ended and been reaped), on the thread
// that waits for it.
struct CMD_SAMPLER_S {
    void (*pfnSample)(pid_t pid, void *pCtx);
    void *pCtx;
    unsigned ulEveryMs;
};

// FUNC_RunProgram and FUNC_RunCmdLine with a sampler; a null sampler waits as they do.
// The wait sleeps between the samples and ends as soon as the child does where the kernel
// can say so (a pidfd); elsewhere within one interval.
int FUNC_RunProgramSampled(char *const apszArgv[], const CMD_SAMPLER_S *pstSampler);
int FUNC_RunCmdLineSampled(const char *pszCmd, const CMD_SAMPLER_S *pstSampler);

// Stops the application daemons ("killall daemon core") and sets DaemonsKilled, after
// recording the change (UPDATE_BeginChange); -1 without stopping them once the run's record
// is closed.
int FUNC_KillDaemons();

// Runs pszCmd through a pipe and reads the first line of its output (at most
// ulSize - 1 characters, line end kept) into a zero-filled pszBuf. 0 when a line was read,
// -1 when the pipe could not be started or printed nothing.
int FUNC_ReadCmdLine(const char *pszCmd, char *pszBuf, size_t ulSize);
