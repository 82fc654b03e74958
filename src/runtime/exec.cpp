// Shell commands, child programs and the stop of the application daemons.
#include "runtime/exec.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/progress.h"
#include "runtime/text.h"

// Runs child processes and reduces their wait status to one int. FUNC_RunShell decodes what
// FUNC_RunShellRaw returns, FUNC_RunShellGroup gives the shell its own process group and lends it
// the terminal, and FUNC_RunShellWatched polls a file's size and kills a stalled group.
// FUNC_RunCmdLine splits a line into words for FUNC_RunProgram, which uses no shell. Standard
// output is flushed before each posix_spawn, so that parent and child output keep their order.
static constexpr const char LOG_MODULE[] = "update.cpp";

// Set by FUNC_KillDaemons before it runs its command, so it records the attempt and not the
// success.
int DaemonsKilled = 0;

static constexpr const char kShell[] = "/bin/sh";

// The argument vector "/bin/sh -c CMD" of one command line. posix_spawn takes the words as
// char * but does not write through them.
static std::array<char *, 4> ShellArgv(const char *pszCmd)
{
    return {const_cast<char *>(kShell), const_cast<char *>("-c"), const_cast<char *>(pszCmd),
            nullptr};
}

// Repeats a wait that a signal interrupted. With WNOHANG a result of 0 means the child still runs,
// and it is passed on unchanged.
static pid_t WaitChild(pid_t pid, int *piStatus, int iFlags)
{
    pid_t ret;
    do {
        ret = waitpid(pid, piStatus, iFlags);
    } while (ret < 0 && errno == EINTR);
    return ret;
}

