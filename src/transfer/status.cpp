// The download status file "/tmp/download_stat.log", the progress file
// "/tmp/update_rate.log" and the one progress publisher that blends an HTTP download into
// the first half of the scale.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/progress.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

static constexpr size_t kStatTextLen = 1000;
static constexpr const char kStatFmt[] = "Stat:%u,DownladRate:%u";

namespace {
// Others may open the status file and hold a lock on it: the lock is waited for this long at
// most (in steps of kLockStepMs), never for ever.
constexpr unsigned kLockWaitMs = 2000;
constexpr unsigned kLockStepMs = 50;

// Holds an flock for its scope, waited for at most kLockWaitMs; released before the
// descriptor closes.
class FileLock {
  public:
    FileLock(int fd, int iOp) : m_fd(fd)
    {
        for (unsigned ulWaited = 0;; ulWaited += kLockStepMs) {
            if (flock(fd, iOp | LOCK_NB) == 0) {
                m_locked = true;
                return;
            }
            if ((errno != EWOULDBLOCK && errno != EINTR) || ulWaited >= kLockWaitMs) {
                return;
            }
            (void)usleep(kLockStepMs * 1000);
        }
    }
    ~FileLock()
    {
        if (m_locked) {
            (void)flock(m_fd, LOCK_UN);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool locked() const { return m_locked; }

  private:
    int m_fd;
    bool m_locked = false;
};

// Replaces the whole content of an open, locked file: truncate first, then one write at
// offset 0, so a reader that does not lock sees either nothing or a whole value, never the
// digits of an older, longer value behind a shorter one.
bool ReplaceContent(int fd, const char *pszText, size_t ulLen)
{
    if (ftruncate(fd, 0) != 0) {
        return false;
    }
    ssize_t n;
    do {
        n = pwrite(fd, pszText, ulLen, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(ulLen);
}
} // namespace

// ---------------------------------------------------------------------------------------
// Pure parts
// ---------------------------------------------------------------------------------------

uint32_t UPDATE_BlendRate(uint32_t ulValue, uint32_t ulDlRate, uint32_t ulStat)
{
    if (ulValue > 100) {
        return ulValue;
    }
    if (ulStat != UPDATE_DL_RUNNING && ulStat != UPDATE_DL_STARTED) {
        return UPDATE_RATE_FAILED;
    }
    // A rate above 100 (a foreign writer, or more data than announced) must not push the
    // blend past 99, which the watch would take for a finished update.
    uint32_t ulRate = ulDlRate > 100 ? 100 : ulDlRate;
    return (ulValue + ulRate) / 2;
}

int UPDATE_FormatDownloadStat(char *pszBuf, size_t ulSize, uint32_t ulStat, uint32_t ulRate)
{
    int iLen = snprintf(pszBuf, ulSize, kStatFmt, ulStat, ulRate);
    if (iLen < 0 || static_cast<size_t>(iLen) >= ulSize) {
        LOG_PRINT("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(ulSize), iLen);
        return -1;
    }
    return iLen;
}

void UPDATE_ParseDownloadStat(const char *pszText, uint32_t *pulRate, uint32_t *pulStat)
{
    unsigned int uStat = 0;
    unsigned int uRate = 0;
    (void)sscanf(pszText, kStatFmt, &uStat, &uRate);
    *pulStat = uStat;
    *pulRate = uRate;
}

// ---------------------------------------------------------------------------------------
// Files on any path
// ---------------------------------------------------------------------------------------

int UPDATE_WriteStatFile(const char *pszPath, uint32_t ulStat, uint32_t ulRate)
{
    char szText[kStatTextLen];
    int iLen = UPDATE_FormatDownloadStat(szText, sizeof(szText), ulStat, ulRate);
    if (iLen < 0) {
        return -1;
    }
    // No O_TRUNC: truncating before the lock is held would let two writers mix their texts.
    // Never through a link, never waiting on a FIFO: what is not this run's own regular file
    // is replaced instead.
    UniqueFd fd(
        open(pszPath, O_WRONLY | O_CREAT | O_SYNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0777));
    struct stat st {};
    const bool bOwn =
        fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    struct stat stName {};
    if (!fd.valid() &&
        (lstat(pszPath, &stName) != 0 || (S_ISREG(stName.st_mode) && stName.st_uid == geteuid()))) {
        LOG_PRINT("failed to open");
        return -1;
    }
    if (bOwn) {
        FileLock lock(fd.get(), LOCK_EX);
        if (lock.locked()) {
            if (!ReplaceContent(fd.get(), szText, static_cast<size_t>(iLen))) {
                LOG_PRINT("failed to write");
                return -1;
            }
            return 0;
        }
    }
    fd.reset();
    LOG_WRITE("%s %s, replaced by a new file", pszPath,
              bOwn ? "stayed locked by another process" : "was not this run's own file");
    if (FUNC_ReplaceFile(pszPath, szText, static_cast<size_t>(iLen), 0777) != 0) {
        LOG_PRINT("failed to write");
        return -1;
    }
    return 0;
}

void UPDATE_ReadStatFile(const char *pszPath, uint32_t *pulRate, uint32_t *pulStat)
{
    if (!FUNC_FileExists(pszPath)) {
        *pulStat = UPDATE_DL_FAILED;
        *pulRate = 0;
        return;
    }
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        LOG_PRINT("failed to open");
        return;
    }
    char szText[64] = {};
    {
        // A shared lock keeps this reader from seeing a writer's file between its truncation
        // and its write.
        FileLock lock(fd.get(), LOCK_SH);
        ssize_t n;
        do {
            n = pread(fd.get(), szText, sizeof(szText) - 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            n = 0;
        }
        szText[n] = '\0';
    }
    UPDATE_ParseDownloadStat(szText, pulRate, pulStat);
}

int UPDATE_WriteRateFile(const char *pszPath, uint32_t ulRate)
{
    char szText[16];
    int iLen = snprintf(szText, sizeof(szText), "%u", ulRate);
    // Replaced, not rewritten in place: the device's software reads the file at any moment,
    // and a full "/tmp" must leave the last value rather than an empty file.
    if (FUNC_ReplaceFile(pszPath, szText, static_cast<size_t>(iLen), 0644) != 0) {
        LOG_WRITE("failed to open %s fd %d \n", pszPath, -1);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The device's fixed files and the publisher
// ---------------------------------------------------------------------------------------

int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        LOG_PRINT("Invalid param.");
        return -1;
    }
    {
        ProgressGuard guard;
        pstStat->Total = 0;
        pstStat->Now = 0;
        pstStat->Stat = UPDATE_DL_STARTED;
        pstStat->DownladRate = 0;
        pstStat->Url[0] = '\0';
        pstStat->SavePath[0] = '\0';
    }
    return UPDATE_WriteStatFile(UPDATE_DOWNLOAD_STAT_PATH, UPDATE_DL_STARTED, 0);
}

namespace {
// Set on the download's thread while it publishes its own failed end: the code that ends the
// update follows at once from the caller's failure report, and a poll between the two must
// not see the publisher's general -1 instead.
thread_local bool LeaveCodeToReport = false;
} // namespace

int UPDATE_WriteDownloadStatFailed()
{
    LeaveCodeToReport = true;
    int iRet = UPDATE_WriteDownloadStat();
    LeaveCodeToReport = false;
    return iRet;
}

int UPDATE_WriteDownloadStat()
{
    uint32_t ulStat;
    uint32_t ulRate;
    {
        ProgressGuard guard;
        ulStat = DownloadStat.Stat;
        ulRate = DownloadStat.DownladRate;
    }

    if (UPDATE_WriteStatFile(UPDATE_DOWNLOAD_STAT_PATH, ulStat, ulRate) != 0) {
        return -1;
    }
    UPDATE_SetRate(0);
    return 0;
}

void UPDATE_ReadDownloadStat(uint32_t *pulRate, uint32_t *pulStat)
{
    UPDATE_ReadStatFile(UPDATE_DOWNLOAD_STAT_PATH, pulRate, pulStat);
}

void UPDATE_MergeDownloadRate(uint32_t *pulRate)
{
    uint32_t ulDlRate = 0;
    uint32_t ulStat = UPDATE_DL_UNREADABLE;
    UPDATE_ReadDownloadStat(&ulDlRate, &ulStat);
    if (ulStat != UPDATE_DL_RUNNING && ulStat != UPDATE_DL_STARTED) {
        LOG_PRINT("Download failed err is[%u]\n", ulStat);
        (void)CMD_Ops().RunShell(UPDATE_RM_DOWNLOAD_CMD);
    }
    *pulRate = UPDATE_BlendRate(*pulRate, ulDlRate, ulStat);
}

void UPDATE_SetRate(uint32_t ulRate)
{
    bool bBlend;
    {
        ProgressGuard guard;
        bBlend = DownloadStat.Url[0] != '\0';
    }
    if (ulRate <= 100 && bBlend) {
        UPDATE_MergeDownloadRate(&ulRate);
    }
    // A step that did not run, or a later pass, would otherwise show less than was shown.
    if (!UPDATE_ClaimRate(ulRate)) {
        return;
    }
    (void)UPDATE_WriteRateFile(UPDATE_RATE_PATH, ulRate);
    if (ulRate == UPDATE_RATE_FAILED) {
        if (!LeaveCodeToReport) {
            UPDATE_SetProgressState(-1, 0, 0);
        }
    } else {
        UPDATE_SetProgressState(0, static_cast<int32_t>(ulRate), 0);
    }
}

void UPDATE_MarkDownloadFailed()
{
    bool bDownload;
    uint32_t ulRate;
    {
        ProgressGuard guard;
        bDownload = DownloadStat.Url[0] != '\0';
        DownloadStat.Stat = UPDATE_DL_FAILED;
        ulRate = DownloadStat.DownladRate;
    }
    if (!bDownload) {
        return;
    }
    UPDATE_AbandonDownload();
    (void)UPDATE_WriteStatFile(UPDATE_DOWNLOAD_STAT_PATH, UPDATE_DL_FAILED, ulRate);
}

void UPDATE_ReportFail(int32_t lCode)
{
    (void)UPDATE_ClaimRate(UPDATE_RATE_FAILED);
    (void)UPDATE_WriteRateFile(UPDATE_RATE_PATH, UPDATE_RATE_FAILED);
    UPDATE_SetProgressFail(lCode);
}
