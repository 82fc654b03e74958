// The bare files of the single-image path ("uImage", "program.img", ... and, with trusted
// keys, their signatures) fetched over TFTP or FTP through the device's shell tools, each
// attempt under the same stall bound as the worker's watch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "request/request.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/log.h"
#include "runtime/scratch.h"
#include "runtime/text.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

constexpr unsigned kPauseS = 1; // after a failed attempt

void SleepMs(unsigned ulMs)
{
    (void)usleep(static_cast<useconds_t>(ulMs) * 1000);
}

} // namespace

int UPDATE_FormatImageFetchCmd(const UPDATE_TRANSPORT_S *pstTrans, const char *pszLocalPath,
                               bool bMaskPassword, char *pszCmd, size_t ulSize)
{
    const uint32_t ulTransType = pstTrans->ulTransType;
    if (pszCmd == nullptr || ulSize == 0) {
        return -1;
    }
    pszCmd[0] = '\0';
    const std::string remote = FUNC_ShellQuote(FUNC_OrEmpty(pstTrans->pszRemote));
    const std::string remoteName = FUNC_ShellQuote(FUNC_OrEmpty(pstTrans->pszName));
    const std::string localPath = FUNC_ShellQuote(FUNC_OrEmpty(pszLocalPath));
    if (UPDATE_IsTftp(ulTransType)) {
        return FUNC_FormatCmd(pszCmd, ulSize, "tftp -g -r %s -l %s %s -b %d", remoteName.c_str(),
                              localPath.c_str(), remote.c_str(), UPDATE_TFTP_BLOCK_SIZE);
    }
    if (ulTransType == UPDATE_TRANS_FTP) {
        const std::string user = FUNC_ShellQuote(FUNC_OrEmpty(pstTrans->pszUser));
        // The mask is our own constant, not an outside value: it goes in as it is.
        const std::string password = bMaskPassword
                                         ? std::string(UPDATE_PASSWORD_MASK)
                                         : FUNC_ShellQuote(FUNC_OrEmpty(pstTrans->pszPassword));
        return FUNC_FormatCmd(pszCmd, ulSize, "ftpget -u %s -p %s %s %s %s", user.c_str(),
                              password.c_str(), remote.c_str(), localPath.c_str(),
                              remoteName.c_str());
    }
    return 0;
}

int UPDATE_FetchImageFile(const UPDATE_TRANSPORT_S *pstTrans, const char *pszLocalPath,
                          bool bReport, uint64_t ullMaxBytes)
{
    char szCmd[UPDATE_CMD_LEN] = "";
    if (UPDATE_FormatImageFetchCmd(pstTrans, pszLocalPath, false, szCmd, sizeof(szCmd)) != 0 ||
        szCmd[0] == '\0') {
        return -1;
    }
    if (bReport) {
        // The logged line is built from the same format with the mask in the password's
        // place, so the password cannot leak through any quoting in the real line.
        char szShown[UPDATE_CMD_LEN] = "";
        (void)UPDATE_FormatImageFetchCmd(pstTrans, pszLocalPath, true, szShown, sizeof(szShown));
        LOG_WRITE("loadinging....\n");
        LOG_WRITE("loading cmd: %s", szShown);
        (void)printf("\n");
        (void)fflush(stdout);
    }
    for (int i = 0; i < UPDATE_FETCH_ATTEMPTS; ++i) {
        // The client writes by name: the fixed name must lead to the run's own file.
        if (UPDATE_PrepareFixedName(pszLocalPath) != 0) {
            LOG_PRINT("cannot make %s the run's own: %s\n", pszLocalPath, strerror(errno));
            return -1;
        }
        int iFetch = CMD_Ops().RunShellWatchedCapped(
            szCmd, pszLocalPath, UPDATE_IMAGE_FETCH_MAX_STALL * 1000, SleepMs, ullMaxBytes);
        if (iFetch == 0) {
            if (bReport) {
                LOG_WRITE("loading done!");
            }
            return 0;
        }
        if (iFetch == UPDATE_CMD_STALLED) {
            // A server that fell silent once gets no more of the watch's time.
            return UPDATE_CMD_STALLED;
        }
        (void)sleep(kPauseS);
    }
    return -1;
}
