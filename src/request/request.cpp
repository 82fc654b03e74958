// The builders that turn a request back into package paths and relaunch words, for the
// stages that fetch the package and hand a request on to another updater.
#include "request/request.h"

#include <cstring>
#include <string>

#include "package/package.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

int UPDATE_BuildPkgPath(const UPDATE_REQUEST_S *pstRequest, char *pszRemoteName, char *pszLocalPath)
{
    pszRemoteName[0] = '\0';
    pszLocalPath[0] = '\0';
    if (pstRequest->TransType == UPDATE_TRANS_NIMBUS) {
        if ((pstRequest->CutFlag & UPDATE_CUT_URL) != 0) {
            // The URL may carry a password in its user part: it is not shown.
            LOG_PRINT("url too long, max %u characters\n",
                      static_cast<unsigned>(sizeof(pstRequest->url) - 1));
            return -1;
        }
        // The download always lands in "/tmp/Program.bin", whatever "-P" says: a package
        // under that path was never fetched by this run, and its table or payload must not
        // be used with the download's head.
        FUNC_CopyText(pszRemoteName, UPDATE_PATH_LEN, PKG_TMP_PATH);
        FUNC_CopyText(pszLocalPath, UPDATE_PATH_LEN, PKG_TMP_PATH);
        return 0;
    }
    if (pstRequest->PathFlag == 1) {
        std::string remote = std::string(pstRequest->path) + "/" + PKG_FILE_NAME;
        if (remote.size() > UPDATE_PATH_LEN - 1) {
            LOG_PRINT("package path %s too long, max %u characters\n", remote.c_str(),
                      static_cast<unsigned>(UPDATE_PATH_LEN - 1));
            return -1;
        }
        FUNC_CopyText(pszRemoteName, UPDATE_PATH_LEN, remote);
        switch (pstRequest->TransType) {
        case UPDATE_TRANS_TFTP:
        case UPDATE_TRANS_FTP:
        case UPDATE_TRANS_TFTP_ALT:
            FUNC_CopyText(pszLocalPath, UPDATE_PATH_LEN, PKG_TMP_PATH);
            break;
        default:
            FUNC_CopyText(pszLocalPath, UPDATE_PATH_LEN, remote);
            break;
        }
        return 0;
    }
    FUNC_CopyText(pszRemoteName, UPDATE_PATH_LEN, PKG_FILE_NAME);
    FUNC_CopyText(pszLocalPath, UPDATE_PATH_LEN, PKG_TMP_PATH);
    return 0;
}

namespace {

struct TYPE_WORD_S {
    uint32_t ulKinds;
    const char *pszWord;
};
constexpr TYPE_WORD_S kTypeWords[] = {
    {IMAGE_UIMAGE, "uImage "},
    {IMAGE_PROGRAM, "program "},
    {IMAGE_UBOOT, "uboot "},
    {IMAGE_CONFIG, "config "},
    {IMAGE_ACTIVEX, "activex "},
    {IMAGE_SLAVE_UBOOT, "slaveuboot "},
    {IMAGE_SLAVE_KERNEL, "slavekernel "},
    {IMAGE_SLAVE_PROGRAM, "slaveprogram "},
    {IMAGE_TVCONFIG, "tvconfig "},
    {IMAGE_ALL_MAIN, "all "},
};

const char *TypeWord(uint32_t ulKinds)
{
    for (const auto &entry : kTypeWords) {
        if (entry.ulKinds == ulKinds) {
            return entry.pszWord;
        }
    }
    return nullptr;
}

// The words that ask a new updater on this board for exactly ulKinds: "all " for the main
// kinds the board supports, taken together (the parser narrows "all" to them), then one word
// per further kind in bit order. UPDATE_PARAM_NO_WORD when a kind has no word.
int AppendKindWords(uint32_t ulKinds, uint32_t ulBoard, char *pszBuf, size_t ulBufSize)
{
    int iRet = 0;
    const uint32_t ulAll = IMAGE_ALL_MAIN & ulBoard;
    if (ulAll != 0 && (ulKinds & ulAll) == ulAll) {
        iRet |= FUNC_AppendText(pszBuf, ulBufSize, "all ");
        ulKinds &= ~ulAll;
    }
    for (uint32_t ulBit = 1; ulKinds != 0 && ulBit != 0; ulBit <<= 1U) {
        if ((ulKinds & ulBit) == 0) {
            continue;
        }
        const char *pszWord = TypeWord(ulBit);
        if (pszWord == nullptr) {
            return UPDATE_PARAM_NO_WORD;
        }
        iRet |= FUNC_AppendText(pszBuf, ulBufSize, pszWord);
        ulKinds &= ~ulBit;
    }
    return iRet != 0 ? -1 : 0;
}

} // namespace

int UPDATE_AppendTypeWord(uint32_t ulKinds, int iQuiet, char *pszBuf, size_t ulBufSize)
{
    const char *pszWord = TypeWord(ulKinds);
    if (pszWord != nullptr) {
        return FUNC_AppendText(pszBuf, ulBufSize, pszWord);
    }
    return iQuiet == 1 ? 0 : FUNC_AppendText(pszBuf, ulBufSize, "all ");
}

int UPDATE_AppendFlagWords(uint16_t usForce, uint16_t usReboot, char *pszBuf, size_t ulBufSize)
{
    int iRet = 0;
    if (usForce == 1) {
        iRet |= FUNC_AppendText(pszBuf, ulBufSize, " -f");
    }
    iRet |= FUNC_AppendText(pszBuf, ulBufSize, usReboot == 1 ? " -r" : " -w");
    return iRet != 0 ? -1 : 0;
}

int UPDATE_BuildRelaunchParam(const UPDATE_REQUEST_S *pstRequest, uint32_t ulBoardKinds,
                              const char *pszUnknownWords, char *pszBuf, size_t ulBufSize)
{
    if (ulBufSize == 0) {
        return -1;
    }
    pszBuf[0] = '\0';
    int iRet = AppendKindWords(pstRequest->UpdateType & ~static_cast<uint32_t>(IMAGE_UPDATE),
                               ulBoardKinds, pszBuf, ulBufSize);
    if (iRet == UPDATE_PARAM_NO_WORD) {
        pszBuf[0] = '\0';
        return iRet;
    }
    // A check must stay a check in the new updater: without "-c" it would install and reboot.
    if (pstRequest->CheckFlag == 1) {
        iRet |= FUNC_AppendText(pszBuf, ulBufSize, "-c ");
    }
    if (pstRequest->ForceFlag == 1) {
        iRet |= FUNC_AppendText(pszBuf, ulBufSize, "-f ");
    }
    if (pstRequest->RebootFlag == 0) {
        iRet |= FUNC_AppendText(pszBuf, ulBufSize, "-w ");
    }
    if (pszUnknownWords != nullptr) {
        iRet |= FUNC_AppendText(pszBuf, ulBufSize, pszUnknownWords);
    }
    return iRet != 0 ? -1 : 0;
}

bool UPDATE_HasSource(const UPDATE_REQUEST_S *pstRequest)
{
    switch (pstRequest->TransType) {
    case UPDATE_TRANS_TFTP:
    case UPDATE_TRANS_TFTP_ALT:
    case UPDATE_TRANS_FTP:
        return pstRequest->remote[0] != '\0';
    case UPDATE_TRANS_NIMBUS:
        return pstRequest->url[0] != '\0';
    default:
        return pstRequest->PathFlag == 1 && pstRequest->path[0] != '\0';
    }
}