// Returns the undecoded wait status: a shell that exits with 3 gives 768. -1 means it could not be
// started or waited for.
int FUNC_RunShellRaw(const char *pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    // The shell writes to the same standard output; what this process printed comes first.
    (void)fflush(stdout);
    std::array<char *, 4> apszArgv = ShellArgv(pszCmd);
    pid_t pid = -1;
    if (posix_spawn(&pid, kShell, nullptr, nullptr, apszArgv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (WaitChild(pid, &status, 0) != pid) {
        return -1;
    }
    return status;
}

int FUNC_RunShell(const char *pszCmd)
{
    int status = FUNC_RunShellRaw(pszCmd);
    if (status == 0) {
        return 0;
    }
    // The low seven bits hold the number of the signal that ended the shell, so such an end is
    // reported as -1, not as an exit code.
    if (status < 0 || (status & 0x7f) != 0) {
        return -1;
    }
    // The exit code sits in the second byte: 768 >> 8 is 3.
    return (status >> 8) & 0xff;
}

// Starts "/bin/sh -c" with every file it writes limited to ullMaxFileBytes, in a process
// group of its own when bOwnGroup. fork, not posix_spawn: the limit is set in the child alone
// (it would cut this process's own log and status files), and only async-signal-safe calls
// run between fork and exec. -1 when no child could be created.
static pid_t ForkCappedShell(std::array<char *, 4> &apszArgv, uint64_t ullMaxFileBytes,
                             bool bOwnGroup)
{
    (void)fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    struct rlimit stLimit = {static_cast<rlim_t>(ullMaxFileBytes),
                             static_cast<rlim_t>(ullMaxFileBytes)};
    struct sigaction stIgnore = {};
    stIgnore.sa_handler = SIG_IGN;
    // A write past the limit fails with EFBIG, so the client ends with its own error.
    if ((bOwnGroup && setpgid(0, 0) != 0) || setrlimit(RLIMIT_FSIZE, &stLimit) != 0 ||
        sigaction(SIGXFSZ, &stIgnore, nullptr) != 0) {
        _exit(127);
    }
    execve(kShell, apszArgv.data(), environ);
    _exit(127);
}

int FUNC_RunShellCapped(const char *pszCmd, uint64_t ullMaxFileBytes)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    std::array<char *, 4> apszArgv = ShellArgv(pszCmd);
    pid_t pid = ForkCappedShell(apszArgv, ullMaxFileBytes, false);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    if (WaitChild(pid, &status, 0) != pid) {
        return -1;
    }
    if (status == 0) {
        return 0;
    }
    if ((status & 0x7f) != 0) {
        return -1;
    }
    return (status >> 8) & 0xff;
}

namespace {

// Owns posix_spawn's attribute and file-action records.
struct SpawnSetup {
    posix_spawnattr_t stAttr{};
    posix_spawn_file_actions_t stActions{};
    // Each flag is set only after its init call succeeded, so an early return destroys no record
    // that was never initialised.
    bool bAttr = false;
    bool bActions = false;
    ~SpawnSetup()
    {
        if (bActions) {
            (void)posix_spawn_file_actions_destroy(&stActions);
        }
        if (bAttr) {
            (void)posix_spawnattr_destroy(&stAttr);
        }
    }
};

// Gives the terminal's foreground back to this process's group; SIGTTOU is held off, since
// this process asks from the background.
void TakeTerminalBack()
{
    sigset_t stTtou;
    sigset_t stOld;
    (void)sigemptyset(&stTtou);
    (void)sigaddset(&stTtou, SIGTTOU);
    (void)pthread_sigmask(SIG_BLOCK, &stTtou, &stOld);
    (void)tcsetpgrp(STDIN_FILENO, getpgrp());
    (void)pthread_sigmask(SIG_SETMASK, &stOld, nullptr);
}

} // namespace

// pfnGroup gets the group id once the shell runs and 0 once the wait is over, so that whoever
// keeps the id does not go on to signal a group that has ended, or a later one with the same
// number.
int FUNC_RunShellGroup(const char *pszCmd, void (*pfnGroup)(pid_t pgid))
{
    if (pszCmd == nullptr) {
        return -1;
    }
    (void)fflush(stdout);
    SpawnSetup setup;
    if (posix_spawnattr_init(&setup.stAttr) != 0) {
        return -1;
    }
    setup.bAttr = true;
    if (posix_spawn_file_actions_init(&setup.stActions) != 0) {
        return -1;
    }
    setup.bActions = true;
    // Group 0 asks for a new group whose id is the child's pid, which is why pid can be reported
    // as the group. The value takes effect only with the flag.
    if (posix_spawnattr_setpgroup(&setup.stAttr, 0) != 0 ||
        posix_spawnattr_setflags(&setup.stAttr, POSIX_SPAWN_SETPGROUP) != 0) {
        return -1;
    }
    // A child in a group of its own reads the terminal only from the foreground.
    bool bForeground = isatty(STDIN_FILENO) != 0 && tcgetpgrp(STDIN_FILENO) == getpgrp();
    if (bForeground &&
        posix_spawn_file_actions_addtcsetpgrp_np(&setup.stActions, STDIN_FILENO) != 0) {
        return -1;
    }
    std::array<char *, 4> apszArgv = ShellArgv(pszCmd);
    pid_t pid = -1;
    if (posix_spawn(&pid, kShell, &setup.stActions, &setup.stAttr, apszArgv.data(), environ) != 0) {
        return -1;
    }
    if (pfnGroup != nullptr) {
        pfnGroup(pid);
    }
    int status = 0;
    pid_t ret = WaitChild(pid, &status, 0);
    if (pfnGroup != nullptr) {
        pfnGroup(0);
    }
    // Comes before the check of the wait result, so that the terminal is also taken back when the
    // wait failed.
    if (bForeground) {
        TakeTerminalBack();
    }
    if (ret != pid) {
        return -1;
    }
    if (status == 0) {
        return 0;
    }
    if ((status & 0x7f) != 0) {
        return -1;
    }
    return (status >> 8) & 0xff;
}

// A missing file counts as -1, so its first appearance is growth even while it is still empty.
static long long WatchedSize(const char *pszPath)
{
    struct stat stFile {};
    return pszPath != nullptr && stat(pszPath, &stFile) == 0
               ? static_cast<long long>(stFile.st_size)
               : -1;
}

// The shell line in a process group of its own (so that the fetch tool the shell started
// ends with it), its files limited to ullMaxFileBytes unless that is 0. -1 when no child
// could be created.
static pid_t SpawnWatchedShell(std::array<char *, 4> &apszArgv, uint64_t ullMaxFileBytes)
{
    if (ullMaxFileBytes != 0) {
        return ForkCappedShell(apszArgv, ullMaxFileBytes, true);
    }
    (void)fflush(stdout);
    posix_spawnattr_t stAttr;
    if (posix_spawnattr_init(&stAttr) != 0) {
        return -1;
    }
    (void)posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETPGROUP);
    (void)posix_spawnattr_setpgroup(&stAttr, 0);
    pid_t pid = -1;
    int iSpawn = posix_spawn(&pid, kShell, nullptr, &stAttr, apszArgv.data(), environ);
    (void)posix_spawnattr_destroy(&stAttr);
    return iSpawn != 0 ? -1 : pid;
}

