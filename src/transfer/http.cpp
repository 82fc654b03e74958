// The HTTP(S) download of the package with libcurl's easy interface: a stalled transfer is
// abandoned after 30 s below 1 byte/s and continued from where it stopped, and so is one cut
// off by the network or a restarting server (a range from the file's end, conditional on the
// package's tag, after a pause that doubles); every progress report becomes the download
// status file and the first half of the progress.
//
// The progress callback is libcurl's older double-valued form; it is what this tool has
// always used, so its deprecation note is silenced here. Byte counts are curl_off_t.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <utility>

#include "package/package.h"
#include "package/trust.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/progress.h"
#include "runtime/text.h"
#include "signature/signature.h"
#include "transfer/curl_handle.h"
#include "transfer/transfer.h"
#include "update_config.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

static constexpr long kLowSpeedLimit = 1; // bytes per second
static constexpr long kLowSpeedTime = 30; // seconds
static constexpr long kMaxRedirs = 3;
static constexpr long kHttpOk = 200;
static constexpr long kHttpPartial = 206;
static constexpr long kHttpUnavailable = 503;
static constexpr long kConnectTimeout = 20; // seconds
static constexpr char kBoardTypePath[] = "/proc/board_type";
// The socket's receive buffer never takes more than this share of the free memory.
static constexpr uint64_t kRcvBufFreeShare = 16;
static constexpr uint64_t kRcvBufMin = 64ULL * 1024;
// A chunk takes at most this share of the memory the kernel can give, and never more than
// kChunkMax; below kChunkMin it is not worth a copy, and libcurl's own pieces are the chunks.
static constexpr uint64_t kChunkFreeShare = 32;
static constexpr uint64_t kChunkMax = 4ULL << 20;
static constexpr uint64_t kChunkMin = 256ULL * 1024;

DOWNLOAD_STAT_S DownloadStat = {};

// Set once the watch gave up on the update: a transfer still running is ended at its next
// progress report, so it cannot announce a running download after the failure. The watch
// runs on another thread and knows no download: this is the one flag they share.
static std::atomic<int> DownloadAbandoned{0};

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
}

namespace {

// What the last answer's headers said that the download uses; a new status line (a
// redirect's next answer) starts afresh.
struct HTTP_ANSWER_S {
    char szContentRange[128];
    char szEtag[128];
    char szLastModified[64];
    long lRetryAfter; // seconds, -1 when not given as a number
};

// One download across all its requests, handed to every libcurl callback of its handle.
// The file holds llHave bytes of the package; each request asks for the rest from there.
struct HTTP_RUN_S {
    CURL *pCurl;
    FILE *pFile;
    curl_off_t llFrom;  // where the current request's first byte belongs
    curl_off_t llHave;  // bytes of the package in the file
    curl_off_t llTotal; // the package's size as its whole answer announced it, -1 unknown
    bool bChecked;      // the current answer was judged at its first byte
    bool bDiscard;      // the current answer is an error page: its body is not the package
    bool bRefused;      // the current answer is not the rest of the package
    HTTP_ANSWER_S stAnswer;
    char szValidator[128]; // what a continued request is conditional on (If-Range)
    // Where the progress reports count from: the current request's offset in the package and
    // the package's size (-1 unknown), so that the status file shows the whole package.
    curl_off_t llProgressBase;
    curl_off_t llProgressTotal;
    // Status and rate the progress callback wrote last: a report that changes neither is not
    // written again (libcurl reports once per received chunk).
    uint32_t ulLastStat;
    uint32_t ulLastRate;
    int iWriteErrno; // of the last write into the file that failed (a full "/tmp")
    // Received bytes gather here until the chunk is full; then it is written, hashed, and
    // followed by the pause. No buffer (ulChunkCap 0): each piece libcurl hands is a chunk.
    uint8_t *pucChunk;
    size_t ulChunkCap;
    size_t ulChunkLen;
    unsigned long ulChunks; // chunks written
    // The read pass taken from the bytes as they reach the file; null once it cannot stand
    // for one (the file was started again), and the run record's own pass runs instead.
    PKG_STREAM_S *pstStream;
};

} // namespace

// The percentage of the package received; 0 while the total is unknown, never above 100.
static uint32_t PercentOf(double dNow, double dTotal)
{
    if (!(dTotal > 0) || !(dNow > 0)) {
        return 0;
    }
    double dRate = dNow * 100 / dTotal;
    return dRate >= 100 ? 100u : static_cast<uint32_t>(dRate);
}

