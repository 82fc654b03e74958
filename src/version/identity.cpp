// Where the device's identity comes from: the board driver's entries, the kernel command line
// and the installed version file.
#include <cstring>

#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "version/version.h"

// Reads who the device is from two kinds of source: shell commands that print a /proc entry, and
// the installed version file. The command readers share one helper for values and one for word
// searches, while the version file is opened by one function and parsed by another that works on
// any open stream. Results go into buffers the caller owns, and 0 means success or, for the file
// system tests, a match.
static constexpr const char LOG_MODULE[] = "update.cpp";

int FUNC_ReadCmdValue(const char *pszCmd, char *pszOut)
{
    char szLine[256];
    if (FUNC_ReadCmdLine(pszCmd, szLine, sizeof(szLine)) != 0) {
        // The output is set on failure as well, so callers may ignore the result and still use the
        // text.
        FUNC_CopyText(pszOut, VER_TEXT_LEN, VER_UNKNOWN);
        return -1;
    }
    // The driver ends its line with a line break; the last character is always dropped.
    size_t len = strlen(szLine);
    // "abc" plus its line break has length 4 and yields "abc"; the test for 0 keeps an empty line
    // from wrapping the length around.
    FUNC_CopyText(pszOut, VER_TEXT_LEN, std::string_view(szLine, len > 0 ? len - 1 : 0));
    return 0;
}

int FUNC_GetBoardType(char *pszOut)
{
    return FUNC_ReadCmdValue("cat /proc/board_type", pszOut);
}

int FUNC_GetUbootRev(char *pszOut)
{
    return FUNC_ReadCmdValue("cat /proc/uboot_rev", pszOut);
}

// Returns 0 when the word is found and -1 otherwise, so the result must not be used as a truth
// value. A failed command looks the same as a missing word.
int FUNC_CmdOutputContains(const char *pszCmd, const char *pszWord)
{
    char szLine[256];
    if (FUNC_ReadCmdLine(pszCmd, szLine, sizeof(szLine)) != 0) {
        return -1;
    }
    return strstr(szLine, pszWord) != nullptr ? 0 : -1;
}

int FUNC_IsYaffs2Fs()
{
    return FUNC_CmdOutputContains("cat /proc/cmdline", "yaffs2");
}

int FUNC_IsJffs2Fs()
{
    return FUNC_CmdOutputContains("cat /proc/cmdline", "jffs2");
}

int FUNC_IsSquashFs()
{
    return FUNC_CmdOutputContains("cat /proc/cmdline", "squashfs");
}

void UPDATE_ReadVersionFile(FILE *pFile, char *pszPubVersion, char *pszInnerVersion,
                            char *pszBuildDate, char *pszBuildTime)
{
    // A piece of a line holds at most 127 characters, so every word fits these buffers.
    char szPiece[128];
    char szWord[128];
    char szTime[128];
    // Lines may come in any order, and a repeated prefix overwrites the earlier value. Fields that
    // never appear keep what the caller put there.
    while (fgets(szPiece, sizeof(szPiece), pFile) != nullptr) {
        if (strncmp(szPiece, "PUB:", 4) == 0) {
            // The word ends at the first white space, and a bare "PUB:" converts nothing and
            // leaves the output alone.
            if (sscanf(szPiece, "PUB:%127s", szWord) == 1 && pszPubVersion != nullptr) {
                FUNC_CopyText(pszPubVersion, VER_TEXT_LEN, szWord);
            }
        } else if (strncmp(szPiece, "INN:", 4) == 0) {
            if (sscanf(szPiece, "INN:%127s", szWord) == 1 && pszInnerVersion != nullptr) {
                FUNC_CopyText(pszInnerVersion, VER_TEXT_LEN, szWord);
            }
        } else if (strncmp(szPiece, "BUILD:", 6) == 0) {
            // A line with a date but no time gives n = 1, which fills only the date.
            int n = sscanf(szPiece, "BUILD:%127s %127s", szWord, szTime);
            if (n >= 1 && pszBuildDate != nullptr) {
                FUNC_CopyText(pszBuildDate, VER_BUILD_DATE_LEN, szWord);
            }
            if (n == 2 && pszBuildTime != nullptr) {
                FUNC_CopyText(pszBuildTime, VER_BUILD_TIME_LEN, szTime);
            }
        }
    }
}

int UPDATE_GetCurrentVersion(char *pszPubVersion, char *pszInnerVersion, char *pszBuildDate,
                             char *pszBuildTime)
{
    // The "e" mode closes the descriptor in any program executed meanwhile.
    UniqueFile file(fopen(VER_VERSION_FILE, "re"));
    if (!file) {
        LOG_PRINT("open version file error");
        // Only the two versions get the fallback text; the build date and time stay as the caller
        // set them.
        if (pszPubVersion != nullptr) {
            FUNC_CopyText(pszPubVersion, VER_TEXT_LEN, VER_UNKNOWN);
        }
        if (pszInnerVersion != nullptr) {
            FUNC_CopyText(pszInnerVersion, VER_TEXT_LEN, VER_UNKNOWN);
        }
        return -1;
    }
    UPDATE_ReadVersionFile(file.get(), pszPubVersion, pszInnerVersion, pszBuildDate, pszBuildTime);
    return 0;
}
