// Real children behind CmdOps.
#include "runtime/cmd.h"

#include "runtime/exec.h"

namespace {

class ChildCmdOps final : public CmdOps {
  public:
    int RunShell(const char *pszCmd) override { return FUNC_RunShell(pszCmd); }
    int RunShellCapped(const char *pszCmd, uint64_t ullMaxFileBytes) override
    {
        return FUNC_RunShellCapped(pszCmd, ullMaxFileBytes);
    }
    int RunShellGroup(const char *pszCmd, void (*pfnGroup)(pid_t pgid)) override
    {
        return FUNC_RunShellGroup(pszCmd, pfnGroup);
    }
    int RunProgram(char *const apszArgv[]) override { return FUNC_RunProgram(apszArgv); }
    int RunCmdLine(const char *pszCmd) override { return FUNC_RunCmdLine(pszCmd); }
    int RunCmdLineSampled(const char *pszCmd, const CMD_SAMPLER_S *pstSampler) override
    {
        return FUNC_RunCmdLineSampled(pszCmd, pstSampler);
    }
    int RunShellWatched(const char *pszCmd, const char *pszWatchFile, unsigned ulMaxStallMs,
                        void (*pfnSleepMs)(unsigned ulMs)) override
    {
        return FUNC_RunShellWatched(pszCmd, pszWatchFile, ulMaxStallMs, pfnSleepMs);
    }
    int RunShellWatchedCapped(const char *pszCmd, const char *pszWatchFile, unsigned ulMaxStallMs,
                              void (*pfnSleepMs)(unsigned ulMs), uint64_t ullMaxFileBytes) override
    {
        return FUNC_RunShellWatchedCapped(pszCmd, pszWatchFile, ulMaxStallMs, pfnSleepMs,
                                          ullMaxFileBytes);
    }
};

ChildCmdOps g_childOps;
CmdOps *g_pOps = &g_childOps;

} // namespace

CmdOps &CMD_Ops()
{
    return *g_pOps;
}

// The object is referenced, not owned, so pOps must outlive its use. Passing the returned pointer
// to a later call puts the earlier operations back.
CmdOps *CMD_SetOps(CmdOps *pOps)
{
    CmdOps *pPrev = g_pOps;
    g_pOps = pOps != nullptr ? pOps : &g_childOps;
    return pPrev;
}