// One write of received bytes into the package file, straight through to it; the errno
// of a short write goes to *piErrno.
static size_t WriteOut(const void *pData, size_t ulSize, size_t ulCount, FILE *pFile, int *piErrno)
{
    size_t ulWritten = fwrite(pData, ulSize, ulCount, pFile);
    if (ulWritten != ulCount && piErrno != nullptr) {
        *piErrno = errno;
    }
    (void)fflush(pFile);
    return ulWritten;
}

// Bounds the load a download puts on the device: after every chunk, once its work is done.
static void PauseAfterChunk()
{
    struct timespec pause = {0, 1000000};
    (void)nanosleep(&pause, nullptr);
}

size_t UPDATE_HttpWrite(void *pData, size_t ulSize, size_t ulCount, void *pStream)
{
    size_t ulWritten = WriteOut(pData, ulSize, ulCount, static_cast<FILE *>(pStream), nullptr);
    PauseAfterChunk();
    return ulWritten;
}

int UPDATE_HttpProgress(void *pClient, double dDlTotal, double dDlNow, double dUlTotal,
                        double dUlNow)
{
    (void)dUlTotal;
    (void)dUlNow;
    if (DownloadAbandoned.load() != 0) {
        return 1;
    }
    // The download's own record, or none: then the report is the request's alone.
    auto *pstRun = static_cast<HTTP_RUN_S *>(pClient);
    // libcurl counts per request; a continued request adds to what the file already holds.
    const auto dBase = static_cast<double>(pstRun != nullptr ? pstRun->llProgressBase : 0);
    const curl_off_t llPackage = pstRun != nullptr ? pstRun->llProgressTotal : -1;
    const double dWhole = llPackage > 0 ? static_cast<double>(llPackage) : dBase + dDlTotal;
    const uint32_t ulRate = PercentOf(dBase + dDlNow, dDlTotal > 0 || llPackage > 0 ? dWhole : 0);
    bool bChanged = true;
    {
        ProgressGuard guard;
        // Never backwards within a download: a package started again from its first byte
        // keeps showing the most it had reached until it passes it.
        const bool bFirst = DownloadStat.Stat == UPDATE_DL_STARTED;
        DownloadStat.Stat = UPDATE_DL_RUNNING;
        DownloadStat.Total = dWhole;
        DownloadStat.Now = dBase + dDlNow;
        DownloadStat.DownladRate = bFirst ? ulRate : std::max(DownloadStat.DownladRate, ulRate);
        if (pstRun != nullptr) {
            bChanged = DownloadStat.Stat != pstRun->ulLastStat ||
                       DownloadStat.DownladRate != pstRun->ulLastRate;
            pstRun->ulLastStat = DownloadStat.Stat;
            pstRun->ulLastRate = DownloadStat.DownladRate;
        }
    }

    // The files are written after the lock is released: the publisher takes it again.
    if (bChanged) {
        (void)UPDATE_WriteDownloadStat();
    }
    return 0;
}

size_t UPDATE_HttpChunkBudget(uint64_t ullAvailable)
{
    const uint64_t ullBudget = std::min(kChunkMax, ullAvailable / kChunkFreeShare);
    return ullBudget < kChunkMin ? 0 : static_cast<size_t>(ullBudget);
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

// The value of a header line named pszName (lower case, with its colon), trimmed; false when
// the line is another header.
static bool HeaderValue(std::string_view line, std::string_view name, std::string_view *pValue)
{
    if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) {
        return false;
    }
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    *pValue = line;
    return true;
}

