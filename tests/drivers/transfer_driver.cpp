// Test driver for the device sandbox: runs the package-acquisition functions the way the
// update worker does, one operation after another in one process, and prints what each
// returned, so the system tests can check results, files and the log.
//
//   transfer_driver OP ARGS... [OP ARGS...]
//     version TRANS REMOTE USER PASSWORD PKG URL   fetch and read the head
//     bin TRANS REMOTE USER PASSWORD PKG URL       fetch only
//     http URL                                     HTTP download
//     rate N                                       publish a progress value
//     fail CODE                                    report a failure
//     state                                        print the shared progress state
//
// The exit status is the low 8 bits of the last operation's result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/package.h"
#include "package/trust.h"
#include "runtime/log.h"
#include "runtime/progress.h"
#include "transfer/transfer.h"

namespace {

std::string ReadFile(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        return "<missing>";
    }
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    return std::string(buf, n);
}

void PrintState(const char *op, int result)
{
    UPDATE_PROGRESS_S state = UPDATE_GetProgressState();
    printf("\n@%s result=%d err=%d rate=%d done=%d file=%s\n", op, result, state.err, state.rate,
           state.done, ReadFile(UPDATE_RATE_PATH).c_str());
    fflush(stdout);
}

int Usage()
{
    fputs("usage: transfer_driver OP ARGS... (version|bin T R U P PKG URL, http URL, rate N, "
          "fail C, state)\n",
          stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    UPDATE_ClearProgressState();
    UPDATE_ClearDownloadStat();
    (void)UPDATE_OpenLog();
    int result = 0;
    for (int i = 1; i < argc;) {
        std::string op = argv[i];
        int left = argc - i - 1;
        if ((op == "version" || op == "bin") && left >= 6) {
            unsigned trans = static_cast<unsigned>(strtoul(argv[i + 1], nullptr, 0));
            if (op == "version") {
                char head[PKG_HEAD_TEXT_LEN] = {};
                char list[PKG_COMPAT_LIST_LEN] = {};
                result = UPDATE_GetRemoteVersion(trans, argv[i + 2], argv[i + 3], argv[i + 4],
                                                 argv[i + 5], argv[i + 6], head, list,
                                                 UPDATE_NewPkgTrust().get());
                PrintState("version", result);
                printf("@head=%.*s\n", static_cast<int>(sizeof(head)), head);
            } else {
                result = UPDATE_GetRemoteBin(trans, argv[i + 2], argv[i + 3], argv[i + 4],
                                             argv[i + 5], argv[i + 6],
                                             UPDATE_NewPkgTrust().get());
                PrintState("bin", result);
            }
            i += 7;
        } else if (op == "http" && left >= 1) {
            result = UPDATE_HttpLoad(argv[i + 1]);
            PrintState("http", result);
            i += 2;
        } else if (op == "rate" && left >= 1) {
            UPDATE_SetRate(static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10)));
            result = 0;
            PrintState("rate", result);
            i += 2;
        } else if (op == "fail" && left >= 1) {
            UPDATE_ReportFail(static_cast<int32_t>(strtol(argv[i + 1], nullptr, 10)));
            result = 0;
            PrintState("fail", result);
            i += 2;
        } else if (op == "state") {
            PrintState("state", result);
            i += 1;
        } else {
            return Usage();
        }
    }
    UPDATE_CloseLog();
    return result & 0xff;
}
