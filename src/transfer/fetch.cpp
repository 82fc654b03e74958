// Fetching the package over TFTP or FTP through the device's shell tools (or over HTTP for
// the cloud transport) and reading its head text and compatible-board list.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "package/package.h"
#include "package/trust.h"
#include "request/request.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/paths.h"
#include "runtime/scratch.h"
#include "runtime/text.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

bool UPDATE_IsTftp(uint32_t ulTransType)
{
    return ulTransType == UPDATE_TRANS_TFTP || ulTransType == UPDATE_TRANS_TFTP_ALT;
}

bool UPDATE_IsShellFetch(uint32_t ulTransType)
{
    return UPDATE_IsTftp(ulTransType) || ulTransType == UPDATE_TRANS_FTP;
}

int UPDATE_FormatLoadCmd(const UPDATE_TRANSPORT_S *pstTrans, bool bMaskPassword, char *pszCmd,
                         size_t ulSize)
{
    return UPDATE_FormatFetchCmd(pstTrans, PKG_TMP_PATH, bMaskPassword, pszCmd, ulSize);
}

int UPDATE_FormatFetchCmd(const UPDATE_TRANSPORT_S *pstTrans, const char *pszLocalPath,
                          bool bMaskPassword, char *pszCmd, size_t ulSize)
{
    const uint32_t ulTransType = pstTrans->ulTransType;
    if (pszCmd == nullptr || ulSize == 0) {
        return -1;
    }
    pszCmd[0] = '\0';
    // The server address was checked as an address before; quoting it anyway costs nothing
    // for an ordinary value and keeps a stray character from reaching the shell.
    std::string remote = FUNC_ShellQuote(FUNC_OrEmpty(pstTrans->pszRemote));
    std::string pkg = FUNC_ShellQuote(FUNC_OrEmpty(pstTrans->pszName));
    if (UPDATE_IsTftp(ulTransType)) {
        return FUNC_FormatCmd(
            pszCmd, ulSize, "mkdir -p %s;tftp -g -r %s -l %s %s -b %d 2>>/var/log/update.log",
            UPDATE_TMP_DIR, pkg.c_str(), pszLocalPath, remote.c_str(), UPDATE_TFTP_BLOCK_SIZE);
    }
    if (ulTransType == UPDATE_TRANS_FTP) {
        static constexpr const char kFtpFmt[] =
            "mkdir -p %s;ftpget -u %s -p %s %s %s %s 2>>/var/log/update.log";
        std::string user = FUNC_ShellQuote(FUNC_OrEmpty(pstTrans->pszUser));
        // The mask is our own constant, not an outside value: it goes in as it is.
        std::string password = bMaskPassword ? std::string(UPDATE_PASSWORD_MASK)
                                             : FUNC_ShellQuote(FUNC_OrEmpty(pstTrans->pszPassword));
        return FUNC_FormatCmd(pszCmd, ulSize, kFtpFmt, UPDATE_TMP_DIR, user.c_str(),
                              password.c_str(), remote.c_str(), pszLocalPath, pkg.c_str());
    }
    return 0;
}

int UPDATE_BuildLoadCmd(uint32_t ulTransType, const char *pszRemote, const char *pszUser,
                        const char *pszPassword, const char *pszPkgName, const char *pszUrl,
                        char *pszCmd)
{
    if (ulTransType == UPDATE_TRANS_NIMBUS) {
        int iRet = UPDATE_HttpLoad(FUNC_OrEmpty(pszUrl));
        if (iRet != 0) {
            LOG_PRINT("download version failed.");
            UPDATE_NoteFailReason(UPDATE_REASON_FETCH);
        }
        return iRet;
    }
    // At most 511 characters: a longer line is refused rather than run cut.
    const UPDATE_TRANSPORT_S stTrans{ulTransType, pszRemote,  pszUser,
                                     pszPassword, pszPkgName, pszUrl};
    return UPDATE_FormatLoadCmd(&stTrans, false, pszCmd, UPDATE_LOAD_CMD_MAX + 1);
}

