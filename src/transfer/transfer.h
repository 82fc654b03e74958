// Package acquisition: TFTP and FTP fetch through the device's shell tools, the HTTP(S)
// download with resume, the download status file and the progress publisher.
#pragma once

#include <cstddef>
#include <cstdint>

struct UPDATE_PKG_TRUST_S;

// ---------------------------------------------------------------------------------------
// Fixed paths and limits
// ---------------------------------------------------------------------------------------

inline constexpr const char UPDATE_DOWNLOAD_STAT_PATH[] = "/tmp/download_stat.log";
inline constexpr const char UPDATE_RATE_PATH[] = "/tmp/update_rate.log";
// Removes a failed download together with its status file.
inline constexpr const char UPDATE_RM_DOWNLOAD_CMD[] =
    "rm -rf /tmp/Program.bin /tmp/download_stat.log";

// A fetch command buffer: 513 bytes, zeroed by the caller; at most 511 characters are used.
inline constexpr size_t UPDATE_LOAD_CMD_BUF_LEN = 513;
inline constexpr size_t UPDATE_LOAD_CMD_MAX = 511;
inline constexpr int UPDATE_TFTP_BLOCK_SIZE = 8192;
inline constexpr int UPDATE_FETCH_ATTEMPTS = 3;

// Download status values of the status file.
inline constexpr uint32_t UPDATE_DL_RUNNING = 0;    // running, or finished with enough data
inline constexpr uint32_t UPDATE_DL_STARTED = 1;    // initialised, nothing received yet
inline constexpr uint32_t UPDATE_DL_TOO_SMALL = 2;  // finished with 10239 bytes or less
inline constexpr uint32_t UPDATE_DL_FAILED = 4;     // transfer failed, or no status file
inline constexpr uint32_t UPDATE_DL_UNREADABLE = 5; // status file there but not readable
inline constexpr uint32_t UPDATE_RATE_FAILED = 101; // published progress of a failed update
inline constexpr double UPDATE_MIN_PACKAGE_BYTES = 10240;
// Appended to the package's path while an HTTP download is under way.
inline constexpr const char UPDATE_PARTIAL_SUFFIX[] = ".part";

// ---------------------------------------------------------------------------------------
// TFTP / FTP / cloud fetch
// ---------------------------------------------------------------------------------------

// Where one fetch goes: the request's transport fields, borrowed for the call (a null text
// reads as empty). The password only ever reaches the real fetch line; every line that is
// logged or shown carries the mask in its place.
struct UPDATE_TRANSPORT_S {
    uint32_t ulTransType;    // UPDATE_TRANS_* transport code
    const char *pszRemote;   // the server's address (TFTP, FTP)
    const char *pszUser;     // the FTP account
    const char *pszPassword; // its password
    const char *pszName;     // the file's name on the server, or a local package's path
    const char *pszUrl;      // the cloud transport's URL
};

// Fills pszCmd (UPDATE_LOAD_CMD_BUF_LEN bytes) with the TFTP (0, 4) or FTP (1) fetch command
// and returns 0; for the cloud transport (5) runs the HTTP download at once and returns its
// result; for other codes leaves pszCmd empty and returns 0. A command that does not fit is
// refused (-1, pszCmd empty).
int UPDATE_BuildLoadCmd(uint32_t ulTransType, const char *pszRemote, const char *pszUser,
                        const char *pszPassword, const char *pszPkgName, const char *pszUrl,
                        char *pszCmd);

// The pure command builder behind UPDATE_BuildLoadCmd: the TFTP/FTP line fetching
// pstTrans->pszName into "/tmp/Program.bin", into pszCmd of ulSize bytes, with the password
// replaced by the six-asterisk mask when bMaskPassword is set (the form the log shows). User
// name, password and package name are shell-quoted. 0 when the line fits (or the transport
// fetches nothing: pszCmd empty), -1 when it does not.
int UPDATE_FormatLoadCmd(const UPDATE_TRANSPORT_S *pstTrans, bool bMaskPassword, char *pszCmd,
                         size_t ulSize);

