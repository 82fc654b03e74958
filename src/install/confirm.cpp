// The operator's confirmation before a boot-loader update: a raw terminal, the program's own
// echo and line editing, and the terminal restored on every way out.
#include "install/install.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "runtime/log.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

char UserInput[INSTALL_INPUT_LEN];

namespace {

constexpr size_t kMaxAnswer = INSTALL_INPUT_LEN - 1;
constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kBackspace = 8;
constexpr unsigned char kEscape = 27;
constexpr unsigned char kBracket = '[';

// Signals that end the process by default; while the terminal is raw they first restore it.
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct termios SavedAttrs;
volatile sig_atomic_t AttrsSaved = 0;
struct sigaction OldActions[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];

void RestoreOnSignal(int iSig)
{
    if (AttrsSaved != 0) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &SavedAttrs);
    }
    for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i) {
        if (kFatalSignals[i] == iSig) {
            (void)sigaction(iSig, &OldActions[i], nullptr);
        }
    }
    (void)raise(iSig);
}

// The process may also end while the question is open (the watch gave up and the main thread
// returned); the terminal is then restored on the way out.
void RestoreAtExit()
{
    if (AttrsSaved != 0) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &SavedAttrs);
    }
}

void InstallSignalRestore()
{
    static bool bAtExit = false;
    if (!bAtExit) {
        bAtExit = atexit(RestoreAtExit) == 0;
    }
    struct sigaction stAction = {};
    stAction.sa_handler = RestoreOnSignal;
    (void)sigemptyset(&stAction.sa_mask);
    for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i) {
        // A signal the starter ignores (a shell's background job ignores SIGINT and SIGQUIT)
        // ends nothing, so it stays ignored: a handler would make it end the question.
        if (sigaction(kFatalSignals[i], nullptr, &OldActions[i]) == 0 &&
            OldActions[i].sa_handler != SIG_IGN) {
            (void)sigaction(kFatalSignals[i], &stAction, nullptr);
        }
    }
}

void RemoveSignalRestore()
{
    for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i) {
        (void)sigaction(kFatalSignals[i], &OldActions[i], nullptr);
    }
}

void Echo(const char *pszText)
{
    (void)fputs(pszText, stdout);
    (void)fflush(stdout);
}

} // namespace

int FUNC_GetInputLine(char *pszBuf)
{
    size_t ulLen = 0;
    bool bEscape = false;
    bool bBracket = false;
    for (;;) {
        unsigned char ucByte = 0;
        ssize_t n = read(STDIN_FILENO, &ucByte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || ucByte == kCarriageReturn) {
            break;
        }
        if (ucByte >= 'A' && ucByte <= 'D' && bBracket) {
            bEscape = false;
            bBracket = false;
            continue;
        }
        if (ucByte == kBackspace) {
            if (ulLen > 0) {
                --ulLen;
                Echo("\b \b");
            }
            continue;
        }
        if (ucByte == kEscape) {
            bEscape = true;
            continue;
        }
        if (ucByte == kBracket) {
            if (bEscape) {
                bBracket = true;
            }
            continue;
        }
        if (ucByte >= 32 && ucByte <= 126) {
            // Beyond the answer's length nothing is stored, and nothing is shown either, so
            // the console always shows the answer as it will be judged.
            if (ulLen < kMaxAnswer) {
                pszBuf[ulLen++] = static_cast<char>(ucByte);
                char szEcho[2] = {static_cast<char>(ucByte), '\0'};
                Echo(szEcho);
            }
        }
    }
    pszBuf[ulLen] = '\0';
    return 0;
}

int UPDATE_ConfirmUpdate()
{
    struct termios stWork = {};
    bool bHaveAttrs = tcgetattr(STDIN_FILENO, &SavedAttrs) == 0;
    stWork = SavedAttrs;
    stWork.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    Echo("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    Echo("\r\nplease confirm (y/n):");

    if (bHaveAttrs) {
        AttrsSaved = 1;
        InstallSignalRestore();
    }
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0) {
        LOG_WRITE("Set Attributes First Failed!");
    }
    cfmakeraw(&stWork);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0) {
        LOG_WRITE("Set Attributes Second Failed!");
    }

    memset(UserInput, 0, sizeof(UserInput));
    (void)FUNC_GetInputLine(UserInput);

    if (bHaveAttrs) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &SavedAttrs);
        RemoveSignalRestore();
        AttrsSaved = 0;
    }
    UserInput[kMaxAnswer] = '\0';

    return strcmp(UserInput, "yes") == 0 || strcmp(UserInput, "y") == 0 ? 0 : -1;
}
