// Log records to the update log "/var/log/update.log" and the console echo.
// Each source file names the module its records carry:
//     static constexpr const char LOG_MODULE[] = "update.cpp";
// and logs through LOG_WRITE (log file only) and LOG_PRINT (log file and console).
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

// The open update log, or null before it is opened and after it is closed.
extern FILE *LogFile;

inline constexpr const char UPDATE_LOG_PATH[] = "/var/log/update.log";
inline constexpr const char UPDATE_LOG_OLD_PATH[] = "/var/log/update.log.1";
inline constexpr const char UPDATE_PASSWORD_MASK[] = "******";

void UPDATE_LogWrite(const char *pszFile, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
void UPDATE_LogPrint(const char *pszFile, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));

// Like UPDATE_LogPrint, for the tool's own explanations beside the documented messages: on
// the console it starts a new line when the last echoed message left one open.
void UPDATE_LogNote(const char *pszFile, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));

// The record prefix "YYYY-MM-DD HH:MM:SS[file line]" for a given local time.
int UPDATE_FormatLogPrefix(char *pszBuf, size_t ulSize, const struct tm *pstTime,
                           const char *pszFile, int iLine);

// A message as its record's text in the log file: one line. Line ends before its first
// character are dropped, a run of them inside becomes one space, and one ends the text. The
// console keeps the message's own bytes.
std::string UPDATE_LogRecordText(std::string_view message);

// Moves a log of ulMaxBytes or more to UPDATE_LOG_OLD_PATH (replacing an older one), so the
// log on the device's small flash stays bounded; the record format is not touched. Only the
// outermost process of a run calls it, before its first record. 0, or -1 when the move failed.
int UPDATE_RotateLog(unsigned long ulMaxBytes);

// Opens the log in mode "a+" (closing an open one first); 0 or -1.
int UPDATE_OpenLog();
void UPDATE_CloseLog();

#define LOG_WRITE(...) UPDATE_LogWrite(LOG_MODULE, __LINE__, __VA_ARGS__)
#define LOG_PRINT(...) UPDATE_LogPrint(LOG_MODULE, __LINE__, __VA_ARGS__)
#define LOG_NOTE(...) UPDATE_LogNote(LOG_MODULE, __LINE__, __VA_ARGS__)