static size_t HttpHeader(char *pData, size_t ulSize, size_t ulCount, void *pvAnswer)
{
    auto *pstAnswer = static_cast<HTTP_ANSWER_S *>(pvAnswer);
    const size_t ulLen = ulSize * ulCount;
    std::string_view line(pData, ulLen);
    std::string_view value;
    if (line.starts_with("HTTP/")) {
        *pstAnswer = HTTP_ANSWER_S{};
        pstAnswer->lRetryAfter = -1;
    } else if (HeaderValue(line, "content-range:", &value)) {
        FUNC_CopyText(pstAnswer->szContentRange, value);
    } else if (HeaderValue(line, "etag:", &value)) {
        // A weak tag cannot make a range request conditional; one that does not fit is not
        // taken cut.
        if (!value.starts_with("W/") && value.size() < sizeof(pstAnswer->szEtag)) {
            FUNC_CopyText(pstAnswer->szEtag, value);
        }
    } else if (HeaderValue(line, "last-modified:", &value)) {
        if (value.size() < sizeof(pstAnswer->szLastModified)) {
            FUNC_CopyText(pstAnswer->szLastModified, value);
        }
    } else if (HeaderValue(line, "retry-after:", &value)) {
        // Only the delay in seconds; a date is left to the tool's own pause.
        long lSecs = 0;
        bool bNumber = !value.empty() && value.size() < 10;
        for (char c : value) {
            bNumber = bNumber && c >= '0' && c <= '9';
            lSecs = bNumber ? lSecs * 10 + (c - '0') : 0;
        }
        pstAnswer->lRetryAfter = bNumber ? lSecs : -1;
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

// ---------------------------------------------------------------------------------------
// Continued requests after a transient failure
// ---------------------------------------------------------------------------------------

int UPDATE_HttpEndCode(int iCurlCode, bool bResolved)
{
    // The connect timeout also bounds the lookup: a resolver that never answers ends the
    // request with it, but the server was never tried.
    if (static_cast<CURLcode>(iCurlCode) == CURLE_OPERATION_TIMEDOUT && !bResolved) {
        return CURLE_COULDNT_RESOLVE_HOST;
    }
    return iCurlCode;
}

int UPDATE_HttpRetryKind(int iCurlCode, long lHttpCode, bool bAnswered, bool bGotBytes,
                         bool bResolved)
{
    const auto eCode = static_cast<CURLcode>(UPDATE_HttpEndCode(iCurlCode, bResolved));
    if (eCode == CURLE_OK) {
        // An overloaded or restarting server says so; every other answer is final.
        return lHttpCode == kHttpUnavailable ? UPDATE_HTTP_RETRY_LATER : UPDATE_HTTP_RETRY_NONE;
    }
    switch (eCode) {
    case CURLE_OPERATION_TIMEDOUT:
        // The documented stall: continued at once when it brought something; a request that
        // was answered and then sent nothing ends the download. No answer at all (a connect
        // to the server's address that timed out) is a server that may come back.
        if (bGotBytes) {
            return UPDATE_HTTP_RETRY_AT_ONCE;
        }
        return lHttpCode == 0 ? UPDATE_HTTP_RETRY_LATER : UPDATE_HTTP_RETRY_NONE;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT:
        return UPDATE_HTTP_RETRY_LATER;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CONNECT_ERROR:
        // A name the server once answered under, or a handshake it once completed, is lost
        // to the network, not wrong; the first time it is the address that is wrong.
        return bAnswered ? UPDATE_HTTP_RETRY_LATER : UPDATE_HTTP_RETRY_NONE;
    default:
        return UPDATE_HTTP_RETRY_NONE;
    }
}

unsigned UPDATE_HttpRetryPauseMs(unsigned ulIdleInRow, long lRetryAfter, uint32_t ulRandom)
{
    if (lRetryAfter >= 0) {
        const long lCapSecs = UPDATE_HTTP_RETRY_MAX_PAUSE_MS / 1000;
        return static_cast<unsigned>(std::min(lRetryAfter, lCapSecs)) * 1000U;
    }
    // Doubling from the first pause up to the cap; half of it fixed and half random, so a
    // fleet cut off at the same instant does not come back at the same instant.
    unsigned ulPause = UPDATE_HTTP_RETRY_FIRST_PAUSE_MS;
    for (unsigned i = 1; i < ulIdleInRow && ulPause < UPDATE_HTTP_RETRY_MAX_PAUSE_MS; ++i) {
        ulPause *= 2;
    }
    ulPause = std::min(ulPause, UPDATE_HTTP_RETRY_MAX_PAUSE_MS);
    const unsigned ulHalf = ulPause / 2;
    return ulHalf + (ulHalf == 0 ? 0 : ulRandom % (ulHalf + 1));
}

int UPDATE_FormatUserAgent(char *pszBuf, size_t ulSize, const char *pszVersion,
                           const char *pszBoard)
{
    // The board's name is outside text: only what a header may carry, and not too much.
    char szBoard[64] = {};
    size_t ulLen = 0;
    for (const char *psz = FUNC_OrEmpty(pszBoard); *psz != '\0' && ulLen + 1 < sizeof(szBoard);
         ++psz) {
        if (*psz > ' ' && *psz < 0x7f && *psz != '(' && *psz != ')') {
            szBoard[ulLen++] = *psz;
        } else if (*psz == '\n' || *psz == '\r') {
            break;
        }
    }
    int iLen = snprintf(pszBuf, ulSize, "update/%s (board %s)", FUNC_OrEmpty(pszVersion),
                        ulLen == 0 ? "Unknown" : szBoard);
    return iLen < 0 || static_cast<size_t>(iLen) >= ulSize ? -1 : iLen;
}

const char *UPDATE_HttpUserAgent()
{
    // Made once, on first use, and only read afterwards: the board does not change in a run.
    struct AGENT_S {
        char szText[128];
    };
    static const AGENT_S stAgent = [] {
        AGENT_S st = {};
        char szBoard[64] = {};
        UniqueFile board(fopen(kBoardTypePath, "re"));
        if (board && fgets(szBoard, sizeof(szBoard), board.get()) == nullptr) {
            szBoard[0] = '\0';
        }
        (void)UPDATE_FormatUserAgent(st.szText, sizeof(st.szText), UPDATE_PROGRAM_VERSION, szBoard);
        return st;
    }();
    return stAgent.szText;
}

namespace {

// A random value for the pauses: the kernel's, or the clock and the process where it has
// none to give.
uint32_t RandomValue()
{
    uint32_t ulValue = 0;
    if (getrandom(&ulValue, sizeof(ulValue), GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof(ulValue))) {
        struct timespec stNow = {};
        (void)clock_gettime(CLOCK_MONOTONIC, &stNow);
        ulValue = static_cast<uint32_t>(stNow.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 16);
    }
    return ulValue;
}

// Sleeps ulMs, in short steps so that a download the watch gave up on ends at once.
void PauseUnlessAbandoned(unsigned ulMs)
{
    constexpr unsigned kStepMs = 100;
    for (unsigned ulDone = 0; ulDone < ulMs && DownloadAbandoned.load() == 0; ulDone += kStepMs) {
        const unsigned ulStep = std::min(kStepMs, ulMs - ulDone);
        struct timespec stStep = {0, static_cast<long>(ulStep) * 1000000L};
        (void)nanosleep(&stStep, nullptr);
    }
}

// The package's size and validator from its whole (200) answer.
void TakeWholeAnswer(HTTP_RUN_S *pstRun)
{
    curl_off_t llLength = -1;
    (void)curl_easy_getinfo(pstRun->pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llLength);
    pstRun->llTotal = llLength;
    const HTTP_ANSWER_S &a = pstRun->stAnswer;
    FUNC_CopyText(pstRun->szValidator, a.szEtag[0] != '\0' ? a.szEtag : a.szLastModified);
}

// Judges an answer by its status line and headers before its first byte is kept: a
// continued request answered with the whole package (it changed on the server, or the server
// ignores ranges) starts the file again; one answered with anything but the rest is refused.
bool JudgeAnswer(HTTP_RUN_S *pstRun)
{
    long lCode = 0;
    (void)curl_easy_getinfo(pstRun->pCurl, CURLINFO_RESPONSE_CODE, &lCode);
    if (lCode != kHttpOk && lCode != kHttpPartial) {
        pstRun->bDiscard = true;
        return true;
    }
    if (pstRun->llFrom > 0 && lCode == kHttpOk) {
        LOG_PRINT("Http answer 200 to the request from byte %lld: the whole package again, "
                  "starting from its first byte\n",
                  static_cast<long long>(pstRun->llFrom));
        if (fflush(pstRun->pFile) != 0 || ftruncate(fileno(pstRun->pFile), 0) != 0 ||
            fseeko(pstRun->pFile, 0, SEEK_SET) != 0) {
            pstRun->iWriteErrno = errno;
            return false;
        }
        // The file is written anew: what was taken from its first bytes is not trusted to
        // describe it, and the run record's own read pass runs instead.
        pstRun->pstStream = nullptr;
        pstRun->llFrom = 0;
        pstRun->llHave = 0;
        TakeWholeAnswer(pstRun);
        pstRun->llProgressBase = 0;
        pstRun->llProgressTotal = pstRun->llTotal;
        return true;
    }
    if (UPDATE_HttpCheckAnswer(lCode, pstRun->stAnswer.szContentRange, pstRun->llFrom,
                               pstRun->llTotal) != 0) {
        pstRun->bRefused = true;
        return false;
    }
    if (pstRun->llFrom == 0) {
        TakeWholeAnswer(pstRun);
        pstRun->llProgressTotal = pstRun->llTotal;
    }
    return true;
}

// Writes a chunk at the file's end, hands exactly the bytes that reached the file to the
// stream, then pauses. False when the write fell short.
bool WriteChunk(HTTP_RUN_S *pstRun, const uint8_t *pucData, size_t ulLen)
{
    if (ulLen == 0) {
        return true;
    }
    const size_t ulWritten = WriteOut(pucData, 1, ulLen, pstRun->pFile, &pstRun->iWriteErrno);
    if (pstRun->pstStream != nullptr) {
        if (pstRun->pstStream->ullPos == static_cast<uint64_t>(pstRun->llHave)) {
            UPDATE_StreamFeed(pstRun->pstStream, pucData, ulWritten);
        } else {
            pstRun->pstStream = nullptr; // not where the stream stands: not in file order
        }
    }
    pstRun->llHave += static_cast<curl_off_t>(ulWritten);
    ++pstRun->ulChunks;
    PauseAfterChunk();
    return ulWritten == ulLen;
}

// Writes what the chunk holds; false when the write fell short.
bool FlushChunk(HTTP_RUN_S *pstRun)
{
    const size_t ulLen = pstRun->ulChunkLen;
    pstRun->ulChunkLen = 0;
    return WriteChunk(pstRun, pstRun->pucChunk, ulLen);
}

size_t RunWrite(void *pData, size_t ulSize, size_t ulCount, void *pvRun)
{
    auto *pstRun = static_cast<HTTP_RUN_S *>(pvRun);
    if (!pstRun->bChecked) {
        pstRun->bChecked = true;
        if (!JudgeAnswer(pstRun)) {
            return 0;
        }
    }
    if (pstRun->bDiscard) {
        return ulCount;
    }
    const auto *pucData = static_cast<const uint8_t *>(pData);
    const size_t ulLen = ulSize * ulCount;
    // Received is received, written or not yet: the watch takes new bytes as progress.
    UPDATE_AddBytesReceived(ulLen);
    if (pstRun->ulChunkCap == 0) {
        return WriteChunk(pstRun, pucData, ulLen) ? ulCount : 0;
    }
    for (size_t ulDone = 0; ulDone < ulLen;) {
        const size_t ulTake = std::min(pstRun->ulChunkCap - pstRun->ulChunkLen, ulLen - ulDone);
        memcpy(pstRun->pucChunk + pstRun->ulChunkLen, pucData + ulDone, ulTake);
        pstRun->ulChunkLen += ulTake;
        ulDone += ulTake;
        if (pstRun->ulChunkLen == pstRun->ulChunkCap && !FlushChunk(pstRun)) {
            return 0;
        }
    }
    // A piece smaller than libcurl's largest found the socket empty: the network is slower
    // than the chunk's work, so gathering more only holds received bytes back from the file
    // (through a stall, for as long as it lasts) without saving a pause that would cost time.
    if (ulLen < static_cast<size_t>(UPDATE_HTTP_BUFFER_SIZE) && !FlushChunk(pstRun)) {
        return 0;
    }
    return ulCount;
}

// The next request: the rest from the file's end, conditional on the package being the one
// the file holds, or the whole package.
void PrepareRequest(HTTP_RUN_S *pstRun, UniqueSlist *pHeaders)
{
    pstRun->llFrom = pstRun->llHave;
    pstRun->bChecked = false;
    pstRun->bDiscard = false;
    pstRun->bRefused = false;
    pstRun->stAnswer = HTTP_ANSWER_S{};
    pstRun->stAnswer.lRetryAfter = -1;
    pstRun->llProgressBase = pstRun->llHave;
    pstRun->llProgressTotal = pstRun->llTotal;
    pHeaders->reset();
    if (pstRun->llHave == 0) {
        (void)curl_easy_setopt(pstRun->pCurl, CURLOPT_RANGE, nullptr);
        (void)curl_easy_setopt(pstRun->pCurl, CURLOPT_HTTPHEADER, nullptr);
        return;
    }
    char szRange[32];
    (void)snprintf(szRange, sizeof(szRange), "%lld-", static_cast<long long>(pstRun->llHave));
    (void)curl_easy_setopt(pstRun->pCurl, CURLOPT_RANGE, szRange);
    if (pstRun->szValidator[0] != '\0') {
        char szIfRange[sizeof(pstRun->szValidator) + 16];
        (void)snprintf(szIfRange, sizeof(szIfRange), "If-Range: %s", pstRun->szValidator);
        pHeaders->reset(curl_slist_append(nullptr, szIfRange));
    }
    (void)curl_easy_setopt(pstRun->pCurl, CURLOPT_HTTPHEADER, pHeaders->get());
}

void SetDownloadOptions(CURL *pCurl, const char *pszUrl, HTTP_RUN_S *pstRun)
{
    (void)curl_easy_setopt(pCurl, CURLOPT_URL, pszUrl);
    (void)curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, RunWrite);
    (void)curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    (void)curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    (void)curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pstRun);
    (void)curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    (void)curl_easy_setopt(pCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_HttpProgress);
    (void)curl_easy_setopt(pCurl, CURLOPT_PROGRESSDATA, pstRun);
    (void)curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, kMaxRedirs);
    UPDATE_CurlKeepRedirectsSecure(pCurl, pszUrl);
    // Large chunks: one write and one pause per chunk (a libcurl built with a smaller
    // largest chunk still works, only with more pauses).
    (void)curl_easy_setopt(pCurl, CURLOPT_BUFFERSIZE, UPDATE_HTTP_BUFFER_SIZE);
    (void)curl_easy_setopt(pCurl, CURLOPT_SOCKOPTFUNCTION, HttpSocketOptions);
    UPDATE_CurlUseDeviceTrust(pCurl);
    (void)curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, HttpHeader);
    (void)curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &pstRun->stAnswer);
    // A server that does not answer the connection at all is tried again, within the watch's
    // bound, rather than waited for as long as the system would.
    (void)curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
    // Continued requests go to the address the first one found: a lookup lost to a bad
    // network must not end a download that is under way.
    (void)curl_easy_setopt(pCurl, CURLOPT_DNS_CACHE_TIMEOUT, -1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_USERAGENT, UPDATE_HttpUserAgent());
    if (UPDATE_HTTP_MAX_RECV_RATE > 0) {
        (void)curl_easy_setopt(pCurl, CURLOPT_MAX_RECV_SPEED_LARGE,
                               static_cast<curl_off_t>(UPDATE_HTTP_MAX_RECV_RATE));
    }
}