// The same line for any local path (the package's signature beside it).
int UPDATE_FormatFetchCmd(const UPDATE_TRANSPORT_S *pstTrans, const char *pszLocalPath,
                          bool bMaskPassword, char *pszCmd, size_t ulSize);

// ---- Bare files of the single-image path ------------------------------------------------

// As long as the worker's watch waits for progress.
inline constexpr unsigned UPDATE_IMAGE_FETCH_MAX_STALL = 600;

// True for the TFTP transports (0 and 4).
bool UPDATE_IsTftp(uint32_t ulTransType);
// True for the transports fetched through the device's shell tools (TFTP 0 and 4, FTP 1).
bool UPDATE_IsShellFetch(uint32_t ulTransType);

// The single-image fetch line of the bare file pstTrans->pszName (REMOTE): "tftp -g -r
// REMOTE -l LOCAL HOST -b 8192" (TFTP, codes 0 and 4) or "ftpget -u USER -p PASSWORD HOST
// LOCAL REMOTE" (FTP), every outside value one shell-quoted word, the password replaced by
// the mask when bMaskPassword (the form the log shows). 0 when the line fits (pszCmd empty
// for the other transports), -1 when not.
int UPDATE_FormatImageFetchCmd(const UPDATE_TRANSPORT_S *pstTrans, const char *pszLocalPath,
                               bool bMaskPassword, char *pszCmd, size_t ulSize);

// Fetches one bare file with that line: up to UPDATE_FETCH_ATTEMPTS attempts with a 1 s pause
// after each failed one. An attempt ends as failed once pszLocalPath has not grown for
// UPDATE_IMAGE_FETCH_MAX_STALL seconds, and a server that fell silent gets no further attempt.
// With bReport the line is logged with the password masked ("loading cmd: ..."), after
// "loadinging....", with an empty console line before the first attempt and "loading done!"
// after a good one. 0, UPDATE_CMD_STALLED, or -1 (every attempt failed, or no line).
// ullMaxBytes, unless 0, limits the file: the client's write past it fails (a signature).
int UPDATE_FetchImageFile(const UPDATE_TRANSPORT_S *pstTrans, const char *pszLocalPath,
                          bool bReport, uint64_t ullMaxBytes = 0);

// Result of a package refused for its signature.
inline constexpr int UPDATE_ERR_SIGNATURE = -6;

// In a build with trusted keys: fetches the package's signature from where the package came
// from (pstTrans->pszName plus ".minisig"; for the cloud transport the URL plus ".minisig"),
// or takes it beside a local package's path, and checks
// the package with it before anything else reads the package. 0 when the package may be
// used (always in a build without keys, which fetches nothing); UPDATE_ERR_SIGNATURE after a
// refusal, which is logged with its reason and echoed, and removes the fetched package and
// signature. The package is opened into the run record *pstTrust, which keeps the verdict,
// and a good signature's pass leaves the payload CRC and the range digests there.
int UPDATE_CheckPackageSignature(const UPDATE_TRANSPORT_S *pstTrans, UPDATE_PKG_TRUST_S *pstTrust);

// Fetches the package to "/tmp/Program.bin" (TFTP/FTP with three attempts, or HTTP): 0 on
// success or when nothing had to be fetched, -1 after three failed attempts, else the
// builder's or the HTTP download's result. With trusted keys the signature check follows
// (UPDATE_CheckPackageSignature) and its refusal is the result.
int UPDATE_GetRemoteBin(uint32_t ulTransType, const char *pszRemote, const char *pszUser,
                        const char *pszPassword, const char *pszPkgName, const char *pszUrl,
                        UPDATE_PKG_TRUST_S *pstTrust);

