// Public-version comparison: decomposition into Type, Value and the C flag, and the
// decision whether an image version is newer than the installed one.
#include "version/compat.h"

#include "runtime/log.h"

#include <cstdio>
#include <cstring>

static constexpr const char LOG_MODULE[] = "ver_cmp.cpp";

namespace {

// Reads a version by position; positions at or past the terminator read as NUL, so a short
// string is never read beyond its end.
class VersionText {
  public:
    explicit VersionText(const char *psz) : m_psz(psz), m_len(strlen(psz)) {}
    char operator[](size_t k) const { return k < m_len ? m_psz[k] : '\0'; }
    // Copies n characters from position from into pszDst, position by position.
    void CopyTo(char *pszDst, size_t from, size_t n) const
    {
        for (size_t i = 0; i < n; ++i) {
            pszDst[i] = (*this)[from + i];
        }
    }

  private:
    const char *m_psz;
    size_t m_len;
};

int ClassDigit(char c)
{
    switch (c) {
    case 'D':
        return '0';
    case 'A':
        return '1';
    case 'T':
        return '2';
    case 'C':
        return '3';
    case 'B':
    case 'R':
        return '4';
    case 'E':
    case 'F':
        return '5';
    default:
        return -1;
    }
}

// The C segment: three code characters into Type, two digits into Value.
void TakeCSegment(const VersionText &s, size_t k, char *pszValue, char *pszType)
{
    s.CopyTo(pszType + 2, k + 1, 3);
    s.CopyTo(pszValue + 7, k + 4, 2);
}

// After an L segment: the end, or a C segment that leaves the C flag alone.
int TailAfterL(const VersionText &s, size_t k, char *pszValue, char *pszType)
{
    if (s[k] == '\0') {
        return 1;
    }
    if (s[k] == 'C') {
        TakeCSegment(s, k, pszValue, pszType);
        return 1;
    }
    return 0;
}

} // namespace

int VER_Parse(const char *pszVersion, char *pszValue, char *pszType, int *piC)
{
    memcpy(pszType, "00000", VER_TYPE_SIZE);
    memcpy(pszValue, "000000000", VER_VALUE_SIZE);
    const VersionText s(pszVersion);
    int iDigit = ClassDigit(s[0]);
    if (iDigit < 0) {
        return 0;
    }
    pszValue[0] = static_cast<char>(iDigit);
    s.CopyTo(pszType, 1, 2);
    s.CopyTo(pszValue + 1, 3, 2);
    switch (s[5]) {
    case '\0':
        return 1;
    case 'C':
        TakeCSegment(s, 5, pszValue, pszType);
        *piC = 1;
        return 1;
    case 'L':
        s.CopyTo(pszValue + 5, 6, 2);
        return TailAfterL(s, 8, pszValue, pszType);
    case 'P':
        s.CopyTo(pszValue + 3, 6, 2);
        switch (s[8]) {
        case '\0':
            return 1;
        case 'C':
            TakeCSegment(s, 8, pszValue, pszType);
            *piC = 1;
            return 1;
        case 'L':
            s.CopyTo(pszValue + 5, 9, 2);
            return TailAfterL(s, 11, pszValue, pszType);
        default:
            return 0;
        }
    default:
        return 0;
    }
}

static bool EndsWithT(const char *psz)
{
    size_t len = strlen(psz);
    return len > 0 && psz[len - 1] == 'T';
}

int VER_Compare(const char *pszImageVersion, const char *pszBoardVersion)
{
    if (pszImageVersion == nullptr || pszBoardVersion == nullptr) {
        return -1;
    }
    if (EndsWithT(pszImageVersion) || EndsWithT(pszBoardVersion)) {
        return 1;
    }
    char szImgValue[VER_VALUE_SIZE];
    char szImgType[VER_TYPE_SIZE];
    char szBoardValue[VER_VALUE_SIZE];
    char szBoardType[VER_TYPE_SIZE];
    int iImgC = 0;
    int iBoardC = 0;
    if (VER_Parse(pszImageVersion, szImgValue, szImgType, &iImgC) == 0) {
        LOG_PRINT("Invalid img version %s", pszImageVersion);
        return 0;
    }
    if (VER_Parse(pszBoardVersion, szBoardValue, szBoardType, &iBoardC) == 0) {
        LOG_PRINT("Invalid board version %s", pszBoardVersion);
        return 0;
    }
    LOG_PRINT("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, "
              "C %d)",
              pszImageVersion, szImgType, szImgValue, iImgC, pszBoardVersion, szBoardType,
              szBoardValue, iBoardC);
    // Older boards and boards on a C build compare only the common part of the code.
    bool bReduced = strcmp(szBoardValue, "41600") < 0 || (iImgC != iBoardC && iBoardC == 1);
    size_t ulTypeLen = bReduced ? 2 : 5;
    size_t ulValueLen = bReduced ? 7 : 9;
    if (strncmp(szImgType, szBoardType, ulTypeLen) != 0) {
        return -1;
    }
    int iCmp = strncmp(szImgValue, szBoardValue, ulValueLen);
    return iCmp > 0 ? 1 : (iCmp < 0 ? -1 : 0);
}

void VER_Describe(const char *pszVersion, char *pszBuf, size_t ulSize)
{
    const char *psz = pszVersion != nullptr ? pszVersion : "";
    char szValue[VER_VALUE_SIZE];
    char szType[VER_TYPE_SIZE];
    int iC = 0;
    if (EndsWithT(psz)) {
        (void)snprintf(pszBuf, ulSize, "'%s' (test build)", psz);
    } else if (VER_Parse(psz, szValue, szType, &iC) == 0) {
        (void)snprintf(pszBuf, ulSize, "'%s' (not a version)", psz);
    } else {
        (void)snprintf(pszBuf, ulSize, "'%s' (type %.5s, value %.9s%s)", psz, szType, szValue,
                       iC != 0 ? ", C build" : "");
    }
}
