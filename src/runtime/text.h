// Text helpers every module shares: the bounded copy into fixed-size records, the shell
// quoting of outside values, and command-line formatting that refuses to cut a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Copies at most ulDstSize - 1 characters of src into pszDst and always terminates it;
// longer input is cut silently. Returns the number of characters stored.
size_t FUNC_CopyText(char *pszDst, size_t ulDstSize, std::string_view src);

template <size_t N> size_t FUNC_CopyText(char (&szDst)[N], std::string_view src)
{
    return FUNC_CopyText(szDst, N, src);
}

// Appends src to the terminated text in pszDst without exceeding ulDstSize - 1 characters.
// Returns 0 when all of src fit, -1 when it was cut.
int FUNC_AppendText(char *pszDst, size_t ulDstSize, std::string_view src);

// One shell word for an outside value: a word made only of letters, digits and
// "@%+=:,./_-" is returned as it is (so ordinary command lines stay byte-identical);
// anything else is single-quoted with ' written as '\''. The empty word becomes ''.
std::string FUNC_ShellQuote(std::string_view word);

// The text, or "" for a null pointer (an optional request word).
inline const char *FUNC_OrEmpty(const char *psz)
{
    return psz != nullptr ? psz : "";
}

// Length of a command line's program word, at most 32 characters: what a record may show of
// a line whose other words may carry a password.
int FUNC_ProgramWordLen(const char *pszCmd);

// printf into a command-line buffer. Returns 0 when the whole line fit; otherwise logs and
// echoes "command line too long ..." naming only the line's first word (the rest may hold a
// password) and returns -1 with pszBuf emptied, so a cut line is never run.
int FUNC_FormatCmd(char *pszBuf, size_t ulBufSize, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
