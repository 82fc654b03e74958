// Writing package headers for the release tool and the tests, with the same layout
// constants and entry codec the reader uses.
#include "package/package.h"

#include <algorithm>
#include <cstring>
#include <string>

// Builds the 4096-byte package header in memory: two formatters each fill a fixed-size text field,
// then UPDATE_FormatHeader sets both before the count and the encoded entries. The texts come
// first, since UPDATE_FormatHeader copies the full 256 and 1792 bytes whatever their length. A '$'
// inside a field or name is refused because it would split one into two for a reader. Checks
// precede writes, so a -1 leaves the output buffer unchanged.
static bool FieldFits(const char *pszField, size_t ulMax)
{
    size_t ulLen = strlen(pszField);
    return ulLen <= ulMax && strchr(pszField, PKG_FIELD_SEPARATOR) == nullptr;
}

int UPDATE_FormatHeadText(char *pszHeadText, const char *pszInner, const char *pszField1,
                          const char *pszPub, uint32_t ulCrc, int iWithCrc)
{
    if (!FieldFits(pszInner, PKG_INNER_VERSION_LEN) || !FieldFits(pszField1, PKG_HEAD_FIELD1_LEN) ||
        !FieldFits(pszPub, PKG_PUB_VERSION_LEN)) {
        return -1;
    }
    // Fields that fit one by one can still be too long together: 128 + 32 + 128 and two separators
    // make 290 characters, so the joined text is checked again below.
    std::string text =
        std::string(pszInner) + PKG_FIELD_SEPARATOR + pszField1 + PKG_FIELD_SEPARATOR + pszPub;
    if (iWithCrc != 0) {
        text += PKG_FIELD_SEPARATOR + std::to_string(ulCrc);
    }
    // A text that fills the whole field needs no terminator.
    if (text.size() > PKG_HEAD_TEXT_LEN) {
        return -1;
    }
    memset(pszHeadText, 0, PKG_HEAD_TEXT_LEN);
    std::copy(text.begin(), text.end(), pszHeadText);
    return 0;
}

int UPDATE_FormatCompatList(char *pszList, const char *const *ppszNames, size_t ulCount)
{
    std::string text;
    for (size_t i = 0; i < ulCount; ++i) {
        if (strchr(ppszNames[i], PKG_FIELD_SEPARATOR) != nullptr) {
            return -1;
        }
        // Separators go only between names, so a list has no empty first name.
        if (i > 0) {
            text += PKG_FIELD_SEPARATOR;
        }
        text += ppszNames[i];
    }
    if (text.size() > PKG_COMPAT_LIST_LEN) {
        return -1;
    }
    memset(pszList, 0, PKG_COMPAT_LIST_LEN);
    std::copy(text.begin(), text.end(), pszList);
    return 0;
}

int UPDATE_FormatHeader(uint8_t *pucHeader, const char *pszHeadText, const char *pszCompatList,
                        const FILE_STRUCT_S *pstEntries, uint32_t ulCount)
{
    if (ulCount > PKG_MAX_ENTRIES) {
        return -1;
    }
    memset(pucHeader, 0, PKG_HEADER_SIZE);
    memcpy(pucHeader, pszHeadText, PKG_HEAD_TEXT_LEN);
    memcpy(pucHeader + PKG_HEAD_TEXT_LEN, pszCompatList, PKG_COMPAT_LIST_LEN);
    UPDATE_PutLe32(pucHeader + PKG_COUNT_OFFSET, ulCount);
    for (uint32_t i = 0; i < ulCount; ++i) {
        UPDATE_EncodeEntry(&pstEntries[i], pucHeader + PKG_TABLE_OFFSET + i * PKG_ENTRY_SIZE);
    }
    return 0;
}
