// Bounded copies, shell quoting and command-line formatting.
#include "runtime/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"

// Copies and appends text within fixed buffers and builds command lines that end up either
// complete or empty. FUNC_AppendText leaves the bound and the terminator to FUNC_CopyText, and
// FUNC_FormatCmd uses FUNC_ProgramWordLen to limit what it logs of a refused line. FUNC_FormatCmd
// quotes nothing itself, so outside values have to go through FUNC_ShellQuote first.
static constexpr const char LOG_MODULE[] = "update.cpp";

size_t FUNC_CopyText(char *pszDst, size_t ulDstSize, std::string_view src)
{
    if (pszDst == nullptr || ulDstSize == 0) {
        return 0;
    }
    size_t n = src.size() < ulDstSize - 1 ? src.size() : ulDstSize - 1;
    memcpy(pszDst, src.data(), n);
    pszDst[n] = '\0';
    return n;
}

int FUNC_AppendText(char *pszDst, size_t ulDstSize, std::string_view src)
{
    if (pszDst == nullptr || ulDstSize == 0) {
        return -1;
    }
    // The scan stops at ulDstSize - 1, so at least 1 byte is left for the terminator: with a size
    // of 8 and 5 characters used, 3 bytes remain and 2 characters fit.
    size_t used = strnlen(pszDst, ulDstSize - 1);
    size_t copied = FUNC_CopyText(pszDst + used, ulDstSize - used, src);
    return copied == src.size() ? 0 : -1;
}

static bool IsPlainShellChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // strchr also finds the terminator of the set, so a zero byte has to be ruled out separately.
    return strchr("@%+=:,./_-", c) != nullptr && c != '\0';
}

std::string FUNC_ShellQuote(std::string_view word)
{
    bool plain = !word.empty();
    for (char c : word) {
        if (!IsPlainShellChar(c)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

int FUNC_ProgramWordLen(const char *pszCmd)
{
    static constexpr size_t kMaxShown = 32;
    size_t ulLen = strcspn(pszCmd, " \t;");
    return static_cast<int>(ulLen < kMaxShown ? ulLen : kMaxShown);
}

int FUNC_FormatCmd(char *pszBuf, size_t ulBufSize, const char *pszFmt, ...)
{
    if (pszBuf == nullptr || ulBufSize == 0) {
        return -1;
    }
    va_list args;
    va_start(args, pszFmt);
    // clang 14's analyzer misses the va_start above: a false finding
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int len = vsnprintf(pszBuf, ulBufSize, pszFmt, args);
    va_end(args);
    if (len < 0 || static_cast<size_t>(len) >= ulBufSize) {
        LOG_PRINT("command line too long (%d characters, limit %zu), not run: %.*s\n", len,
                  ulBufSize - 1, FUNC_ProgramWordLen(pszBuf), pszBuf);
        pszBuf[0] = '\0';
        return -1;
    }
    return 0;
}