int FUNC_RunShellWatched(const char *pszCmd, const char *pszWatchFile, unsigned ulMaxStallMs,
                         void (*pfnSleepMs)(unsigned ulMs))
{
    return FUNC_RunShellWatchedCapped(pszCmd, pszWatchFile, ulMaxStallMs, pfnSleepMs, 0);
}

int FUNC_RunShellWatchedCapped(const char *pszCmd, const char *pszWatchFile, unsigned ulMaxStallMs,
                               void (*pfnSleepMs)(unsigned ulMs), uint64_t ullMaxFileBytes)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    std::array<char *, 4> apszArgv = ShellArgv(pszCmd);
    pid_t pid = SpawnWatchedShell(apszArgv, ullMaxFileBytes);
    if (pid < 0) {
        return -1;
    }
    static constexpr unsigned kPollMs = 50;
    long long llSeen = WatchedSize(pszWatchFile);
    unsigned ulStallMs = 0;
    for (;;) {
        int status = 0;
        pid_t ret = WaitChild(pid, &status, WNOHANG);
        if (ret == pid) {
            if (status == 0) {
                return 0;
            }
            return (status & 0x7f) != 0 ? -1 : (status >> 8) & 0xff;
        }
        if (ret < 0) {
            return -1;
        }
        long long llSize = WatchedSize(pszWatchFile);
        if (llSize > llSeen) {
            llSeen = llSize;
            ulStallMs = 0;
        } else if (ulStallMs >= ulMaxStallMs) {
            // The fetch line carries the FTP password: only its program is named.
            LOG_PRINT("no progress for %u s, command %.*s ended\n", ulMaxStallMs / 1000,
                      FUNC_ProgramWordLen(pszCmd), pszCmd);
            (void)kill(-pid, SIGKILL);
            (void)WaitChild(pid, &status, 0);
            return UPDATE_CMD_STALLED;
        }
        pfnSleepMs(kPollMs);
        ulStallMs += kPollMs;
    }
}

// Errors of posix_spawn that come from executing the program, not from creating the child.
static bool IsExecError(int err)
{
    // Errors such as EAGAIN, where no process could be created, fall to the default.
    switch (err) {
    case ENOENT:
    case EACCES:
    case ENOEXEC:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ETXTBSY:
    case EPERM:
    case E2BIG:
    case EISDIR:
        return true;
    default:
        return false;
    }
}

namespace {

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none.
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Sleeps ulMs, or less once the child behind iPidFd has ended.
void PauseForChild(int iPidFd, unsigned ulMs)
{
    if (iPidFd >= 0) {
        struct pollfd stPoll {
            iPidFd, POLLIN, 0
        };
        (void)poll(&stPoll, 1, static_cast<int>(ulMs));
        return;
    }
    struct timespec stPause {
        static_cast<time_t>(ulMs / 1000), static_cast<long>(ulMs % 1000) * 1000000L
    };
    (void)nanosleep(&stPause, nullptr);
}

// WaitChild for FUNC_RunProgram: blocking without a sampler; with one, the child is looked
// at between pauses until it has something to report.
pid_t WaitProgram(pid_t pid, int *piStatus, const CMD_SAMPLER_S *pstSampler, int iPidFd)
{
    constexpr int kFlags = WUNTRACED | WCONTINUED;
    if (pstSampler == nullptr) {
        return WaitChild(pid, piStatus, kFlags);
    }
    for (bool bFirst = true;; bFirst = false) {
        pid_t ret = WaitChild(pid, piStatus, kFlags | WNOHANG);
        if (ret != 0) {
            return ret;
        }
        // Still unreaped here, so the pid cannot name another process yet.
        if (!bFirst) {
            pstSampler->pfnSample(pid, pstSampler->pCtx);
        }
        PauseForChild(iPidFd, pstSampler->ulEveryMs);
    }
}

} // namespace

int FUNC_RunProgram(char *const apszArgv[])
{
    return FUNC_RunProgramSampled(apszArgv, nullptr);
}

