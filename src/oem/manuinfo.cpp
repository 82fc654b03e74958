// Manufacturing information: the OEM's file is loaded with the device's own identity lines
// (serial number, MAC address, board serial number) taken from its nvram, so that OEM data
// is applied while each device keeps its identity.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "oem/oem.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {
struct MANU_IDENTITY_S {
    const char *pszName;
    const char *pszCmd;
};

// Tried in this order; the first whose name the key begins with wins.
constexpr MANU_IDENTITY_S kIdentities[] = {
    {"DEVICE_SERIAL_NUMBER", "cat /proc/nvram | grep DEVICE_SERIAL_NUMBER"},
    {"MAC_ADDRESS", "cat /proc/nvram | grep MAC_ADDRESS"},
    {"BOARD_SERIAL_NUMBER", "cat /proc/nvram | grep BOARD_SERIAL_NUMBER"},
};
constexpr int kIdentityCount = static_cast<int>(sizeof(kIdentities) / sizeof(kIdentities[0]));
constexpr size_t kManuLineLen = 512;

int ReadNvramLine(int iIndex, char *pszBuf, size_t ulSize)
{
    return FUNC_ReadCmdLine(kIdentities[iIndex].pszCmd, pszBuf, ulSize);
}
} // namespace

std::string_view UPDATE_ManuLineKey(std::string_view line)
{
    size_t begin = line.find_first_not_of(':');
    if (begin == std::string_view::npos) {
        return {};
    }
    size_t end = line.find(':', begin);
    return line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

int UPDATE_ManuIdentityIndex(std::string_view key)
{
    for (int i = 0; i < kIdentityCount; ++i) {
        if (key.starts_with(kIdentities[i].pszName)) {
            return i;
        }
    }
    return -1;
}

const char *UPDATE_ManuIdentityName(int iIndex)
{
    return iIndex >= 0 && iIndex < kIdentityCount ? kIdentities[iIndex].pszName : nullptr;
}

const char *UPDATE_ManuIdentityCmd(int iIndex)
{
    return iIndex >= 0 && iIndex < kIdentityCount ? kIdentities[iIndex].pszCmd : nullptr;
}

// Reads the next piece of a line: at most ulSize - 1 bytes, up to and including a line end.
// Unlike fgets it keeps NUL bytes, so lines are copied byte for byte.
static size_t ReadPiece(FILE *pIn, char *pszBuf, size_t ulSize)
{
    size_t len = 0;
    while (len + 1 < ulSize) {
        int c = getc(pIn);
        if (c == EOF) {
            break;
        }
        pszBuf[len++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    pszBuf[len] = '\0';
    return len;
}

int UPDATE_AdaptManuLines(FILE *pIn, FILE *pOut, UPDATE_MANU_LOOKUP_FN pfnLookup)
{
    char szLine[kManuLineLen];
    char szValue[kManuLineLen];
    for (size_t len; (len = ReadPiece(pIn, szLine, sizeof(szLine))) != 0;) {
        std::string_view piece(szLine, len);
        int index = UPDATE_ManuIdentityIndex(UPDATE_ManuLineKey(piece));
        if (index >= 0 && pfnLookup(index, szValue, sizeof(szValue)) == 0 && szValue[0] != '\0') {
            std::string_view value(szValue, strlen(szValue));
            if (fwrite(value.data(), 1, value.size(), pOut) != value.size()) {
                return -1;
            }
            // A value line without its line end would join the file's next line.
            if (piece.ends_with('\n') && !value.ends_with('\n') && fputc('\n', pOut) == EOF) {
                return -1;
            }
            continue;
        }
        if (fwrite(piece.data(), 1, piece.size(), pOut) != piece.size()) {
            return -1;
        }
    }
    return ferror(pIn) ? -1 : 0;
}

int UPDATE_AdaptManuInfo(const char *pszInFile, const char *pszOutFile)
{
    UniqueFile in(fopen(pszInFile, "r+e"));
    if (!in) {
        LOG_PRINT("Read MaunInfoFile: %s failed\n", pszInFile);
        return -1;
    }
    char szCmd[UPDATE_CMD_LEN];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "rm -rf %s", FUNC_ShellQuote(pszOutFile).c_str()) ==
        0) {
        (void)CMD_Ops().RunShell(szCmd);
    }
    UniqueFd fd(open(pszOutFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    UniqueFile out(fd.valid() ? fdopen(fd.get(), "w+") : nullptr);
    if (!out) {
        LOG_PRINT("Write MaunInfoFile: %s failed\n", pszOutFile);
        return -1;
    }
    (void)fd.release();
    int iRet = UPDATE_AdaptManuLines(in.get(), out.get(), ReadNvramLine);
    // Buffered write errors only show when the stream is flushed.
    if (iRet == 0 && fflush(out.get()) != 0) {
        iRet = -1;
    }
    if (fclose(out.release()) != 0) {
        iRet = -1;
    }
    if (iRet != 0) {
        LOG_PRINT("Write MaunInfoFile: %s failed\n", pszOutFile);
        return -1;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char *pszManuFile)
{
    LOG_WRITE("UPDATE_LoadManuInfo file : %s.\n", pszManuFile);
    if (!FUNC_FileExists(pszManuFile)) {
        return 0;
    }
    int iRet = UPDATE_AdaptManuInfo(pszManuFile, OEM_MANUINFO_TMP);
    if (iRet != 0) {
        LOG_WRITE("UPDATE_AdaptManuInfo file failed: %s.\n", pszManuFile);
        return iRet;
    }
    char szCmd[UPDATE_CMD_LEN];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "loadtools %s ManuInfo",
                       FUNC_ShellQuote(OEM_MANUINFO_TMP).c_str()) != 0) {
        return -1;
    }
    LOG_WRITE("%s\n", szCmd);
    return CMD_Ops().RunShell(szCmd);
}
