// What the fetch tools said when a TFTP or FTP fetch failed (their error output lands in the
// update log), and what libcurl and the server answered when a cloud download failed: the
// operator at the console is told the cause and where the details are.
#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/text.h"
#include "transfer/transfer.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

struct CAUSE_RULE_S {
    const char *pszNeedle; // matched without regard to case
    const char *pszToken;
    const char *pszWhat;
};

// Order matters: a refused login is reported by ftpget as an unexpected answer, which must
// not read as a missing file; a write error on the device is never the server's fault.
constexpr CAUSE_RULE_S kRules[] = {
    {"no space left", UPDATE_REASON_NO_SPACE, "no space left in /tmp"},
    {"write error", UPDATE_REASON_NO_SPACE, "no space left in /tmp"},
    {"response to user", UPDATE_REASON_LOGIN, "login refused by the server"},
    {"response to pass", UPDATE_REASON_LOGIN, "login refused by the server"},
    {"file not found", UPDATE_REASON_NOT_FOUND, "file not found on the server"},
    {"no such file", UPDATE_REASON_NOT_FOUND, "file not found on the server"},
    {"response to retr", UPDATE_REASON_NOT_FOUND, "file not found on the server"},
    {"response to size", UPDATE_REASON_NOT_FOUND, "file not found on the server"},
    {"timeout", UPDATE_REASON_NO_ANSWER, "no answer from the server"},
    {"timed out", UPDATE_REASON_NO_ANSWER, "no answer from the server"},
    {"connection refused", UPDATE_REASON_NO_ANSWER, "no answer from the server"},
    {"can't connect", UPDATE_REASON_NO_ANSWER, "no answer from the server"},
    {"unreachable", UPDATE_REASON_NO_ANSWER, "no answer from the server"},
    {"no route", UPDATE_REASON_NO_ANSWER, "no answer from the server"},
};

// The tail of the log that the fetch tools may have written is bounded: the cause is in the
// last lines, and a huge log must not be read whole.
constexpr off_t kMaxTail = 16384;

bool ContainsNoCase(std::string_view hay, const char *pszNeedle)
{
    size_t n = strlen(pszNeedle);
    for (size_t i = 0; i + n <= hay.size(); ++i) {
        if (strncasecmp(hay.data() + i, pszNeedle, n) == 0) {
            return true;
        }
    }
    return false;
}

// A log record starts with its date "YYYY-MM-DD "; everything else is the tools' output.
bool IsRecord(std::string_view line)
{
    return line.size() >= 11 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
           line[0] >= '0' && line[0] <= '9';
}

// Notes the cause as the run's reason and tells it: one console line of its own, beside the
// documented texts.
void ShowCause(const FETCH_CAUSE_S &stCause, const std::string &shown)
{
    UPDATE_NoteFailReason(stCause.pszToken);
    std::string line = std::string("Fetch failed: ") + stCause.pszWhat;
    if (!shown.empty()) {
        line += " (" + shown + ")";
    }
    line += std::string(", details in ") + UPDATE_LOG_PATH + "\n";
    LOG_NOTE("%s", line.c_str());
}

} // namespace

void UPDATE_ClassifyFetchOutput(const char *pszText, size_t ulLen, FETCH_CAUSE_S *pstCause)
{
    *pstCause = FETCH_CAUSE_S{};
    pstCause->pszToken = UPDATE_REASON_FETCH;
    pstCause->pszWhat = "the fetch tool failed";
    std::string_view text(pszText, ulLen);
    std::string_view last;
    // The tools' last line names the failure of the last attempt.
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (!line.empty() && !IsRecord(line)) {
            last = line;
        }
    }
    if (last.empty()) {
        return;
    }
    (void)FUNC_CopyText(pstCause->szClientLine, last);
    for (const CAUSE_RULE_S &stRule : kRules) {
        if (ContainsNoCase(last, stRule.pszNeedle)) {
            pstCause->pszToken = stRule.pszToken;
            pstCause->pszWhat = stRule.pszWhat;
            return;
        }
    }
}