// The build's random pause before the first request, so that a fleet told at once spreads.
void StartDelay()
{
    if (UPDATE_HTTP_START_DELAY_MAX == 0) {
        return;
    }
    const unsigned ulMs = RandomValue() % (UPDATE_HTTP_START_DELAY_MAX * 1000U + 1);
    LOG_WRITE("download starts in %u ms\n", ulMs);
    PauseUnlessAbandoned(ulMs);
}

// How the requests went: the end the caller reports.
struct HTTP_END_S {
    CURLcode eRes;
    long lLastCode;
    bool bRefused;
    bool bBadAnswer; // refused after the package's own answer came: the server's fault
};

// Whether the request's name lookup finished: libcurl names an address it tried, or the
// lookup's end time, only once the lookup is done.
bool NameResolved(CURL *pCurl)
{
    char *pszIp = nullptr;
    curl_off_t llLookupUs = 0;
    (void)curl_easy_getinfo(pCurl, CURLINFO_PRIMARY_IP, &pszIp);
    (void)curl_easy_getinfo(pCurl, CURLINFO_NAMELOOKUP_TIME_T, &llLookupUs);
    return (pszIp != nullptr && pszIp[0] != '\0') || llLookupUs > 0;
}

// A new file of this run, never one (or a link) another account put under the name.
UniqueFile CreatePartial(const char *pszPartial)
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

