// The device's identity and the version decision.
#pragma once

#include <cstddef>
#include <cstdio>

// ---------------------------------------------------------------------------------------------
// Identity sources: board type, boot-loader revision, root file-system kind, installed version.
// ---------------------------------------------------------------------------------------------

inline constexpr size_t VER_TEXT_LEN = 128;      // board type, revision, versions (with NUL)
inline constexpr size_t VER_BUILD_DATE_LEN = 11; // build date, 10 characters
inline constexpr size_t VER_BUILD_TIME_LEN = 9;  // build time, 8 characters
inline constexpr const char VER_UNKNOWN[] = "Unknown";
inline constexpr const char VER_VERSION_FILE[] = "/.version";

// Board type from "/proc/board_type" into pszOut (VER_TEXT_LEN bytes): 0, or -1 and "Unknown".
int FUNC_GetBoardType(char *pszOut);
// Boot-loader revision from "/proc/uboot_rev" into pszOut (VER_TEXT_LEN bytes): 0, or -1 and
// "Unknown".
int FUNC_GetUbootRev(char *pszOut);
// The first line of pszCmd's output without its last character (the line end), cut to
// VER_TEXT_LEN - 1 characters: 0, or -1 and "Unknown" when nothing could be read.
int FUNC_ReadCmdValue(const char *pszCmd, char *pszOut);

// 0 when the kernel command line names the root file-system kind, -1 otherwise.
int FUNC_IsYaffs2Fs();
int FUNC_IsJffs2Fs();
int FUNC_IsSquashFs();
// 0 when the first line of pszCmd's output contains pszWord, -1 otherwise.
int FUNC_CmdOutputContains(const char *pszCmd, const char *pszWord);

// Installed versions from "/.version": public and inner version (VER_TEXT_LEN bytes each),
// build date and time (VER_BUILD_DATE_LEN and VER_BUILD_TIME_LEN bytes; either may be null).
// Values whose line is missing keep what the caller put there. 0, or -1 when the file cannot
// be opened (both versions then read "Unknown").
int UPDATE_GetCurrentVersion(char *pszPubVersion, char *pszInnerVersion, char *pszBuildDate,
                             char *pszBuildTime);
// The same from an open version file.
void UPDATE_ReadVersionFile(FILE *pFile, char *pszPubVersion, char *pszInnerVersion,
                            char *pszBuildDate, char *pszBuildTime);
