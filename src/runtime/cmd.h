// The platform layer of command execution: every shell line, program and watched fetch that
// code above the runtime runs goes through one CmdOps, which defaults to real children
// (devkit/lint --deps refuses a direct FUNC_Run*, system() or popen() outside runtime/).
// Unit tests put a recorder in its place, so the command lines, their order and the results
// a step sees can be checked without running device tools.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct CMD_SAMPLER_S;

// Each member behaves like the runtime function it is named after (runtime/exec.h).
class CmdOps {
  public:
    virtual ~CmdOps() = default;
    // FUNC_RunShell: "/bin/sh -c pszCmd".
    virtual int RunShell(const char *pszCmd) = 0;
    // FUNC_RunShellCapped: the shell line with every file it writes limited. Operations
    // without children of their own have no files to limit: they run the line.
    virtual int RunShellCapped(const char *pszCmd, uint64_t ullMaxFileBytes)
    {
        (void)ullMaxFileBytes;
        return RunShell(pszCmd);
    }
    // FUNC_RunShellGroup: the shell line in a process group of its own, pfnGroup told its id.
    virtual int RunShellGroup(const char *pszCmd, void (*pfnGroup)(pid_t pgid)) = 0;
    // FUNC_RunProgram: argv[0] with argv, no shell.
    virtual int RunProgram(char *const apszArgv[]) = 0;
    // FUNC_RunCmdLine: a command line split into words, no shell.
    virtual int RunCmdLine(const char *pszCmd) = 0;
    // FUNC_RunCmdLineSampled: the same, the running child looked at by pstSampler. Operations
    // without children of their own have nothing to look at: they run the line.
    virtual int RunCmdLineSampled(const char *pszCmd, const CMD_SAMPLER_S *pstSampler)
    {
        (void)pstSampler;
        return RunCmdLine(pszCmd);
    }
    // FUNC_RunShellWatched: the shell line, ended once pszWatchFile stops growing.
    virtual int RunShellWatched(const char *pszCmd, const char *pszWatchFile, unsigned ulMaxStallMs,
                                void (*pfnSleepMs)(unsigned ulMs)) = 0;
    // FUNC_RunShellWatchedCapped: the same with the files it writes limited. Operations
    // without children of their own have no files to limit: they run the watched line.
    virtual int RunShellWatchedCapped(const char *pszCmd, const char *pszWatchFile,
                                      unsigned ulMaxStallMs, void (*pfnSleepMs)(unsigned ulMs),
                                      uint64_t ullMaxFileBytes)
    {
        (void)ullMaxFileBytes;
        return RunShellWatched(pszCmd, pszWatchFile, ulMaxStallMs, pfnSleepMs);
    }
};

// The operations in use (real children unless a test swapped them).
CmdOps &CMD_Ops();
// Replaces the operations; null restores the real ones. Returns the previous ones.
CmdOps *CMD_SetOps(CmdOps *pOps);
