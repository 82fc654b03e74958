// The update command's front end: the request record, the entry point, the parser and its
// builders, the reports and the server-address check.
#pragma once

#include <cstddef>
#include <cstdint>

// One update request, filled by the parser and read by every stage.
struct UPDATE_REQUEST_S {
    uint16_t UpdateType;  // ImageKind bits to update
    uint16_t RunMode;     // report when UpdateType is 0: 0 inner version, 20 version, 30 usage
    uint16_t TransType;   // UPDATE_TRANS_* transport code
    uint16_t ForceFlag;   // ignore the version decision and the installer's CRC pre-check
    uint16_t RebootFlag;  // reboot after a successful update
    uint16_t DebugFlag;   // single-image update on the main thread
    uint16_t PathFlag;    // path holds a directory from the command line
    uint16_t CheckFlag;   // fetch and verify only
    uint16_t FixFlag;
    uint16_t FixValue;
    char remote[32];
    char user[32];
    char password[32];
    char path[512];
    char url[256];
};

enum UPDATE_TRANS_E : uint16_t {
    UPDATE_TRANS_TFTP = 0,
    UPDATE_TRANS_FTP = 1,
    UPDATE_TRANS_WEB = 2,
    UPDATE_TRANS_LOCAL = 3,
    UPDATE_TRANS_TFTP_ALT = 4,
    UPDATE_TRANS_NIMBUS = 5,
};

inline constexpr size_t UPDATE_UNKNOWN_WORDS_LEN = 512;
inline constexpr size_t UPDATE_PATH_LEN = 512;

// Process entry of the update command and of the applet named "update".
int UPDATE_Main(int argc, char *argv[]);

using UPDATE_APPLET_FN = int (*)(int argc, char *argv[]);
struct APPLET_S {
    const char *pszName;
    UPDATE_APPLET_FN pfnMain;
};
UPDATE_APPLET_FN UPDATE_FindApplet(const char *pszName);

int UPDATE_ParseParam(int argc, char *argv[], UPDATE_REQUEST_S *pstRequest,
                      char *pszUnknownWords);
void UPDATE_BuildPkgPath(const UPDATE_REQUEST_S *pstRequest, char *pszRemoteName,
                         char *pszLocalPath);
void UPDATE_AppendTypeWord(uint32_t ulKinds, int iQuiet, char *pszBuf);
void UPDATE_AppendFlagWords(uint16_t usForce, uint16_t usReboot, char *pszBuf);
void UPDATE_BuildRelaunchParam(const UPDATE_REQUEST_S *pstRequest, const char *pszUnknownWords,
                               char *pszBuf);

void UPDATE_Usage();
void UPDATE_ShowVersion(int iMode);
int UPDATE_Fix(int iValue);

int UPDATE_CheckRemote(const UPDATE_REQUEST_S *pstRequest);
int UPDATE_CheckIp(const char *pszText);

// The start-of-update records, with the password masked.
void UPDATE_LogStart(int argc, char *argv[], const UPDATE_REQUEST_S *pstRequest);