// Fetches the package and reads its head text (PKG_HEAD_TEXT_LEN bytes into pszHead) and the
// compatible-board list (PKG_COMPAT_LIST_LEN bytes into pszCompatList); both zeroed by the
// caller. 0, the fetch's non-zero result, or -1 when the package cannot be opened or read.
// The package is opened into the run record *pstTrust (where the signature check has not
// opened it already) and both fields are taken from the header kept there, so that every
// later read of the run sees the file these bytes came from.
int UPDATE_GetRemoteVersion(uint32_t ulTransType, const char *pszRemote, const char *pszUser,
                            const char *pszPassword, const char *pszPkgName, const char *pszUrl,
                            char *pszHead, char *pszCompatList, UPDATE_PKG_TRUST_S *pstTrust);

// The cause of a failed TFTP/FTP fetch, read from the tools' error output: a reason token
// (runtime/outcome.h), a phrase for the operator and the tool's own last line.
struct FETCH_CAUSE_S {
    const char *pszToken;
    const char *pszWhat;
    char szClientLine[160];
};

// Classifies the tools' output (ulLen bytes, log records between them are skipped) by its
// last line; "fetch-failed" with an empty line when nothing was said.
void UPDATE_ClassifyFetchOutput(const char *pszText, size_t ulLen, FETCH_CAUSE_S *pstCause);

// Classifies a failed cloud download by libcurl's code, the last HTTP status (0: none) and
// the errno of a failed write into the package file; the client line is "HTTP N" or
// "curl: TEXT".
void UPDATE_ClassifyHttpFailure(int iCurlCode, long lHttpCode, int iWriteErrno,
                                FETCH_CAUSE_S *pstCause);
// Notes the cause of a failed cloud download and tells it on the console, as for a fetch.
void UPDATE_ReportHttpCause(int iCurlCode, long lHttpCode, int iWriteErrno);
// The same for a download whose server answered the package and then gave an answer that is
// not its rest ("bad-answer"; lHttpCode the last status).
void UPDATE_ReportHttpBadAnswer(long lHttpCode);

// The size of the update log now, 0 when it does not exist.
long UPDATE_LogFileSize();

// After a failed TFTP/FTP fetch: notes the cause and prints one line naming it as the tool
// said it (pszPassword masked) and pointing at the update log. lLogStart is the log's size
// before the first attempt.
void UPDATE_ReportFetchCause(long lLogStart, const char *pszPassword);

// ---------------------------------------------------------------------------------------
// HTTP(S) download with resume
// ---------------------------------------------------------------------------------------

struct DOWNLOAD_STAT_S {
    double Total;         // bytes of the whole package (0 while unknown)
    double Now;           // bytes of the package received so far, across continued requests
    uint32_t DownladRate; // percent of the whole package received, 0 to 100, never lower
                          // than a value already shown in the download
    uint32_t Stat;        // UPDATE_DL_* status
    char Url[256];        // non-empty once an HTTP download started in this process
    char SavePath[128];   // always "/tmp/Program.bin"
};

// The process-wide download state. Total, Now, DownladRate and Stat are written under the
// progress-state lock.
extern DOWNLOAD_STAT_S DownloadStat;

// Zeroes DownloadStat (process start; called by UPDATE_Main).
void UPDATE_ClearDownloadStat();

// Downloads pszUrl to "/tmp/Program.bin" unless it is already there: 0 when the package is
// there afterwards, 2 when the download ended too small, 4 when the transfer failed, -1 when
// the status could not be initialised or the download could not start.
int UPDATE_HttpLoad(const char *pszUrl);

// The transfer on a state whose Url and SavePath are set: its Stat at the end (0 or 2), 4
// after a failed transfer, -1 for a missing state, an output file that cannot be created or
// a libcurl handle that cannot be created.
int UPDATE_HttpDownload(DOWNLOAD_STAT_S *pstStat);

// Hands the package this process downloaded last to the run record: opened by its name
// and proven to be the file the download wrote, as it was written (size, header), with what
// the write callback took from its bytes (payload CRC, range digests and, in a build with
// keys, the whole file's hash) in place of the read pass. 0 when the record holds it so;
// 1 when there is nothing to hand over (no download here, or its bytes not all seen once
// in order: the record's own read pass runs); PKG_ERR_CHANGED when the file is not the one
// written: it is removed and the record left closed.
int UPDATE_HttpTakeDownload(UPDATE_PKG_TRUST_S *pstTrust);

