// The package's signature: fetched from where the package came from and checked against the
// keys built into this binary, right after the package arrived and before any of its fields
// is read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "package/package.h"
#include "package/trust.h"
#include "request/request.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/scratch.h"
#include "runtime/text.h"
#include "signature/signature.h"
#include "transfer/curl_handle.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

// Removes a file this run fetched; a missing one is no error.
void RemoveFetched(const std::string &path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG_WRITE("remove %s failed (error %s)", path.c_str(), strerror(errno));
    }
    UPDATE_RemoveFixedName(path.c_str());
}

// The signature over TFTP or FTP: the same server, the same client, the same command line as
// the package's, with ".minisig" after both names.
void FetchByShell(const UPDATE_TRANSPORT_S &stPkg, const std::string &localPath)
{
    const std::string remoteName = std::string(FUNC_OrEmpty(stPkg.pszName)) + SIGN_SUFFIX;
    UPDATE_TRANSPORT_S stSig = stPkg;
    stSig.pszName = remoteName.c_str();
    char szCmd[UPDATE_LOAD_CMD_BUF_LEN] = {};
    char szShown[UPDATE_LOAD_CMD_BUF_LEN * 2] = {};
    if (UPDATE_FormatFetchCmd(&stSig, localPath.c_str(), false, szCmd, UPDATE_LOAD_CMD_MAX + 1) !=
            0 ||
        szCmd[0] == '\0') {
        LOG_WRITE("signature fetch command too long, not run");
        return;
    }
    if (UPDATE_FormatFetchCmd(&stSig, localPath.c_str(), true, szShown, sizeof(szShown)) == 0) {
        LOG_WRITE("loading cmd: %s", szShown);
    }
    for (int iAttempt = 0; iAttempt < UPDATE_FETCH_ATTEMPTS; ++iAttempt) {
        if (UPDATE_PrepareFixedName(localPath.c_str()) != 0) {
            break;
        }
        // The limit keeps an oversized answer from being fetched whole: a file one byte past
        // the largest signature is enough to refuse it.
        if (CMD_Ops().RunShellCapped(szCmd, SIGN_FILE_MAX + 1) == 0) {
            return;
        }
        // Another attempt would fetch the same oversized file again; what arrived is left
        // for the check, which refuses it.
        if (FUNC_GetFileSize(localPath.c_str()) > static_cast<int64_t>(SIGN_FILE_MAX)) {
            LOG_WRITE("signature %s is larger than %zu bytes, fetch stopped", remoteName.c_str(),
                      SIGN_FILE_MAX);
            return;
        }
        // The same attempts and pause as the package's fetch: a missing signature costs
        // the same two seconds as a missing package.
        if (iAttempt + 1 < UPDATE_FETCH_ATTEMPTS) {
            sleep(1);
        }
    }
    // A client can leave a partial file behind after a failure: only a whole answer counts.
    RemoveFetched(localPath);
}

size_t CollectBody(void *pData, size_t ulSize, size_t ulCount, void *pUser)
{
    auto *pBody = static_cast<std::string *>(pUser);
    const size_t ulLen = ulSize * ulCount;
    if (pBody->size() + ulLen > SIGN_FILE_MAX) {
        return 0; // not a signature file: abort the transfer
    }
    pBody->append(static_cast<const char *>(pData), ulLen);
    return ulLen;
}

// The signature of a cloud package: the package's URL plus ".minisig".
void FetchByHttp(const char *pszUrl, const std::string &localPath)
{
    const std::string url = std::string(FUNC_OrEmpty(pszUrl)) + SIGN_SUFFIX;
    UniqueCurl curl(curl_easy_init());
    CURL *pCurl = curl.get();
    if (pCurl == nullptr) {
        return;
    }
    std::string body;
    (void)curl_easy_setopt(pCurl, CURLOPT_URL, url.c_str());
    (void)curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_FAILONERROR, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, 5L);
    UPDATE_CurlKeepRedirectsSecure(pCurl, url.c_str());
    (void)curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, 30L);
    (void)curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, 120L);
    (void)curl_easy_setopt(pCurl, CURLOPT_USERAGENT, UPDATE_HttpUserAgent());
    (void)curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, CollectBody);
    (void)curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &body);
    UPDATE_CurlUseDeviceTrust(pCurl);
    CURLcode eRet = curl_easy_perform(pCurl);
    curl.reset();
    if (eRet != CURLE_OK) {
        LOG_WRITE("signature download failed (%d)", static_cast<int>(eRet));
        return;
    }
    UniqueFile file(UPDATE_PrepareFixedName(localPath.c_str()) == 0 ? fopen(localPath.c_str(), "we")
                                                                    : nullptr);
    if (!file || fwrite(body.data(), 1, body.size(), file.get()) != body.size()) {
        LOG_WRITE("signature %s not written", localPath.c_str());
        file.reset();
        RemoveFetched(localPath);
    }
}

} // namespace

int UPDATE_CheckPackageSignature(const UPDATE_TRANSPORT_S *pstTrans, UPDATE_PKG_TRUST_S *pstTrust)
{
    const uint32_t ulTransType = pstTrans->ulTransType;
    if (SIGN_TrustedKeyCount() == 0) {
        return 0;
    }
    pstTrust->iVerified = 0;
    const bool bShell = UPDATE_IsShellFetch(ulTransType);
    const bool bFetched = bShell || ulTransType == UPDATE_TRANS_NIMBUS;
    const std::string pkgPath = bFetched ? PKG_TMP_PATH : FUNC_OrEmpty(pstTrans->pszName);
    const std::string sigPath = pkgPath + SIGN_SUFFIX;
    if (bFetched) {
        // A signature left by an earlier run must not stand in for this package's.
        RemoveFetched(sigPath);
        if (bShell) {
            FetchByShell(*pstTrans, sigPath);
        } else {
            FetchByHttp(pstTrans->pszUrl, sigPath);
        }
    }

    auto pstVerified = std::make_unique<SIGN_VERIFIED_S>();
    int iResult = SIGN_OK;
    // Only a good signature lets package code run later; an accepted missing one does not.
    if (SIGN_CheckPackageWithTrustedKeys(pstTrust, pkgPath.c_str(), sigPath.c_str(),
                                         pstVerified.get(), &iResult)) {
        return 0;
    }
    // Only what this run fetched is removed; a package the operator supplied stays his.
    UPDATE_ClosePkgTrust(pstTrust);
    if (bFetched) {
        RemoveFetched(pkgPath);
        RemoveFetched(sigPath);
    }
    return UPDATE_ERR_SIGNATURE;
}