// The requests of one download until the package is whole, a failure is final, or
// UPDATE_HTTP_MAX_IDLE_RETRIES requests in a row brought nothing new.
HTTP_END_S RunRequests(HTTP_RUN_S *pstRun)
{
    HTTP_END_S stEnd = {CURLE_OK, 0, false, false};
    UniqueSlist headers;
    curl_off_t llBest = 0;
    unsigned ulIdle = 0;
    unsigned ulAttempts = 0;
    bool bAnswered = false;
    bool bResolved = false;
    for (;;) {
        PrepareRequest(pstRun, &headers);
        ++ulAttempts;
        UPDATE_NoteDownloadAttempts(ulAttempts);
        stEnd.eRes = curl_easy_perform(pstRun->pCurl);
        // The request's last bytes are in the chunk: in the file before anything counts them.
        if (!FlushChunk(pstRun)) {
            stEnd.eRes = CURLE_WRITE_ERROR;
        }
        long lCode = 0;
        (void)curl_easy_getinfo(pstRun->pCurl, CURLINFO_RESPONSE_CODE, &lCode);
        stEnd.lLastCode = lCode;
        if (stEnd.eRes != CURLE_OK || lCode != kHttpOk) {
            LOG_PRINT("Http breakpoint transmission fails. err is %d/%d\n",
                      static_cast<int>(stEnd.eRes), static_cast<int>(lCode));
        }
        // Continued requests take the address from the cache, where libcurl may report no
        // lookup at all: a name resolved once stays resolved for the whole download.
        bResolved = bResolved || NameResolved(pstRun->pCurl);
        if (stEnd.eRes == CURLE_OPERATION_TIMEDOUT && !bResolved) {
            LOG_WRITE("Http timeout before the server's name was resolved: a failed lookup\n");
        }
        bAnswered = bAnswered || lCode != 0;
        if (pstRun->bRefused) {
            stEnd.bRefused = true;
            stEnd.bBadAnswer = true;
            return stEnd;
        }
        const bool bGotBytes = pstRun->llHave > pstRun->llFrom;
        if (stEnd.eRes == CURLE_OK && lCode != kHttpUnavailable) {
            // An answer without a body (an empty 500 to a continued request) passes libcurl
            // without an error: it is judged here.
            if (!pstRun->bChecked && UPDATE_HttpCheckAnswer(lCode, pstRun->stAnswer.szContentRange,
                                                            pstRun->llFrom, pstRun->llTotal) != 0) {
                stEnd.bRefused = true;
                stEnd.bBadAnswer = llBest > 0;
            } else if (pstRun->bDiscard) {
                (void)UPDATE_HttpCheckAnswer(lCode, "", pstRun->llFrom, pstRun->llTotal);
                stEnd.bRefused = true;
                stEnd.bBadAnswer = llBest > 0;
            } else if (pstRun->llTotal >= 0 && pstRun->llHave != pstRun->llTotal) {
                // Every byte the package's answer announced must be in the file, and no more.
                LOG_PRINT("Http download ended at %lld of %lld bytes\n",
                          static_cast<long long>(pstRun->llHave),
                          static_cast<long long>(pstRun->llTotal));
                stEnd.bRefused = true;
                stEnd.bBadAnswer = true;
            }
            return stEnd;
        }
        // Something new in the file resets the count; bytes that only replace what a
        // restarted package had already reached do not.
        if (pstRun->llHave > llBest) {
            llBest = pstRun->llHave;
            ulIdle = 0;
        } else {
            ++ulIdle;
        }
        const int iKind = UPDATE_HttpRetryKind(static_cast<int>(stEnd.eRes), lCode, bAnswered,
                                               bGotBytes, bResolved);
        if (iKind == UPDATE_HTTP_RETRY_NONE || ulIdle >= UPDATE_HTTP_MAX_IDLE_RETRIES ||
            DownloadAbandoned.load() != 0) {
            // the run's cause names the failure the request met, a lookup's as a lookup
            stEnd.eRes =
                static_cast<CURLcode>(UPDATE_HttpEndCode(static_cast<int>(stEnd.eRes), bResolved));
            if (stEnd.eRes == CURLE_OK) {
                // The last answer was an unavailable server's: its status is the failure.
                (void)UPDATE_HttpCheckAnswer(lCode, "", pstRun->llFrom, pstRun->llTotal);
                stEnd.bRefused = true;
            }
            return stEnd;
        }
        if (iKind == UPDATE_HTTP_RETRY_LATER) {
            const unsigned ulMs = UPDATE_HttpRetryPauseMs(
                std::max(ulIdle, 1U), pstRun->stAnswer.lRetryAfter, RandomValue());
            LOG_WRITE("Http request %u: continuing from byte %lld in %u ms\n", ulAttempts + 1,
                      static_cast<long long>(pstRun->llHave), ulMs);
            PauseUnlessAbandoned(ulMs);
        }
    }
}

