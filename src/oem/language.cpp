// Language settings: read the supported set and the current language from the device
// capability file and store them again as configuration information through loadtools.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mxml.h>

#include "oem/oem.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/scratch.h"
#include "runtime/text.h"

// Carries the language settings from the capability XML into a short text file that loadtools
// stores. UPDATE_LoadLanguage drives the steps: the XML reader yields a bit set of supported
// languages and one current number, UPDATE_CheckLanguage rejects a pair that contradicts itself,
// and UPDATE_BuildCfgInfo renders what is left. Language n is bit n of the set and slot n of the
// table, while 0 and LANGUAGE_NONE mark a setting as absent. Failures are logged and end the job
// without reaching the caller.
static constexpr const char LOG_MODULE[] = "update.cpp";

// UPDATE_BuildCfgInfo indexes this by language number without looking at LangId, so a row that
// moves would store another language's code.
const LANGUAGE_INFO_S LanguageTable[LANGUAGE_COUNT] = {
    {0, "ZH"},  {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},  {4, "KO"},  {5, "FR"},   {6, "ES"},
    {7, "RU"},  {8, "DE"},  {9, "FA"},    {10, "PL"}, {11, "ID"}, {12, "TH"},  {13, "PT"},
    {14, "AR"}, {15, "IW"}, {16, "IT"},   {17, "EL"}, {18, "CS"}, {19, "TR"},  {20, "DA"},
    {21, "NO"}, {22, "RO"}, {23, "DU"},   {24, "SK"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"},
    {28, "LV"}, {29, "UK"}, {30, ""},     {31, ""},
};

namespace {
// Owns a Mini-XML tree; mxmlDelete releases it on every way out.
struct XmlTreeDeleter {
    void operator()(mxml_node_t *pNode) const { mxmlDelete(pNode); }
};
using UniqueXmlTree = std::unique_ptr<mxml_node_t, XmlTreeDeleter>;
} // namespace

// Parses in 64 bits and narrows at the end. "12ab" gives 12, "-3" gives 0u - 3 = 4294967293, and
// "abc" returns false with the value left at 0.
bool UPDATE_ParseLangNumber(const char *pszText, uint32_t *pulValue)
{
    *pulValue = 0;
    if (pszText == nullptr) {
        return false;
    }
    const char *p = pszText;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    // The device's C library is 32-bit: values beyond its range saturate, whatever the sign.
    uint64_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Before each step value is at most UINT32_MAX, so value * 10 + 9 cannot overflow 64 bits.
        // After the limit is passed the remaining digits are only skipped.
        if (!overflow) {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            overflow = value > UINT32_MAX;
        }
    }
    if (overflow) {
        *pulValue = UINT32_MAX;
    } else {
        auto v = static_cast<uint32_t>(value);
        *pulValue = negative ? 0u - v : v;
    }
    return true;
}

// A contradiction needs both settings: a set without a current language, or a current language
// without a set, is accepted.
LANGUAGE_CHECK_E UPDATE_CheckLanguage(uint32_t ulSupport, uint8_t ucCurrent)
{
    if (ulSupport == 0 && ucCurrent == LANGUAGE_NONE) {
        return LANGUAGE_CHECK_NONE_GIVEN;
    }
    if (ulSupport != 0 && ucCurrent != LANGUAGE_NONE) {
        // The range test must come first, because shifting a 32-bit value by 32 or more is
        // undefined. With a set of 0x6 (bits 1 and 2), language 1 gives 3 & 1 = 1 and passes,
        // while language 3 gives 0 and is refused.
        bool inSet = ucCurrent < LANGUAGE_COUNT && ((ulSupport >> ucCurrent) & 1u) != 0;
        if (!inSet) {
            return LANGUAGE_CHECK_NOT_SUPPORTED;
        }
    }
    return LANGUAGE_CHECK_OK;
}

// Leaves out the line of an absent setting. A set of 0x6 with current language 1 yields
// DEFAULT_LANGUAGE:EN and SUPPORT_LANGUAGE:6 between the "@@" and "$$" marks; the set is written
// in hexadecimal.
std::string UPDATE_BuildCfgInfo(uint32_t ulSupport, uint8_t ucCurrent)
{
    std::string text = "@@\r\nE_CONFIG_VER:1.00\r\n";
    char szLine[64];
    if (ucCurrent != LANGUAGE_NONE && ucCurrent < LANGUAGE_COUNT) {
        (void)snprintf(szLine, sizeof(szLine), "DEFAULT_LANGUAGE:%s\r\n",
                       LanguageTable[ucCurrent].LangCode);
        text += szLine;
    }
    if (ulSupport != 0) {
        (void)snprintf(szLine, sizeof(szLine), "SUPPORT_LANGUAGE:%x\r\n", ulSupport);
        text += szLine;
    }
    text += "$$\r\n";
    return text;
}