// The largest chunk the download gathers before it writes, hashes and pauses, from the
// memory the kernel can give: a share of it up to 4 MiB, or 0 (libcurl's own pieces) where
// that would be under 256 KiB.
size_t UPDATE_HttpChunkBudget(uint64_t ullAvailable);

// True when a download of pszUrl that ended with libcurl's iCurlCode was an https request
// whose redirect to another protocol (http://) was refused.
bool UPDATE_HttpRedirectRefused(const char *pszUrl, int iCurlCode);

// Removes what a download that was cut off (the process killed) left under its temporary
// name; called at the start of a run that owns the update lock.
void UPDATE_RemovePartialDownload();

// Ends a transfer that still runs after the watch gave up (its next progress report aborts
// it), so the status file keeps saying that the download failed.
void UPDATE_AbandonDownload();

// The check of one answer of the download: the first request (llResumeFrom 0) must be
// answered 200; a continued one 206 with a Content-Range that starts at llResumeFrom and, when
// it names a total and llTotal (the first answer's length) is known, names that total.
// 0, or -1 with a record.
int UPDATE_HttpCheckAnswer(long lCode, const char *pszContentRange, int64_t llResumeFrom,
                           int64_t llTotal);

// ---- Continued requests after a transient failure ---------------------------------------
// A download continues from the bytes it has after a cut or reset connection, a partial
// transfer, a connect to the server's address that timed out or was refused, a 503 (after
// its Retry-After), or a lost lookup once the server had answered (a lookup that fails or
// times out on the first request ends the download): with a range from the file's end, conditional
// (If-Range) on the first answer's ETag or Last-Modified, so a package replaced on the server
// is answered whole (200) and the file starts again. Any number of requests that bring new
// bytes; at most UPDATE_HTTP_MAX_IDLE_RETRIES in a row that bring none, the pauses between
// them doubling with a random half: all of it well inside the watch's 600 s.
inline constexpr unsigned UPDATE_HTTP_MAX_IDLE_RETRIES = 10;
inline constexpr unsigned UPDATE_HTTP_RETRY_FIRST_PAUSE_MS = 500;
inline constexpr unsigned UPDATE_HTTP_RETRY_MAX_PAUSE_MS = 10000;

inline constexpr int UPDATE_HTTP_RETRY_NONE = 0;    // the failure is final
inline constexpr int UPDATE_HTTP_RETRY_AT_ONCE = 1; // the documented stall resume
inline constexpr int UPDATE_HTTP_RETRY_LATER = 2;   // after a pause

// The code a request's end is judged and reported by: libcurl's, except that a timeout
// before the server's name was resolved (bResolved false) is a failed lookup, whichever
// timer ended it.
int UPDATE_HttpEndCode(int iCurlCode, bool bResolved);

// How a request's end is answered: libcurl's code, the HTTP status (0: none), whether any
// request of the download was answered by the server, whether this one brought bytes, and
// whether its name lookup finished.
int UPDATE_HttpRetryKind(int iCurlCode, long lHttpCode, bool bAnswered, bool bGotBytes,
                         bool bResolved);

// The pause before the next request after ulIdleInRow (1 or more) requests in a row without
// new bytes: UPDATE_HTTP_RETRY_FIRST_PAUSE_MS doubling up to UPDATE_HTTP_RETRY_MAX_PAUSE_MS,
// half of it fixed and half taken from ulRandom; a server's Retry-After (seconds, -1: none)
// instead, up to the same cap.
unsigned UPDATE_HttpRetryPauseMs(unsigned ulIdleInRow, long lRetryAfter, uint32_t ulRandom);

// "update/VERSION (board BOARD)", the board's name cut to what a header may carry
// ("Unknown" when empty): its length, or -1 when it does not fit.
int UPDATE_FormatUserAgent(char *pszBuf, size_t ulSize, const char *pszVersion,
                           const char *pszBoard);