// The chunk's buffer, sized from the memory the kernel can give, and the stream of the read
// pass (in a build with keys with the whole file's hash, which a signature is checked
// against). Without memory for either the download still runs: libcurl's pieces are the
// chunks, and the run record reads the package once more.
void PrepareChunkAndStream(HTTP_RUN_S *pstRun, UniqueBlock<uint8_t> *pChunk,
                           UniqueBlock<PKG_STREAM_S> *pStream)
{
    const size_t ulCap = UPDATE_HttpChunkBudget(FUNC_MemAvailable());
    if (ulCap > 0) {
        pChunk->reset(static_cast<uint8_t *>(FUNC_AllocIoBlock(ulCap)));
        pstRun->pucChunk = pChunk->get();
        pstRun->ulChunkCap = *pChunk ? ulCap : 0;
    }
    *pStream = UPDATE_NewPkgStream();
    if (*pStream && UPDATE_StreamBegin(pStream->get(), SIGN_TrustedKeyCount() > 0 ? 1 : 0) == 0) {
        pstRun->pstStream = pStream->get();
    }
}

// The package this process downloaded last, until the run record takes it: where it was
// saved, the file that was written (open, so that its inode cannot be another file's), and
// what the stream took from its bytes. Set and taken on the thread that downloads.
struct HTTP_DONE_S {
    char szPath[sizeof(DOWNLOAD_STAT_S::SavePath)];
    int iFd;
    PKG_STREAM_S *pstStream;
};
HTTP_DONE_S DownloadDone = {{}, -1, nullptr};

