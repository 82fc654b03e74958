// The update log: record prefix, log-only and echoed records.
#include "runtime/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

FILE *LogFile = nullptr;

// Whether the last echoed message ended its console line: a note starts a line of its own
// after a documented message that has no line end.
static std::atomic<bool> gConsoleAtLineStart{true};

static bool EndsLine(const char *pszMessage)
{
    size_t ulLen = strlen(pszMessage);
    return ulLen > 0 && pszMessage[ulLen - 1] == '\n';
}

int UPDATE_FormatLogPrefix(char *pszBuf, size_t ulSize, const struct tm *pstTime,
                           const char *pszFile, int iLine)
{
    char szDate[12];
    char szTime[12];
    // Each field is brought into its printed range so the 12-byte buffers always suffice.
    auto field = [](int value, unsigned modulo) { return static_cast<unsigned>(value) % modulo; };
    (void)snprintf(szDate, sizeof(szDate), "%.4u-%.2u-%.2u", field(pstTime->tm_year + 1900, 10000),
                   field(pstTime->tm_mon + 1, 100), field(pstTime->tm_mday, 100));
    (void)snprintf(szTime, sizeof(szTime), "%.2u:%.2u:%.2u", field(pstTime->tm_hour, 100),
                   field(pstTime->tm_min, 100), field(pstTime->tm_sec, 100));
    return snprintf(pszBuf, ulSize, "%s %s[%s %d]", szDate, szTime, pszFile, iLine);
}

// Formats the message into a heap block sized to fit, so a long message is never cut.
static std::unique_ptr<char, decltype(&free)> FormatMessage(const char *pszFmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // clang 14's analyzer misses that va_copy initialises copy: a false finding
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int len = vsnprintf(nullptr, 0, pszFmt, copy);
    va_end(copy);
    if (len < 0) {
        len = 0;
    }
    auto *buf = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (buf != nullptr) {
        (void)vsnprintf(buf, static_cast<size_t>(len) + 1, pszFmt, args);
    }
    return {buf, &free};
}

std::string UPDATE_LogRecordText(std::string_view message)
{
    auto isEnd = [](char c) { return c == '\n' || c == '\r'; };
    std::string text;
    text.reserve(message.size() + 1);
    bool bPendingBreak = false;
    for (char c : message) {
        if (isEnd(c)) {
            bPendingBreak = !text.empty();
            continue;
        }
        if (bPendingBreak) {
            text += ' ';
            bPendingBreak = false;
        }
        text += c;
    }
    text += '\n';
    return text;
}

static void WriteRecord(const char *pszFile, int iLine, const char *pszMessage)
{
    if (LogFile == nullptr) {
        return;
    }
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char szPrefix[128];
    UPDATE_FormatLogPrefix(szPrefix, sizeof(szPrefix), &local, pszFile, iLine);
    // One formatted write per record: the stream's own lock keeps it whole. Every record is
    // one line in the file, so line-based readers see one record per line; the console
    // keeps the message's own bytes.
    const std::string text = UPDATE_LogRecordText(pszMessage);
    (void)fprintf(LogFile, "%s%s", szPrefix, text.c_str());
    (void)fflush(LogFile);
}

void UPDATE_LogWrite(const char *pszFile, int iLine, const char *pszFmt, ...)
{
    if (LogFile == nullptr) {
        return;
    }
    va_list args;
    va_start(args, pszFmt);
    auto message = FormatMessage(pszFmt, args);
    va_end(args);
    if (message) {
        WriteRecord(pszFile, iLine, message.get());
    }
}

void UPDATE_LogPrint(const char *pszFile, int iLine, const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    auto message = FormatMessage(pszFmt, args);
    va_end(args);
    if (!message) {
        return;
    }
    WriteRecord(pszFile, iLine, message.get());
    (void)fputs(message.get(), stdout);
    (void)fflush(stdout);
    if (message.get()[0] != '\0') {
        gConsoleAtLineStart = EndsLine(message.get());
    }
}

void UPDATE_LogNote(const char *pszFile, int iLine, const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    auto message = FormatMessage(pszFmt, args);
    va_end(args);
    if (!message) {
        return;
    }
    WriteRecord(pszFile, iLine, message.get());
    if (!gConsoleAtLineStart.load()) {
        (void)fputc('\n', stdout);
    }
    (void)fputs(message.get(), stdout);
    (void)fflush(stdout);
    gConsoleAtLineStart = EndsLine(message.get());
}

int UPDATE_RotateLog(unsigned long ulMaxBytes)
{
    struct stat st {};
    if (stat(UPDATE_LOG_PATH, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long>(st.st_size) < ulMaxBytes) {
        return 0;
    }
    return rename(UPDATE_LOG_PATH, UPDATE_LOG_OLD_PATH) == 0 ? 0 : -1;
}

int UPDATE_OpenLog()
{
    UPDATE_CloseLog();
    LogFile = fopen(UPDATE_LOG_PATH, "a+e");
    return LogFile != nullptr ? 0 : -1;
}

void UPDATE_CloseLog()
{
    if (LogFile != nullptr) {
        (void)fclose(LogFile);
        LogFile = nullptr;
    }
}