long UPDATE_LogFileSize()
{
    struct stat st {};
    return stat(UPDATE_LOG_PATH, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void UPDATE_ClassifyHttpFailure(int iCurlCode, long lHttpCode, int iWriteErrno,
                                FETCH_CAUSE_S *pstCause)
{
    *pstCause = FETCH_CAUSE_S{};
    pstCause->pszToken = UPDATE_REASON_FETCH;
    pstCause->pszWhat = "the download failed";
    const auto eCode = static_cast<CURLcode>(iCurlCode);
    if (eCode == CURLE_OK || eCode == CURLE_HTTP_RETURNED_ERROR) {
        (void)snprintf(pstCause->szClientLine, sizeof(pstCause->szClientLine), "HTTP %ld",
                       lHttpCode);
    } else {
        (void)snprintf(pstCause->szClientLine, sizeof(pstCause->szClientLine), "curl: %s",
                       curl_easy_strerror(eCode));
    }
    if (lHttpCode == 404 || lHttpCode == 410) {
        pstCause->pszToken = UPDATE_REASON_NOT_FOUND;
        pstCause->pszWhat = "file not found on the server";
        return;
    }
    if (lHttpCode == 401 || lHttpCode == 403) {
        pstCause->pszToken = UPDATE_REASON_LOGIN;
        pstCause->pszWhat = "access refused by the server";
        return;
    }
    switch (eCode) {
    case CURLE_WRITE_ERROR:
        if (iWriteErrno == ENOSPC) {
            pstCause->pszToken = UPDATE_REASON_NO_SPACE;
            pstCause->pszWhat = "no space left in /tmp";
        }
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        pstCause->pszToken = UPDATE_REASON_UNKNOWN_HOST;
        pstCause->pszWhat = "the server's name is not known";
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
        pstCause->pszToken = UPDATE_REASON_NO_ANSWER;
        pstCause->pszWhat = "no answer from the server";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
        pstCause->pszWhat = "the secure connection to the server failed";
        break;
    default:
        break;
    }
}

void UPDATE_ReportHttpCause(int iCurlCode, long lHttpCode, int iWriteErrno)
{
    FETCH_CAUSE_S stCause;
    UPDATE_ClassifyHttpFailure(iCurlCode, lHttpCode, iWriteErrno, &stCause);
    ShowCause(stCause, stCause.szClientLine);
}

void UPDATE_ReportHttpBadAnswer(long lHttpCode)
{
    FETCH_CAUSE_S stCause{};
    stCause.pszToken = UPDATE_REASON_BAD_ANSWER;
    stCause.pszWhat = "the server's answer was not the rest of the package";
    (void)snprintf(stCause.szClientLine, sizeof(stCause.szClientLine), "HTTP %ld", lHttpCode);
    ShowCause(stCause, stCause.szClientLine);
}

void UPDATE_ReportFetchCause(long lLogStart, const char *pszPassword)
{
    std::string tail;
    UniqueFd fd(open(UPDATE_LOG_PATH, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && fstat(fd.get(), &st) == 0 && st.st_size > lLogStart) {
        off_t start = st.st_size - lLogStart > kMaxTail ? st.st_size - kMaxTail : lLogStart;
        tail.resize(static_cast<size_t>(st.st_size - start));
        ssize_t n = pread(fd.get(), tail.data(), tail.size(), start);
        tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    FETCH_CAUSE_S stCause;
    UPDATE_ClassifyFetchOutput(tail.data(), tail.size(), &stCause);

    std::string shown(stCause.szClientLine);
    // The tools do not print the password, but their line is outside text: never show it.
    if (pszPassword != nullptr && pszPassword[0] != '\0') {
        for (size_t pos = shown.find(pszPassword); pos != std::string::npos;
             pos = shown.find(pszPassword, pos)) {
            shown.replace(pos, strlen(pszPassword), UPDATE_PASSWORD_MASK);
            pos += strlen(UPDATE_PASSWORD_MASK);
        }
    }
    ShowCause(stCause, shown);
}