// The User-Agent of this device's requests (the build's version and "/proc/board_type").
const char *UPDATE_HttpUserAgent();

// libcurl write callback: unbuffered write, flush, 1-ms pause; items written.
size_t UPDATE_HttpWrite(void *pData, size_t ulSize, size_t ulCount, void *pStream);

// Receive buffer for the download's socket given the free memory in bytes: the build's
// bound, at most a sixteenth of the free memory; 0 (keep the kernel's default) when that
// leaves less than 64 KiB.
int UPDATE_HttpRcvBufBudget(uint64_t ullFreeBytes);

// libcurl progress callback: updates DownloadStat and republishes; always 0.
int UPDATE_HttpProgress(void *pClient, double dDlTotal, double dDlNow, double dUlTotal,
                        double dUlNow);

// ---------------------------------------------------------------------------------------
// Download status file and progress publisher
// ---------------------------------------------------------------------------------------

// Resets *pstStat (status 1) and writes the first status file: 0 or -1.
int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S *pstStat);

// Writes the status file from DownloadStat and republishes the progress (UPDATE_SetRate(0)):
// 0, or -1 when the file could not be opened or written.
int UPDATE_WriteDownloadStat();

// The same for the end of a download that failed or was too small: the progress file shows
// 101 at once, but the shared error is left to the caller's UPDATE_ReportFail, which follows
// with the download's own code.
int UPDATE_WriteDownloadStatFailed();

// Reads "/tmp/download_stat.log": status 4 and rate 0 when it does not exist; outputs left
// untouched when it cannot be opened; a field that does not match reads as 0.
void UPDATE_ReadDownloadStat(uint32_t *pulRate, uint32_t *pulStat);

// Blends *pulRate with the download's rate (status 0 or 1), or turns it into 101, removing
// the package and the status file, when the download failed.
void UPDATE_MergeDownloadRate(uint32_t *pulRate);

// The progress publisher: blends while an HTTP download took place in this process, writes
// "/tmp/update_rate.log" and the shared progress state (101 marks a failure, err -1).
void UPDATE_SetRate(uint32_t ulRate);

// After the watch gave up: when an HTTP download took place in this process, its status file
// says failure ("Stat:4") and a transfer still running is ended.
void UPDATE_MarkDownloadFailed();

// Marks the update failed: the progress file shows 101 and err gets lCode (-1 for 0) in one
// locked step, so a poll never sees -1 in place of the code.
void UPDATE_ReportFail(int32_t lCode);

// ---- Pure and path-bound parts (testable away from the device's fixed paths) -----------

// The blended value for status ulStat and download rate ulDlRate: (value + rate) / 2 for
// status 0 or 1 (rate capped at 100), 101 for any other status. 101 is passed unchanged.
uint32_t UPDATE_BlendRate(uint32_t ulValue, uint32_t ulDlRate, uint32_t ulStat);

// "Stat:%u,DownladRate:%u" into pszBuf; the formatted length, or -1 when it does not fit.
int UPDATE_FormatDownloadStat(char *pszBuf, size_t ulSize, uint32_t ulStat, uint32_t ulRate);

// Parses the status text; a field that does not match reads as 0.
void UPDATE_ParseDownloadStat(const char *pszText, uint32_t *pulRate, uint32_t *pulStat);

// The status-file writer on any path: created 0777, synchronous writes, the whole content
// replaced under an exclusive flock. 0, or -1 (open or write failure, logged and echoed).
int UPDATE_WriteStatFile(const char *pszPath, uint32_t ulStat, uint32_t ulRate);

// The status-file reader on any path (see UPDATE_ReadDownloadStat).
void UPDATE_ReadStatFile(const char *pszPath, uint32_t *pulRate, uint32_t *pulStat);

// The progress-file writer on any path: created 0644, replaced as a whole (a temporary file
// renamed over it), so a reader never sees it empty or mixed. 0 or -1 (logged).
int UPDATE_WriteRateFile(const char *pszPath, uint32_t ulRate);