int FUNC_RunProgramSampled(char *const apszArgv[], const CMD_SAMPLER_S *pstSampler)
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr) {
        LOG_PRINT("Failed to exe cmd %s\n", strerror(EFAULT));
        return 1;
    }
    (void)fflush(stdout);
    if (LogFile != nullptr) {
        (void)fflush(LogFile);
    }
    pid_t pid = -1;
    int err = posix_spawn(&pid, apszArgv[0], nullptr, nullptr, apszArgv, environ);
    if (err != 0) {
        if (IsExecError(err)) {
            LOG_PRINT("Failed to exe cmd %s\n", strerror(err));
            return 1;
        }
        LOG_PRINT("Failed to vfork %s\n", strerror(err));
        return -err;
    }
    UniqueFd pidFd(pstSampler != nullptr ? OpenPidFd(pid) : -1);
    int status = 0;
    for (;;) {
        pid_t ret = WaitProgram(pid, &status, pstSampler, pidFd.get());
        if (ret != pid) {
            LOG_PRINT("Failed to waitpid %s\n", strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(status)) {
            LOG_PRINT("%d killed by signal %d\n", pid, WTERMSIG(status));
            return -1;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSTOPPED(status)) {
            LOG_PRINT("%d stopped by signal %d\n", pid, WSTOPSIG(status));
        } else if (WIFCONTINUED(status)) {
            LOG_PRINT("%d continued by signal\n", pid);
        }
    }
}

int FUNC_RunCmdLine(const char *pszCmd)
{
    return FUNC_RunCmdLineSampled(pszCmd, nullptr);
}

int FUNC_RunCmdLineSampled(const char *pszCmd, const CMD_SAMPLER_S *pstSampler)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    size_t len = strlen(pszCmd);
    if (len >= UPDATE_CMD_LEN) {
        LOG_PRINT("Invalid argument: cmd len %d\n", static_cast<int>(len));
        return -1;
    }
    constexpr size_t kSlots = UPDATE_CMD_MAX_WORDS + 1;
    std::unique_ptr<char[]> words(new (std::nothrow) char[kSlots * UPDATE_CMD_WORD_LEN]());
    if (!words) {
        return ENOMEM;
    }
    char szLine[UPDATE_CMD_LEN];
    FUNC_CopyText(szLine, pszCmd);
    char *apszArgv[kSlots + 1] = {};
    int count = 0;
    char *save = nullptr;
    for (char *word = strtok_r(szLine, " \t", &save); word != nullptr;
         word = strtok_r(nullptr, " \t", &save)) {
        size_t wordLen = strlen(word);
        if (count >= UPDATE_CMD_MAX_WORDS || wordLen > UPDATE_CMD_WORD_LEN - 1) {
            LOG_PRINT("Invalid argument: arg num %d arg len %d\n", count,
                      static_cast<int>(wordLen));
            return -1;
        }
        char *slot = &words[static_cast<size_t>(count) * UPDATE_CMD_WORD_LEN];
        FUNC_CopyText(slot, UPDATE_CMD_WORD_LEN, word);
        apszArgv[count++] = slot;
    }
    apszArgv[count] = nullptr;
    return FUNC_RunProgramSampled(apszArgv, pstSampler);
}

int FUNC_KillDaemons()
{
    // A run that stopped the application must reboot to bring it back.
    if (UPDATE_BeginChange(UPDATE_CHANGE_DAEMONS) != 0) {
        return -1;
    }
    DaemonsKilled = 1;
    return FUNC_RunShellRaw("killall daemon core");
}

// Takes only the first line of the output, cut to ulSize - 1 characters, and keeps its newline if
// that fits. The command's exit status is not looked at: a command that prints nothing gives -1
// and an empty string.
int FUNC_ReadCmdLine(const char *pszCmd, char *pszBuf, size_t ulSize)
{
    memset(pszBuf, 0, ulSize);
    // The "e" marks the pipe close-on-exec, so programs started later do not inherit it.
    FILE *pipe = popen(pszCmd, "re");
    if (pipe == nullptr) {
        return -1;
    }
    bool got = fgets(pszBuf, static_cast<int>(ulSize), pipe) != nullptr;
    (void)pclose(pipe);
    if (!got) {
        pszBuf[0] = '\0';
        return -1;
    }
    return 0;
}