void ForgetDownloadDone()
{
    UniqueFd fd(DownloadDone.iFd);
    UniqueBlock<PKG_STREAM_S> stream(DownloadDone.pstStream);
    DownloadDone = {{}, -1, nullptr};
}

void KeepDownloadDone(const char *pszPath, UniqueFd written, UniqueBlock<PKG_STREAM_S> stream)
{
    ForgetDownloadDone();
    if (!written.valid() || !stream) {
        return;
    }
    FUNC_CopyText(DownloadDone.szPath, pszPath);
    DownloadDone.iFd = written.release();
    DownloadDone.pstStream = stream.release();
}

bool SameFile(int iFdA, int iFdB)
{
    struct stat stA {};
    struct stat stB {};
    return fstat(iFdA, &stA) == 0 && fstat(iFdB, &stB) == 0 && stA.st_dev == stB.st_dev &&
           stA.st_ino == stB.st_ino;
}

} // namespace

int UPDATE_HttpTakeDownload(UPDATE_PKG_TRUST_S *pstTrust)
{
    UniqueFd written(DownloadDone.iFd);
    UniqueBlock<PKG_STREAM_S> stream(DownloadDone.pstStream);
    char szPath[sizeof(DownloadDone.szPath)];
    FUNC_CopyText(szPath, DownloadDone.szPath);
    DownloadDone = {{}, -1, nullptr};
    if (!written.valid() || !stream || pstTrust == nullptr || pstTrust->iFd >= 0) {
        return 1;
    }
    if (UPDATE_OpenPkgTrust(pstTrust, szPath) != 0) {
        return 1; // the caller's own open says why
    }
    if (!SameFile(written.get(), pstTrust->iFd) ||
        UPDATE_StreamFinish(stream.get(), pstTrust) != 0) {
        // Nothing but this run writes there: a file that is not the one written, or not as it
        // was written, is refused, never read as if it were.
        LOG_PRINT("package %s changed after its download, not used\n", szPath);
        UPDATE_ClosePkgTrust(pstTrust);
        (void)unlink(szPath);
        return PKG_ERR_CHANGED;
    }
    LOG_WRITE("package %s checked as it was downloaded: %llu bytes, no second read\n", szPath,
              static_cast<unsigned long long>(pstTrust->ullSize));
    return 0;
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
    ForgetDownloadDone();
    HTTP_RUN_S stRun = {};
    stRun.pCurl = pCurl;
    stRun.pFile = file.get();
    stRun.llTotal = -1;
    stRun.llProgressTotal = -1;
    stRun.ulLastStat = UINT32_MAX;
    stRun.ulLastRate = UINT32_MAX;
    UniqueBlock<uint8_t> chunk;
    UniqueBlock<PKG_STREAM_S> stream;
    PrepareChunkAndStream(&stRun, &chunk, &stream);
    SetDownloadOptions(pCurl, szUrl, &stRun);
    StartDelay();
    const HTTP_END_S stEnd = RunRequests(&stRun);
    const curl_off_t llTotal = stRun.llTotal;
    LOG_WRITE("Http download: %lld bytes in %lu chunks of up to %zu bytes\n",
              static_cast<long long>(stRun.llHave), stRun.ulChunks, stRun.ulChunkCap);

    if (stEnd.eRes != CURLE_OK || stEnd.bRefused) {
        curl.reset();
        SetStat(pstStat, UPDATE_DL_FAILED);
        file.reset();
        (void)unlink(szPartial);
        // After the watch gave up, the status file already says failure and stays as it is.
        if (DownloadAbandoned.load() != 0) {
            LOG_PRINT("Fail to call curl_easy_perform, err:%d", static_cast<int>(stEnd.eRes));
            return UPDATE_DL_FAILED;
        }
        (void)UPDATE_WriteDownloadStatFailed();
        (void)CMD_Ops().RunShell(UPDATE_RM_DOWNLOAD_CMD);
        if (stEnd.eRes != CURLE_OK) {
            LOG_PRINT("Fail to call curl_easy_perform, err:%d", static_cast<int>(stEnd.eRes));
        }
        if (UPDATE_HttpRedirectRefused(szUrl, static_cast<int>(stEnd.eRes))) {
            LOG_PRINT("Http redirect of an https request to another protocol refused\n");
            UPDATE_NoteFailReason(UPDATE_REASON_INSECURE_REDIRECT);
        }
        if (stEnd.bBadAnswer) {
            UPDATE_ReportHttpBadAnswer(stEnd.lLastCode);
        } else {
            UPDATE_ReportHttpCause(static_cast<int>(stEnd.eRes), stEnd.lLastCode,
                                   stRun.iWriteErrno);
        }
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
    // The written file stays open until the run record takes the package: its inode is the
    // proof that the name still leads to the bytes the stream saw.
    UniqueFd written(fcntl(fileno(file.get()), F_DUPFD_CLOEXEC, 0));
    file.reset();
    if (bBigEnough && rename(szPartial, pstStat->SavePath) != 0) {
        LOG_PRINT("failed to rename %s to %s: %s\n", szPartial, pstStat->SavePath, strerror(errno));
        (void)unlink(szPartial);
        SetStat(pstStat, UPDATE_DL_FAILED);
        (void)UPDATE_WriteDownloadStatFailed();
    } else if (bBigEnough && stRun.pstStream != nullptr && stRun.llHave == llTotal) {
        KeepDownloadDone(pstStat->SavePath, std::move(written), std::move(stream));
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
