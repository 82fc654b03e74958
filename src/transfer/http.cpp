// The HTTP(S) download of the package with libcurl's easy interface: a stalled transfer is
// abandoned after 30 s below 1 byte/s and continued from where it stopped, and every
// progress report becomes the download status file and the first half of the progress.
//
// The progress callback is libcurl's older double-valued form, what this tool has always
// used, so its deprecation note is silenced here; byte counts and offsets are curl_off_t, which
// is 64-bit on every target, so a package past 2 GiB is counted right on a 32-bit board too.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <sys/socket.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "package/package.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/progress.h"
#include "runtime/text.h"
#include "transfer/curl_handle.h"
#include "transfer/transfer.h"
#include "update_config.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

static constexpr long kLowSpeedLimit = 1; // bytes per second
static constexpr long kLowSpeedTime = 30; // seconds
static constexpr long kMaxRedirs = 3;
static constexpr long kHttpOk = 200;
static constexpr long kHttpPartial = 206;
static constexpr char kProgressData[] = "*";
// The socket's receive buffer never takes more than this share of the free memory.
static constexpr uint64_t kRcvBufFreeShare = 16;
static constexpr uint64_t kRcvBufMin = 64ULL * 1024;

DOWNLOAD_STAT_S DownloadStat = {};

// Status and rate last written by the progress callback: a report that changes neither is
// not written again (libcurl reports once per received chunk).
static uint32_t LastStatWritten = UINT32_MAX;
static uint32_t LastRateWritten = UINT32_MAX;

// Set once the watch gave up on the update: a transfer still running is ended at its next
// progress report, so it cannot announce a running download after the failure.
static std::atomic<int> DownloadAbandoned{0};

// The errno of the last write into the package file that failed (a full "/tmp"), for the
// cause the operator is told.
static std::atomic<int> WriteErrno{0};

void UPDATE_AbandonDownload()
{
    DownloadAbandoned.store(1);
}

// Where a download is written until it is complete: only a whole package ever carries the
// package's name, so a cut one can never be taken for "already present" by a later run.
static int PartialPath(const char *pszSavePath, char *pszBuf, size_t ulSize)
{
    int iLen = snprintf(pszBuf, ulSize, "%s%s", pszSavePath, UPDATE_PARTIAL_SUFFIX);
    return iLen < 0 || static_cast<size_t>(iLen) >= ulSize ? -1 : 0;
}

void UPDATE_RemovePartialDownload()
{
    char szPartial[sizeof(DownloadStat.SavePath) + sizeof(UPDATE_PARTIAL_SUFFIX)];
    if (PartialPath(PKG_TMP_PATH, szPartial, sizeof(szPartial)) == 0) {
        (void)unlink(szPartial);
    }
}

void UPDATE_ClearDownloadStat()
{
    ProgressGuard guard;
    DownloadStat = {};
    LastStatWritten = UINT32_MAX;
    LastRateWritten = UINT32_MAX;
}

// A byte count as the 32-bit value the resume test compares: libcurl reports an unknown
// length as -1, which must wrap like an integer rather than be undefined.
static uint32_t TruncU32(curl_off_t llValue)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(llValue));
}

// The percentage of the request received; 0 while the total is unknown, never above 100.
static uint32_t PercentOf(double dNow, double dTotal)
{
    if (!(dTotal > 0) || !(dNow > 0)) {
        return 0;
    }
    double dRate = dNow * 100 / dTotal;
    return dRate >= 100 ? 100u : static_cast<uint32_t>(dRate);
}

size_t UPDATE_HttpWrite(void *pData, size_t ulSize, size_t ulCount, void *pStream)
{
    auto *pFile = static_cast<FILE *>(pStream);
    size_t ulWritten = fwrite(pData, ulSize, ulCount, pFile);
    if (ulWritten != ulCount) {
        WriteErrno.store(errno);
    }
    (void)fflush(pFile);
    // Bounds the load a download puts on the device.
    struct timespec pause = {0, 1000000};
    (void)nanosleep(&pause, nullptr);
    return ulWritten;
}