// Works on local values and fills the outputs only after the check has passed, so a caller's
// variables are untouched on -1.
int UPDATE_ReadXmlLanguage(const char *pszPath, uint32_t *pulSupport, uint8_t *pucCurrent)
{
    uint32_t ulSupport = 0;
    uint8_t ucCurrent = LANGUAGE_NONE;

    if (!FUNC_FileExists(pszPath)) {
        LOG_PRINT("%s inexistence\n", pszPath);
        return -1;
    }
    UniqueXmlTree tree;
    {
        // The inner scope closes the file as soon as the tree is in memory; the searches below
        // need only the tree.
        UniqueFile file(fopen(pszPath, "re"));
        if (!file) {
            LOG_PRINT("Failed to open file(%s)\n", pszPath);
            return -1;
        }
        tree.reset(mxmlLoadFile(nullptr, file.get(), MXML_NO_CALLBACK));
        if (!tree) {
            LOG_PRINT("XmlNode is NULL.\n");
            return -1;
        }
    }

    mxml_node_t *pCustom =
        mxmlFindElement(tree.get(), tree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    // A missing node is logged but is no error by itself: the set stays 0, and the check at the
    // end decides whether enough was given.
    if (pCustom == nullptr) {
        LOG_PRINT("A custom node is NULL.\n");
    } else {
        const char *pszSupport = mxmlElementGetAttr(pCustom, "SupportLanguage");
        if (pszSupport != nullptr) {
            (void)UPDATE_ParseLangNumber(pszSupport, &ulSupport);
        }
    }

    mxml_node_t *pCurrent =
        mxmlFindElement(tree.get(), tree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pCurrent == nullptr) {
        LOG_PRINT("Current language node is NULL.\n");
    } else {
        const char *pszText = mxmlGetText(pCurrent, nullptr);
        if (pszText != nullptr) {
            uint32_t ulValue = 0;
            if (!UPDATE_ParseLangNumber(pszText, &ulValue)) {
                ucCurrent = LANGUAGE_NONE;
                LOG_PRINT("Failed to change current language(%s).\n", pszText);
            } else {
                // Only the low byte is kept, so "-1", parsed as 0xFFFFFFFF, becomes 255, which is
                // LANGUAGE_NONE.
                ucCurrent = static_cast<uint8_t>(ulValue & 0xffu);
            }
        }
    }
    // The attribute and text pointers belong to the tree, so it may go only now that both have
    // been turned into numbers.
    tree.reset();

    switch (UPDATE_CheckLanguage(ulSupport, ucCurrent)) {
    case LANGUAGE_CHECK_NONE_GIVEN:
        LOG_PRINT("Default and support language are inexistence.\n");
        return -1;
    case LANGUAGE_CHECK_NOT_SUPPORTED:
        LOG_PRINT("Default language(%u) is not in support language(%u).\n",
                  static_cast<unsigned>(ucCurrent), ulSupport);
        return -1;
    case LANGUAGE_CHECK_OK:
        break;
    }
    *pulSupport = ulSupport;
    *pucCurrent = ucCurrent;
    return 0;
}

int UPDATE_GetXmlLanguage(uint32_t *pulSupport, uint8_t *pucCurrent)
{
    return UPDATE_ReadXmlLanguage(OEM_DEVCAP_FILE, pulSupport, pucCurrent);
}

void UPDATE_LoadLanguage()
{
    uint32_t ulSupport = 0;
    uint8_t ucCurrent = LANGUAGE_NONE;
    if (UPDATE_GetXmlLanguage(&ulSupport, &ucCurrent) != 0) {
        return;
    }
    LOG_PRINT("Get xml language default:%u, support:%d.\n", static_cast<unsigned>(ucCurrent),
              static_cast<int>(ulSupport));

    std::string text = UPDATE_BuildCfgInfo(ulSupport, ucCurrent);
    {
        UniqueFile file(UPDATE_PrepareFixedName(OEM_LANG_CFGINFO) == 0
                            ? fopen(OEM_LANG_CFGINFO, "we")
                            : nullptr);
        if (!file) {
            LOG_PRINT("Failed to open %s.\n", OEM_LANG_CFGINFO);
            return;
        }
        bool ok = fwrite(text.data(), 1, text.size(), file.get()) == text.size();
        ok = fflush(file.get()) == 0 && ok;
        if (!ok) {
            // A cut file would store a configuration without its closing mark.
            LOG_PRINT("Failed to write %s.\n", OEM_LANG_CFGINFO);
            file.reset();
            (void)CMD_Ops().RunShell("rm -f /tmp/cfginfo.txt");
            return;
        }
    }

    int iRet = UPDATE_LoadCfgInfo(OEM_LANG_CFGINFO);
    if (iRet != 0) {
        LOG_PRINT("Failed to load %s, %ld.\n", OEM_LANG_CFGINFO, static_cast<long>(iRet));
    }
    (void)CMD_Ops().RunShell("rm -f /tmp/cfginfo.txt");
}