int UPDATE_GetRemoteBin(uint32_t ulTransType, const char *pszRemote, const char *pszUser,
                        const char *pszPassword, const char *pszPkgName, const char *pszUrl,
                        UPDATE_PKG_TRUST_S *pstTrust)
{
    const UPDATE_TRANSPORT_S stTrans{ulTransType, pszRemote,  pszUser,
                                     pszPassword, pszPkgName, pszUrl};
    char szCmd[UPDATE_LOAD_CMD_BUF_LEN] = {};
    int iRet = UPDATE_BuildLoadCmd(ulTransType, pszRemote, pszUser, pszPassword, pszPkgName, pszUrl,
                                   szCmd);
    if (iRet != 0) {
        LOG_PRINT("Get remote bin file failed.");
        return iRet;
    }
    if (ulTransType == UPDATE_TRANS_NIMBUS) {
        // What the download took from the bytes it wrote stands for the read pass.
        (void)UPDATE_HttpTakeDownload(pstTrust);
    }
    if (!UPDATE_IsShellFetch(ulTransType)) {
        return UPDATE_CheckPackageSignature(&stTrans, pstTrust);
    }

    LOG_PRINT("loading Program.bin....");
    // The logged line is built from the same format with the mask in the password's place,
    // so the password cannot leak through any quoting or repetition in the real line.
    char szShown[UPDATE_LOAD_CMD_BUF_LEN * 2] = {};
    if (UPDATE_FormatLoadCmd(&stTrans, true, szShown, sizeof(szShown)) == 0) {
        LOG_WRITE("loading cmd: %s", szShown);
    }

    const long lLogStart = UPDATE_LogFileSize();
    for (int iAttempt = 0; iAttempt < UPDATE_FETCH_ATTEMPTS; ++iAttempt) {
        // The client writes by name into a directory anyone may write: the name must lead to
        // the run's own file, not through a link someone planted.
        if (UPDATE_PrepareFixedName(PKG_TMP_PATH) != 0) {
            LOG_PRINT("cannot make %s the run's own: %s\n", PKG_TMP_PATH, strerror(errno));
            break;
        }
        if (CMD_Ops().RunShell(szCmd) == 0) {
            LOG_PRINT("done!");
            return UPDATE_CheckPackageSignature(&stTrans, pstTrust);
        }
        // A failed or killed fetch may leave a cut package behind: it must neither be taken
        // for a package nor keep a small "/tmp" full.
        UPDATE_RemoveFixedName(PKG_TMP_PATH);
        sleep(1);
    }
    LOG_PRINT("load bin file failed! please try again!");
    UPDATE_ReportFetchCause(lLogStart, pszPassword);
    return -1;
}

int UPDATE_GetRemoteVersion(uint32_t ulTransType, const char *pszRemote, const char *pszUser,
                            const char *pszPassword, const char *pszPkgName, const char *pszUrl,
                            char *pszHead, char *pszCompatList, UPDATE_PKG_TRUST_S *pstTrust)
{
    int iRet = UPDATE_GetRemoteBin(ulTransType, pszRemote, pszUser, pszPassword, pszPkgName, pszUrl,
                                   pstTrust);
    if (iRet != 0) {
        LOG_PRINT("Get remote bin file failed.");
        return iRet;
    }

    const char *pszPath = (UPDATE_IsShellFetch(ulTransType) || ulTransType == UPDATE_TRANS_NIMBUS)
                              ? PKG_TMP_PATH
                              : FUNC_OrEmpty(pszPkgName);
    LOG_WRITE("open file:%s", pszPath);
    if (pstTrust->iFd < 0 && UPDATE_OpenPkgTrust(pstTrust, pszPath) != 0) {
        LOG_PRINT("Get version failed (error %s)\n", strerror(errno));
        UPDATE_NoteFailReason(UPDATE_REASON_NO_PACKAGE);
        return -1;
    }
    // A short file leaves the rest zero; only an error fails.
    if (UPDATE_ReadPkgTrustHeader(pstTrust) != 0) {
        LOG_PRINT("Read version file failed!");
        UPDATE_NoteFailReason(UPDATE_REASON_BAD_PACKAGE);
        return -1;
    }
    memcpy(pszHead, pstTrust->Header, PKG_HEAD_TEXT_LEN);
    memcpy(pszCompatList, pstTrust->Header + PKG_HEAD_TEXT_LEN, PKG_COMPAT_LIST_LEN);
    // Both buffers can be full without a terminator: print them within their bounds.
    LOG_WRITE("read head:%.*s, compatlist: %.*s", static_cast<int>(PKG_HEAD_TEXT_LEN), pszHead,
              static_cast<int>(PKG_COMPAT_LIST_LEN), pszCompatList);
    return 0;
}