int UPDATE_HttpProgress(void *pClient, double dDlTotal, double dDlNow, double dUlTotal,
                        double dUlNow)
{
    (void)pClient;
    (void)dUlTotal;
    (void)dUlNow;
    if (DownloadAbandoned.load() != 0) {
        return 1;
    }
    bool bChanged;
    {
        ProgressGuard guard;
        DownloadStat.Stat = UPDATE_DL_RUNNING;
        DownloadStat.Total = dDlTotal;
        DownloadStat.Now = dDlNow;
        DownloadStat.DownladRate = PercentOf(dDlNow, dDlTotal);
        bChanged =
            DownloadStat.Stat != LastStatWritten || DownloadStat.DownladRate != LastRateWritten;
        LastStatWritten = DownloadStat.Stat;
        LastRateWritten = DownloadStat.DownladRate;
    }

    // The files are written after the lock is released: the publisher takes it again.
    if (bChanged) {
        (void)UPDATE_WriteDownloadStat();
    }
    return 0;
}

int UPDATE_HttpRcvBufBudget(uint64_t ullFreeBytes)
{
    auto ullBudget =
        std::min<uint64_t>({UPDATE_HTTP_RCVBUF, ullFreeBytes / kRcvBufFreeShare, INT_MAX});
    return ullBudget < kRcvBufMin ? 0 : static_cast<int>(ullBudget);
}

// The receive buffer of the download's socket: the write callback pauses after every chunk,
// and whatever the server sends meanwhile must fit into the socket, or the next chunk is
// only what arrived during the pause. Bounded by the build setting and by a share of the
// free memory, so that a small device keeps its memory for the install that follows.
static int HttpSocketOptions(void *pClient, curl_socket_t iFd, curlsocktype ePurpose)
{
    (void)pClient;
    struct sysinfo stInfo = {};
    if (ePurpose != CURLSOCKTYPE_IPCXN || sysinfo(&stInfo) != 0) {
        return CURL_SOCKOPT_OK;
    }
    int iSize = UPDATE_HttpRcvBufBudget(static_cast<uint64_t>(stInfo.freeram) * stInfo.mem_unit);
    // The forced form passes the system-wide cap (root only); the plain one is capped by it.
    if (iSize > 0 && setsockopt(iFd, SOL_SOCKET, SO_RCVBUFFORCE, &iSize, sizeof(iSize)) != 0) {
        (void)setsockopt(iFd, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof(iSize));
    }
    return CURL_SOCKOPT_OK;
}

bool UPDATE_HttpRedirectRefused(const char *pszUrl, int iCurlCode)
{
    return iCurlCode == CURLE_UNSUPPORTED_PROTOCOL && UPDATE_IsHttpsUrl(pszUrl);
}

// The Content-Range of the last answer's headers, as its text; empty when it had none. A new
// status line (a redirect's next answer) starts afresh.
struct HTTP_ANSWER_S {
    char szContentRange[128];
};

static size_t HttpHeader(char *pData, size_t ulSize, size_t ulCount, void *pvAnswer)
{
    auto *pstAnswer = static_cast<HTTP_ANSWER_S *>(pvAnswer);
    const size_t ulLen = ulSize * ulCount;
    std::string_view line(pData, ulLen);
    static constexpr std::string_view kRange = "content-range:";
    if (line.starts_with("HTTP/")) {
        pstAnswer->szContentRange[0] = '\0';
    } else if (line.size() >= kRange.size() &&
               strncasecmp(line.data(), kRange.data(), kRange.size()) == 0) {
        line.remove_prefix(kRange.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.remove_suffix(1);
        }
        FUNC_CopyText(pstAnswer->szContentRange, line);
    }
    return ulLen;
}

// Reads "bytes START-END/TOTAL" (TOTAL may be "*": -1). False for anything else.
static bool ParseContentRange(const char *pszText, int64_t *pllStart, int64_t *pllTotal)
{
    std::string_view text(pszText);
    if (text.size() < 6 || strncasecmp(text.data(), "bytes ", 6) != 0) {
        return false;
    }
    const char *psz = pszText + 6;
    while (*psz == ' ') {
        ++psz;
    }
    auto number = [&psz](int64_t *pllValue) {
        if (*psz < '0' || *psz > '9') {
            return false;
        }
        char *pszEnd = nullptr;
        errno = 0;
        long long llValue = strtoll(psz, &pszEnd, 10);
        if (errno != 0) {
            return false;
        }
        psz = pszEnd;
        *pllValue = llValue;
        return true;
    };
    int64_t llEnd = 0;
    if (!number(pllStart) || *psz++ != '-' || !number(&llEnd) || *psz++ != '/' ||
        llEnd < *pllStart) {
        return false;
    }
    if (psz[0] == '*' && psz[1] == '\0') {
        *pllTotal = -1;
        return true;
    }
    return number(pllTotal) && *psz == '\0' && *pllTotal > llEnd;
}

