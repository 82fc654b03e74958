// The update command's front end: the entry point, the parser, the reports and the
// server-address check. The request record and its builders are in request/request.h, which
// the modules below the front end include in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "request/request.h"

// Process entry of the update command and of the applet named "update".
int UPDATE_Main(int argc, char *argv[]);

using UPDATE_APPLET_FN = int (*)(int argc, char *argv[]);
struct APPLET_S {
    const char *pszName;
    UPDATE_APPLET_FN pfnMain;
};
// The handler of an applet name (exact comparison, table order), or null.
UPDATE_APPLET_FN UPDATE_FindApplet(const char *pszName);

// Fills the record from the argument vector (argument 0 is never parsed). Unrecognised words
// are collected in pszUnknownWords (UPDATE_UNKNOWN_WORDS_LEN bytes), each as one shell word
// followed by a space, ready for the relaunch command line. 0, or -1 when an argument-count
// rule failed or a word was not recognised.
int UPDATE_ParseParam(int argc, char *argv[], UPDATE_REQUEST_S *pstRequest, char *pszUnknownWords);

// Console-only reports.
void UPDATE_Usage();
void UPDATE_PrintUsage(FILE *pOut, uint32_t ulSupportType);
void UPDATE_ShowVersion(int iMode);
int UPDATE_Fix(int iValue);

int UPDATE_CheckRemote(const UPDATE_REQUEST_S *pstRequest);
int UPDATE_CheckIp(const char *pszText);

// The start-of-update records, with the password masked.
void UPDATE_LogStart(int argc, char *argv[], const UPDATE_REQUEST_S *pstRequest);
// The argument vector joined for the start record: each word followed by a space, the word
// after "-p" or "-password" replaced by the mask, cut to ulSize - 1 characters.
void UPDATE_JoinArgs(int argc, char *argv[], char *pszBuf, size_t ulSize);
