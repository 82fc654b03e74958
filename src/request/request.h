// The update request as every stage reads it: the record, the transport codes, the run
// modes, the length constants, and the builders that turn a request back into package paths
// and relaunch words. It sits just above the package module, so the transports and the flash
// writers read the record without reaching up into the front end (app/update.h); the board's
// main kinds, which the relaunch words need, are handed in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

// One update request, filled by the parser and read by every stage.
struct UPDATE_REQUEST_S {
    uint16_t UpdateType; // ImageKind bits to update
    uint16_t RunMode;    // report when UpdateType is 0: 0 inner version, 20 version, 30 usage
    uint16_t TransType;  // UPDATE_TRANS_* transport code
    uint16_t ForceFlag;  // ignore the version decision and the installer's CRC pre-check
    uint16_t RebootFlag; // reboot after a successful update
    uint16_t DebugFlag;  // single-image update on the main thread
    uint16_t PathFlag;   // path holds a directory from the command line
    uint16_t CheckFlag;  // fetch and verify only
    uint16_t FixFlag;
    uint16_t FixValue;
    uint16_t CutFlag; // UPDATE_CUT_* bits: what did not fit its field and must not be used cut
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

// CutFlag bits. A cut URL names another file; unrecognised words that were dropped would
// hand the package's updater another request.
inline constexpr uint16_t UPDATE_CUT_URL = 0x1;
inline constexpr uint16_t UPDATE_CUT_WORDS = 0x2;

// Reports selected by RunMode when no image kind was requested.
inline constexpr uint16_t UPDATE_RUNMODE_INNER = 0;
inline constexpr uint16_t UPDATE_RUNMODE_VERSION = 20;
inline constexpr uint16_t UPDATE_RUNMODE_USAGE = 30;

inline constexpr size_t UPDATE_UNKNOWN_WORDS_LEN = 512;
inline constexpr size_t UPDATE_PATH_LEN = 512;

// Where the package is asked for and where it lies on the device (UPDATE_PATH_LEN bytes each).
// For the cloud transport the package is always the downloaded "/tmp/Program.bin". 0, or -1
// with a record when a name does not fit its buffer or the cloud URL was cut by the parser
// (a cut name is another file).
int UPDATE_BuildPkgPath(const UPDATE_REQUEST_S *pstRequest, char *pszRemoteName,
                        char *pszLocalPath);

// True when the request names where its package comes from: a server address (TFTP, FTP),
// a directory ("-local", "-path") or a URL (cloud).
bool UPDATE_HasSource(const UPDATE_REQUEST_S *pstRequest);

// Builders of relaunch parameter words. They append to the terminated text in pszBuf
// (ulBufSize bytes) and return 0, or -1 when the words did not fit (the text is then cut and
// must not be run).
inline constexpr size_t UPDATE_PARAM_LEN = 512;
int UPDATE_AppendTypeWord(uint32_t ulKinds, int iQuiet, char *pszBuf,
                          size_t ulBufSize = UPDATE_PARAM_LEN);
int UPDATE_AppendFlagWords(uint16_t usForce, uint16_t usReboot, char *pszBuf,
                           size_t ulBufSize = UPDATE_PARAM_LEN);
// Builds (replaces) pszBuf with the words of the delegation path: one word per requested kind
// ("all " for the main kinds of the board, ulBoardKinds, together), "-c " for a check, "-f ", "-w
// ", then the unrecognised words. 0; -1 when the words did not fit; UPDATE_PARAM_NO_WORD when a
// kind has no word, so the words would ask for another request.
inline constexpr int UPDATE_PARAM_NO_WORD = -2;
int UPDATE_BuildRelaunchParam(const UPDATE_REQUEST_S *pstRequest, uint32_t ulBoardKinds,
                              const char *pszUnknownWords, char *pszBuf,
                              size_t ulBufSize = UPDATE_PARAM_LEN);
