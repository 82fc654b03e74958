// OEM customization: the manufacturing information, the OEM resources and boot logo of a
// customization archive, and the language settings of the device capability file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Fixed working paths of the customization.
inline constexpr const char OEM_DIR[] = "/tmp/oem";
inline constexpr const char OEM_CUSTOM_ZIP[] = "/tmp/custom.zip";
inline constexpr const char OEM_MANUINFO_FILE[] = "/tmp/oem/manuinfo.txt";
inline constexpr const char OEM_MANUINFO_TMP[] = "/tmp/oem/manuinfoTmp.txt";
inline constexpr const char OEM_CFGINFO_FILE[] = "/tmp/oem/cfginfo.txt";
inline constexpr const char OEM_BOOTLOGO_NAME[] = "bootlogo_non.gz";
inline constexpr const char OEM_RES_NAME[] = "res.zip";
inline constexpr const char OEM_RES_ARCHIVE[] = "res_compress.tar.gz";
inline constexpr const char OEM_DEVCAP_FILE[] = "/var/devcap/devcap.xml";
inline constexpr const char OEM_LANG_CFGINFO[] = "/tmp/cfginfo.txt";

// Current language value meaning "none given".
inline constexpr uint8_t LANGUAGE_NONE = 255;
inline constexpr uint32_t LANGUAGE_COUNT = 32;

// One user-interface language.
struct LANGUAGE_INFO_S {
    uint32_t LangId;
    char LangCode[20];
};

// Slot n holds language number n.
extern const LANGUAGE_INFO_S LanguageTable[LANGUAGE_COUNT];

// Applies a customization archive: unpacks it into /tmp (its members lie under "oem") and
// loads the manufacturing information, the configuration information, the boot logo and the
// resource archive. 0, or the non-zero status of the unpack command.
int UPDATE_LoadCustom(const char *pszZipFile);

// Loads a manufacturing information file with the device's own identity lines kept.
// 0 when the file does not exist, the result of UPDATE_AdaptManuInfo when it fails, else
// the status of loadtools.
int UPDATE_LoadManuInfo(const char *pszManuFile);

// Copies pszInFile to pszOutFile with each identity line replaced by the nvram's first
// matching line. 0 or -1.
int UPDATE_AdaptManuInfo(const char *pszInFile, const char *pszOutFile);

// Hands a configuration information file to loadtools ("CfgInfo"). 0 when the file does not
// exist, else the status of loadtools.
int UPDATE_LoadCfgInfo(const char *pszCfgFile);

// Writes "/tmp/oem/<pszName>" with flash_tool: moved to /tmp as it is, or (bPacked) packed
// into /tmp/res_compress.tar.gz first. 0 when the file does not exist, else the status of
// flash_tool.
int UPDATE_LoadLogoFile(const char *pszName, bool bPacked);

// Reads the supported set and the current language from the device capability file.
// 0 with both outputs set, or -1 (reported).
int UPDATE_GetXmlLanguage(uint32_t *pulSupport, uint8_t *pucCurrent);

// UPDATE_GetXmlLanguage on a given capability file (records name that path).
int UPDATE_ReadXmlLanguage(const char *pszPath, uint32_t *pulSupport, uint8_t *pucCurrent);

// Stores the device's language settings again through loadtools; never fails the caller.
void UPDATE_LoadLanguage();

// Pure steps, shared with the tests.

// The key of a manufacturing line: the first run of non-colon characters (leading colons
// skipped); empty when the line is empty or holds only colons.
std::string_view UPDATE_ManuLineKey(std::string_view line);

// Index of the identity key the line's key begins with (0 serial number, 1 MAC address,
// 2 board serial number), or -1.
int UPDATE_ManuIdentityIndex(std::string_view key);

// The identity key names and the commands that read the device's value, by index.
const char *UPDATE_ManuIdentityName(int iIndex);
const char *UPDATE_ManuIdentityCmd(int iIndex);

// Reads the device's value of identity iIndex into pszBuf (its first line, line end kept):
// 0, or -1 when there is none.
using UPDATE_MANU_LOOKUP_FN = int (*)(int iIndex, char *pszBuf, size_t ulSize);

// The line loop of UPDATE_AdaptManuInfo: copies pIn to pOut in pieces of at most 511
// characters, each identity piece replaced by its looked-up line. 0, or -1 on a write error.
int UPDATE_AdaptManuLines(FILE *pIn, FILE *pOut, UPDATE_MANU_LOOKUP_FN pfnLookup);

// Reads an unsigned 32-bit decimal the way the C library does on the device: leading white
// space skipped, optional sign (minus negates modulo 2^32), stops at the first non-digit;
// saturates at 0xFFFFFFFF. Returns false (value 0) when there are no digits.
bool UPDATE_ParseLangNumber(const char *pszText, uint32_t *pulValue);

// Outcome of the language decision for (supported set, current language).
enum LANGUAGE_CHECK_E {
    LANGUAGE_CHECK_OK = 0,
    LANGUAGE_CHECK_NONE_GIVEN = 1,    // neither setting given
    LANGUAGE_CHECK_NOT_SUPPORTED = 2, // current language not in the supported set
};
LANGUAGE_CHECK_E UPDATE_CheckLanguage(uint32_t ulSupport, uint8_t ucCurrent);

// The configuration information text ("\r\n" line ends) for the settings.
std::string UPDATE_BuildCfgInfo(uint32_t ulSupport, uint8_t ucCurrent);