int UPDATE_HttpCheckAnswer(long lCode, const char *pszContentRange, int64_t llResumeFrom,
                           int64_t llTotal)
{
    if (llResumeFrom == 0) {
        if (lCode != kHttpOk) {
            LOG_PRINT("Http answer %ld refused, expected 200\n", lCode);
            return -1;
        }
        return 0;
    }
    // A continued request is answered with the rest of the same package, or not at all.
    int64_t llStart = -1;
    int64_t llRangeTotal = -1;
    if (lCode != kHttpPartial || pszContentRange == nullptr ||
        !ParseContentRange(pszContentRange, &llStart, &llRangeTotal) || llStart != llResumeFrom ||
        (llTotal >= 0 && llRangeTotal >= 0 && llRangeTotal != llTotal)) {
        LOG_PRINT("Http answer %ld to the request from byte %lld refused, expected 206 from "
                  "there\n",
                  lCode, static_cast<long long>(llResumeFrom));
        return -1;
    }
    return 0;
}

static void SetStat(DOWNLOAD_STAT_S *pstStat, uint32_t ulStat)
{
    ProgressGuard guard;
    pstStat->Stat = ulStat;
}

// A new file of this run, never one (or a link) another account put under the name.
static UniqueFile CreatePartial(const char *pszPartial)
{
    (void)unlink(pszPartial);
    const int fd = open(pszPartial, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return {};
    }
    UniqueFile file(fdopen(fd, "w+b"));
    if (!file) {
        (void)close(fd);
    }
    return file;
}

int UPDATE_HttpDownload(DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        LOG_PRINT("Invalid param.");
        return -1;
    }
    char szPartial[sizeof(pstStat->SavePath) + sizeof(UPDATE_PARTIAL_SUFFIX)];
    if (PartialPath(pstStat->SavePath, szPartial, sizeof(szPartial)) != 0) {
        LOG_PRINT("Fail to open file");
        return -1;
    }
    UniqueFile file = CreatePartial(szPartial);
    if (!file) {
        LOG_PRINT("Fail to open file");
        return -1;
    }
    // Every chunk goes straight to the file; set before the first write, as stdio requires.
    (void)setvbuf(file.get(), nullptr, _IONBF, 0);

    char szUrl[sizeof(pstStat->Url)] = {};
    FUNC_CopyText(szUrl, pstStat->Url);
    UniqueCurl curl(curl_easy_init());
    CURL *pCurl = curl.get();
    if (pCurl == nullptr) {
        LOG_PRINT("NULL pointer");
        file.reset();
        (void)unlink(szPartial);
        return -1;
    }
    {
        ProgressGuard guard;
        LastStatWritten = UINT32_MAX;
        LastRateWritten = UINT32_MAX;
    }

    (void)curl_easy_setopt(pCurl, CURLOPT_URL, szUrl);
    (void)curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, UPDATE_HttpWrite);
    (void)curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    (void)curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    (void)curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, file.get());
    (void)curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    (void)curl_easy_setopt(pCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_HttpProgress);
    (void)curl_easy_setopt(pCurl, CURLOPT_PROGRESSDATA, kProgressData);
    (void)curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, kMaxRedirs);
    UPDATE_CurlKeepRedirectsSecure(pCurl, szUrl);
    // Large chunks: one write and one pause per chunk (a libcurl built with a smaller
    // largest chunk still works, only with more pauses).
    (void)curl_easy_setopt(pCurl, CURLOPT_BUFFERSIZE, UPDATE_HTTP_BUFFER_SIZE);
    (void)curl_easy_setopt(pCurl, CURLOPT_SOCKOPTFUNCTION, HttpSocketOptions);
    UPDATE_CurlUseDeviceTrust(pCurl);
    HTTP_ANSWER_S stAnswer = {};
    (void)curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, HttpHeader);
    (void)curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &stAnswer);

    // The output file stays open across attempts, so a continued request appends where the
    // previous one stopped, at the offset asked for in its range.
    curl_off_t llResumeFrom = 0;
    // The package's size as the first answer announced it; -1 while unknown.
    int64_t llTotal = -1;
    bool bRefused = false;
    long lLastCode = 0;
    WriteErrno.store(0);
    CURLcode eRes;
    curl_off_t llLength;
    curl_off_t llReceived;
    do {
        const curl_off_t llStartOfThis = llResumeFrom;
        stAnswer.szContentRange[0] = '\0';
        eRes = curl_easy_perform(pCurl);
        long lCode = 0;
        (void)curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode);
        lLastCode = lCode;
        if (eRes != CURLE_OK || lCode != kHttpOk) {
            LOG_PRINT("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(eRes),
                      static_cast<int>(lCode));
        }
        llLength = -1;
        llReceived = 0;
        (void)curl_easy_getinfo(pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llLength);
        (void)curl_easy_getinfo(pCurl, CURLINFO_SIZE_DOWNLOAD_T, &llReceived);
        // Whatever was answered, it is checked before its bytes count: an answer without a
        // body (an empty 500 to a continued request) passes libcurl without an error.
        if ((eRes == CURLE_OK || eRes == CURLE_OPERATION_TIMEDOUT) && lCode != 0) {
            if (UPDATE_HttpCheckAnswer(lCode, stAnswer.szContentRange, llStartOfThis, llTotal) !=
                0) {
                bRefused = true;
                break;
            }
            if (llStartOfThis == 0 && llLength >= 0) {
                llTotal = llLength;
            }
        }
        llResumeFrom += llReceived;
        (void)curl_easy_setopt(pCurl, CURLOPT_RESUME_FROM_LARGE, llResumeFrom);
    } while (eRes == CURLE_OPERATION_TIMEDOUT && TruncU32(llReceived) != 0 &&
             TruncU32(llLength) != TruncU32(llReceived));

    // Every byte the first answer announced must be in the file, and no more.
    if (eRes == CURLE_OK && !bRefused && llTotal >= 0 && llResumeFrom != llTotal) {
        LOG_PRINT("Http download ended at %lld of %lld bytes\n",
                  static_cast<long long>(llResumeFrom), static_cast<long long>(llTotal));
        bRefused = true;
    }
    if (eRes != CURLE_OK || bRefused) {
        curl.reset();
        SetStat(pstStat, UPDATE_DL_FAILED);
        file.reset();
        (void)unlink(szPartial);
        // After the watch gave up, the status file already says failure and stays as it is.
        if (DownloadAbandoned.load() != 0) {
            LOG_PRINT("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRes));
            return UPDATE_DL_FAILED;
        }
        (void)UPDATE_WriteDownloadStatFailed();
        (void)FUNC_RunShell(UPDATE_RM_DOWNLOAD_CMD);
        if (eRes != CURLE_OK) {
            LOG_PRINT("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRes));
        }
        if (UPDATE_HttpRedirectRefused(szUrl, static_cast<int>(eRes))) {
            LOG_PRINT("Http redirect of an https request to another protocol refused\n");
            UPDATE_NoteFailReason(UPDATE_REASON_INSECURE_REDIRECT);
        }
        UPDATE_ReportHttpCause(static_cast<int>(eRes), lLastCode, WriteErrno.load());
        return UPDATE_DL_FAILED;
    }

    // An unknown length (-1) counts as too small.
    const bool bBigEnough = llTotal >= static_cast<curl_off_t>(UPDATE_MIN_PACKAGE_BYTES);
    if (bBigEnough) {
        SetStat(pstStat, UPDATE_DL_RUNNING);
    } else {
        SetStat(pstStat, UPDATE_DL_TOO_SMALL);
        (void)unlink(szPartial);
        (void)UPDATE_WriteDownloadStatFailed();
        LOG_PRINT("File too small, maybe no file on website.");
    }
    curl.reset();
    file.reset();
    if (bBigEnough && rename(szPartial, pstStat->SavePath) != 0) {
        LOG_PRINT("failed to rename %s to %s: %s\n", szPartial, pstStat->SavePath, strerror(errno));
        (void)unlink(szPartial);
        SetStat(pstStat, UPDATE_DL_FAILED);
        (void)UPDATE_WriteDownloadStatFailed();
    }
    ProgressGuard guard;
    return static_cast<int>(pstStat->Stat);
}

int UPDATE_HttpLoad(const char *pszUrl)
{
    if (FUNC_FileExists(PKG_TMP_PATH)) {
        return 0;
    }
    int iRet = UPDATE_InitDownloadStat(&DownloadStat);
    if (iRet != 0) {
        LOG_PRINT("failed to init download stat");
        return iRet;
    }
    {
        ProgressGuard guard;
        FUNC_CopyText(DownloadStat.Url, pszUrl != nullptr ? pszUrl : "");
        FUNC_CopyText(DownloadStat.SavePath, PKG_TMP_PATH);
    }
    return UPDATE_HttpDownload(&DownloadStat);
}
