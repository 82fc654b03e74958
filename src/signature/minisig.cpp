// Minisign public keys and signatures, and their check against a package file with
// libsodium: the BLAKE2b-512 hash (prehashed "ED") or the whole file (legacy "Ed") under
// Ed25519, then the global signature over the signature and the trusted comment.
#include "signature/signature.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/text.h"
#include "trusted_keys.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kAlgLen = 2;
constexpr size_t kSigBlobLen = kAlgLen + SIGN_KEY_ID_LEN + SIGN_SIGNATURE_LEN;
constexpr size_t kKeyBlobLen = kAlgLen + SIGN_KEY_ID_LEN + SIGN_PUBLIC_KEY_LEN;
// Read in large blocks: the hash and the CRC both run at several GB/s, and fewer system
// calls keep the pass close to the speed of the hash alone.
constexpr size_t kReadChunk = 1U << 20;

bool SodiumReady()
{
    static const bool bReady = sodium_init() >= 0;
    return bReady;
}

// Splits off the next line (without its "\n" or "\r\n").
std::string_view NextLine(std::string_view &rest)
{
    size_t n = rest.find('\n');
    std::string_view line = rest.substr(0, n);
    rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Decodes a whole base64 line into exactly ulWant bytes.
bool DecodeExact(std::string_view b64, uint8_t *pucOut, size_t ulWant)
{
    while (!b64.empty() && (b64.back() == ' ' || b64.back() == '\t')) {
        b64.remove_suffix(1);
    }
    if (b64.empty() || !SodiumReady()) {
        return false;
    }
    size_t ulLen = 0;
    const char *pszEnd = nullptr;
    if (sodium_base642bin(pucOut, ulWant, b64.data(), b64.size(), nullptr, &ulLen, &pszEnd,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    return ulLen == ulWant && pszEnd == b64.data() + b64.size();
}

bool ReadSmallFile(const char *pszPath, std::string &text, bool *pbMissing)
{
    *pbMissing = false;
    UniqueFd fd(FUNC_OpenRegular(pszPath));
    if (!fd.valid()) {
        *pbMissing = errno == ENOENT;
        return false;
    }
    char szBuf[4096];
    while (true) {
        ssize_t n = read(fd.get(), szBuf, sizeof(szBuf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(szBuf, static_cast<size_t>(n));
        if (text.size() > SIGN_FILE_MAX) {
            return false;
        }
    }
}

// The legacy form signs the file itself: the file is mapped, verified in one call, and its
// payload CRC taken from the same mapping.
int VerifyLegacy(const char *pszPkgPath, const SIGN_FILE_S &stSig, const SIGN_PUBKEY_S &stKey,
                 SIGN_VERIFIED_S *pstOut)
{
    UniqueFd fd(FUNC_OpenRegular(pszPkgPath));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_size < 0) {
        return SIGN_UNREADABLE;
    }
    const auto ulSize = static_cast<size_t>(st.st_size);
    static const uint8_t ucEmpty = 0;
    const uint8_t *pucData = &ucEmpty;
    void *pvMap = MAP_FAILED;
    if (ulSize > 0) {
        pvMap = mmap(nullptr, ulSize, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (pvMap == MAP_FAILED) {
            return SIGN_UNREADABLE;
        }
        (void)madvise(pvMap, ulSize, MADV_SEQUENTIAL);
        pucData = static_cast<const uint8_t *>(pvMap);
    }
    int iRet = crypto_sign_verify_detached(stSig.Signature, pucData, ulSize, stKey.Key) == 0
                   ? SIGN_OK
                   : SIGN_BAD_SIGNATURE;
    if (iRet == SIGN_OK && pstOut != nullptr) {
        pstOut->HasCrc = ulSize >= PKG_HEADER_SIZE;
        pstOut->PayloadCrc = pstOut->HasCrc ? FUNC_PkgCrc32(PKG_CRC_INIT, pucData + PKG_HEADER_SIZE,
                                                            ulSize - PKG_HEADER_SIZE)
                                            : 0;
    }
    if (pvMap != MAP_FAILED) {
        (void)munmap(pvMap, ulSize);
    }
    return iRet;
}

} // namespace

const char *SIGN_ReasonText(int iResult)
{
    switch (iResult) {
    case SIGN_OK:
        return "good signature";
    case SIGN_NO_SIGNATURE:
        return "no signature";
    case SIGN_MALFORMED:
        return "malformed signature";
    case SIGN_UNKNOWN_KEY:
        return "unknown key id";
    case SIGN_BAD_SIGNATURE:
        return "bad signature";
    case SIGN_BAD_TRUSTED:
        return "bad trusted comment";
    default:
        return "package unreadable";
    }
}

int SIGN_ParsePublicKey(const char *pszText, size_t ulLen, SIGN_PUBKEY_S *pstKey)
{
    if (pszText == nullptr || pstKey == nullptr) {
        return -1;
    }
    std::string_view rest(pszText, ulLen);
    std::string_view line = NextLine(rest);
    if (line.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
        line = NextLine(rest);
    }
    uint8_t ucBlob[kKeyBlobLen];
    if (!DecodeExact(line, ucBlob, sizeof(ucBlob)) || ucBlob[0] != 'E' || ucBlob[1] != 'd') {
        return -1;
    }
    memcpy(pstKey->KeyId, ucBlob + kAlgLen, SIGN_KEY_ID_LEN);
    memcpy(pstKey->Key, ucBlob + kAlgLen + SIGN_KEY_ID_LEN, SIGN_PUBLIC_KEY_LEN);
    return 0;
}

int SIGN_ParseSignature(const char *pszText, size_t ulLen, SIGN_FILE_S *pstSig)
{
    if (pszText == nullptr || pstSig == nullptr) {
        return SIGN_MALFORMED;
    }
    std::string_view rest(pszText, ulLen);
    std::string_view untrusted = NextLine(rest);
    std::string_view sigLine = NextLine(rest);
    std::string_view trusted = NextLine(rest);
    std::string_view globalLine = NextLine(rest);
    if (untrusted.substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
        trusted.substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
        return SIGN_MALFORMED;
    }
    trusted.remove_prefix(kTrustedPrefix.size());
    uint8_t ucBlob[kSigBlobLen];
    if (trusted.size() > SIGN_TRUSTED_COMMENT_MAX ||
        !DecodeExact(sigLine, ucBlob, sizeof(ucBlob)) ||
        !DecodeExact(globalLine, pstSig->GlobalSignature, SIGN_SIGNATURE_LEN)) {
        return SIGN_MALFORMED;
    }
    if (ucBlob[0] == 'E' && ucBlob[1] == 'D') {
        pstSig->Prehashed = true;
    } else if (ucBlob[0] == 'E' && ucBlob[1] == 'd') {
        pstSig->Prehashed = false;
    } else {
        return SIGN_MALFORMED;
    }
    memcpy(pstSig->KeyId, ucBlob + kAlgLen, SIGN_KEY_ID_LEN);
    memcpy(pstSig->Signature, ucBlob + kAlgLen + SIGN_KEY_ID_LEN, SIGN_SIGNATURE_LEN);
    memcpy(pstSig->szTrusted, trusted.data(), trusted.size());
    pstSig->szTrusted[trusted.size()] = '\0';
    pstSig->ulTrustedLen = trusted.size();
    return SIGN_OK;
}

int SIGN_HashFile(const char *pszPath, SIGN_DIGEST_S *pstDigest)
{
    if (pszPath == nullptr || pstDigest == nullptr || !SodiumReady()) {
        return -1;
    }
    UniqueFd fd(FUNC_OpenRegular(pszPath));
    if (!fd.valid()) {
        return -1;
    }
    (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    UniqueBlock<uint8_t> buf(static_cast<uint8_t *>(FUNC_AllocIoBlock(kReadChunk)));
    if (!buf) {
        return -1;
    }
    crypto_generichash_state stState;
    if (crypto_generichash_init(&stState, nullptr, 0, SIGN_HASH_LEN) != 0) {
        return -1;
    }
    uint64_t ullPos = 0;
    uint32_t ulCrc = PKG_CRC_INIT;
    while (true) {
        ssize_t n = read(fd.get(), buf.get(), kReadChunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        const auto ulGot = static_cast<size_t>(n);
        (void)crypto_generichash_update(&stState, buf.get(), ulGot);
        // Only the payload, from the end of the header on, is under the CRC.
        if (ullPos + ulGot > PKG_HEADER_SIZE) {
            const size_t ulSkip =
                ullPos >= PKG_HEADER_SIZE ? 0 : static_cast<size_t>(PKG_HEADER_SIZE - ullPos);
            ulCrc = FUNC_PkgCrc32(ulCrc, buf.get() + ulSkip, ulGot - ulSkip);
        }
        ullPos += ulGot;
    }
    (void)crypto_generichash_final(&stState, pstDigest->Hash, SIGN_HASH_LEN);
    pstDigest->PayloadCrc = ulCrc;
    pstDigest->Size = ullPos;
    return 0;
}

int SIGN_VerifyFile(const char *pszPkgPath, const char *pszSigPath, const SIGN_PUBKEY_S *pstKeys,
                    size_t ulKeyCount, SIGN_VERIFIED_S *pstOut)
{
    if (pszPkgPath == nullptr || pszSigPath == nullptr || !SodiumReady()) {
        return SIGN_UNREADABLE;
    }
    std::string text;
    bool bMissing = false;
    if (!ReadSmallFile(pszSigPath, text, &bMissing)) {
        return bMissing ? SIGN_NO_SIGNATURE : SIGN_MALFORMED;
    }
    // Large, so it lives on the heap rather than on a worker thread's stack.
    auto pstSig = std::make_unique<SIGN_FILE_S>();
    if (SIGN_ParseSignature(text.data(), text.size(), pstSig.get()) != SIGN_OK) {
        return SIGN_MALFORMED;
    }
    // Every refusal of a parsed signature can name the key it claims.
    if (pstOut != nullptr) {
        memcpy(pstOut->KeyId, pstSig->KeyId, SIGN_KEY_ID_LEN);
    }
    const SIGN_PUBKEY_S *pstKey = nullptr;
    for (size_t i = 0; i < ulKeyCount && pstKeys != nullptr; ++i) {
        if (memcmp(pstKeys[i].KeyId, pstSig->KeyId, SIGN_KEY_ID_LEN) == 0) {
            pstKey = &pstKeys[i];
            break;
        }
    }
    if (pstKey == nullptr) {
        return SIGN_UNKNOWN_KEY;
    }

    SIGN_VERIFIED_S stLocal = {};
    SIGN_VERIFIED_S *pstResult = pstOut != nullptr ? pstOut : &stLocal;
    int iRet;
    if (pstSig->Prehashed) {
        SIGN_DIGEST_S stDigest = {};
        if (SIGN_HashFile(pszPkgPath, &stDigest) != 0) {
            return SIGN_UNREADABLE;
        }
        iRet = crypto_sign_verify_detached(pstSig->Signature, stDigest.Hash, SIGN_HASH_LEN,
                                           pstKey->Key) == 0
                   ? SIGN_OK
                   : SIGN_BAD_SIGNATURE;
        pstResult->HasCrc = stDigest.Size >= PKG_HEADER_SIZE;
        pstResult->PayloadCrc = stDigest.PayloadCrc;
    } else {
        iRet = VerifyLegacy(pszPkgPath, *pstSig, *pstKey, pstResult);
    }
    if (iRet != SIGN_OK) {
        return iRet;
    }

    // The global signature binds the trusted comment to this signature.
    std::string global(reinterpret_cast<const char *>(pstSig->Signature), SIGN_SIGNATURE_LEN);
    global.append(pstSig->szTrusted, pstSig->ulTrustedLen);
    if (crypto_sign_verify_detached(pstSig->GlobalSignature,
                                    reinterpret_cast<const uint8_t *>(global.data()), global.size(),
                                    pstKey->Key) != 0) {
        return SIGN_BAD_TRUSTED;
    }
    memcpy(pstResult->KeyId, pstSig->KeyId, SIGN_KEY_ID_LEN);
    memcpy(pstResult->szTrusted, pstSig->szTrusted, pstSig->ulTrustedLen + 1);
    return SIGN_OK;
}

void SIGN_FormatKeyId(const uint8_t *pucKeyId, char *pszOut, size_t ulSize)
{
    if (pszOut == nullptr || ulSize == 0) {
        return;
    }
    std::string hex;
    for (size_t i = SIGN_KEY_ID_LEN; i > 0; --i) {
        char szByte[3];
        (void)snprintf(szByte, sizeof(szByte), "%02X", pucKeyId[i - 1]);
        hex += szByte;
    }
    // minisign prints the id as one number, without leading zeros; the same text lets a user
    // match it against the comment line of a key file
    size_t first = hex.find_first_not_of('0');
    hex.erase(0, first == std::string::npos ? hex.size() - 1 : first);
    FUNC_CopyText(pszOut, ulSize, hex.c_str());
}

// ---- Keys of this build -------------------------------------------------------------------

namespace {

struct TRUSTED_SET_S {
    SIGN_PUBKEY_S Keys[sizeof(SIGN_TRUSTED_KEY_LINES) / sizeof(SIGN_TRUSTED_KEY_LINES[0])];
    size_t Count;
};

const TRUSTED_SET_S &TrustedSet()
{
    static const TRUSTED_SET_S stSet = [] {
        TRUSTED_SET_S st = {};
        for (const char *pszLine : SIGN_TRUSTED_KEY_LINES) {
            if (pszLine != nullptr &&
                SIGN_ParsePublicKey(pszLine, strlen(pszLine), &st.Keys[st.Count]) == 0) {
                ++st.Count;
            }
        }
        return st;
    }();
    return stSet;
}

// "/tmp//Program.bin" and "/tmp/Program.bin" name the same package.
std::string CollapseSlashes(const char *pszPath)
{
    std::string out;
    for (const char *p = pszPath; *p != '\0'; ++p) {
        if (!(*p == '/' && !out.empty() && out.back() == '/')) {
            out += *p;
        }
    }
    return out;
}

std::mutex VerifiedLock;
std::string VerifiedPath;
uint32_t VerifiedCrc = 0;
bool VerifiedHasCrc = false;
std::string VerifiedKeyId;
std::string VerifiedTrusted;

// The operator's console line of a refusal: the cause in words and the key the signature
// names, where it names one.
void ShowRefusal(int iResult, const char *pszKeyId)
{
    const bool bHasKey =
        iResult == SIGN_UNKNOWN_KEY || iResult == SIGN_BAD_SIGNATURE || iResult == SIGN_BAD_TRUSTED;
    std::string line = std::string("Signature refused: ") + SIGN_ReasonText(iResult);
    if (bHasKey) {
        line += std::string(" (key id ") + pszKeyId + ")";
    }
    line += std::string(", details in ") + UPDATE_LOG_PATH + "\n";
    LOG_NOTE("%s", line.c_str());
}

} // namespace

size_t SIGN_TrustedKeyCount()
{
    // A key line that does not decode is not a key: the build is still one with keys, so
    // every package is refused rather than accepted unchecked.
    return SIGN_TRUSTED_KEY_LINES[0] == nullptr ? 0 : std::max<size_t>(TrustedSet().Count, 1);
}

const SIGN_PUBKEY_S *SIGN_TrustedKeys()
{
    return TrustedSet().Keys;
}

bool SIGN_SignatureRequired()
{
    return SIGN_REQUIRE_SIGNATURE != 0;
}

bool SIGN_CheckWithTrustedKeys(const char *pszWhat, const char *pszPath, const char *pszSigPath,
                               SIGN_VERIFIED_S *pstVerified, int *piResult)
{
    *piResult = SIGN_VerifyFile(pszPath, pszSigPath, SIGN_TrustedKeys(), SIGN_TrustedKeyCount(),
                                pstVerified);
    char szKeyId[2 * SIGN_KEY_ID_LEN + 1] = {};
    SIGN_FormatKeyId(pstVerified->KeyId, szKeyId, sizeof(szKeyId));
    if (*piResult == SIGN_OK) {
        LOG_WRITE("%s signature good, key id %s, trusted comment: %s", pszWhat, szKeyId,
                  pstVerified->szTrusted);
        return true;
    }
    if (*piResult == SIGN_NO_SIGNATURE && !SIGN_SignatureRequired()) {
        LOG_WRITE("%s %s has no signature; accepted, this build does not require one", pszWhat,
                  pszPath);
        return true;
    }
    if (*piResult == SIGN_UNKNOWN_KEY) {
        // During a key rotation the id says which key the file was signed with.
        LOG_WRITE("package signature refused: %s (%s), key id %s", SIGN_ReasonText(*piResult),
                  pszSigPath, szKeyId);
    } else {
        LOG_WRITE("package signature refused: %s (%s)", SIGN_ReasonText(*piResult), pszSigPath);
    }
    UPDATE_NoteFailReason(UPDATE_REASON_SIGNATURE);
    LOG_PRINT("package signature check failed.");
    ShowRefusal(*piResult, szKeyId);
    return false;
}

void SIGN_RecordVerified(const char *pszPkgPath, const SIGN_VERIFIED_S *pstVerified)
{
    std::lock_guard<std::mutex> lock(VerifiedLock);
    VerifiedPath = pszPkgPath != nullptr ? CollapseSlashes(pszPkgPath) : "";
    VerifiedHasCrc = pstVerified != nullptr && pstVerified->HasCrc;
    VerifiedCrc = VerifiedHasCrc ? pstVerified->PayloadCrc : 0;
    char szKeyId[2 * SIGN_KEY_ID_LEN + 1] = {};
    if (pstVerified != nullptr) {
        SIGN_FormatKeyId(pstVerified->KeyId, szKeyId, sizeof(szKeyId));
    }
    VerifiedKeyId = pstVerified != nullptr ? szKeyId : "";
    VerifiedTrusted = pstVerified != nullptr ? pstVerified->szTrusted : "";
}

bool SIGN_VerifiedSigner(std::string *pKeyId, std::string *pTrusted)
{
    std::lock_guard<std::mutex> lock(VerifiedLock);
    if (VerifiedPath.empty() || VerifiedKeyId.empty()) {
        return false;
    }
    *pKeyId = VerifiedKeyId;
    *pTrusted = VerifiedTrusted;
    return true;
}

bool SIGN_IsVerified(const char *pszPkgPath, uint32_t *pulPayloadCrc)
{
    std::lock_guard<std::mutex> lock(VerifiedLock);
    if (pszPkgPath == nullptr || VerifiedPath.empty() ||
        VerifiedPath != CollapseSlashes(pszPkgPath)) {
        return false;
    }
    if (pulPayloadCrc != nullptr) {
        if (!VerifiedHasCrc) {
            return false;
        }
        *pulPayloadCrc = VerifiedCrc;
    }
    return true;
}

void SIGN_CarryVerified(const char *pszFrom, const char *pszTo)
{
    std::lock_guard<std::mutex> lock(VerifiedLock);
    if (pszFrom != nullptr && pszTo != nullptr && !VerifiedPath.empty() &&
        VerifiedPath == CollapseSlashes(pszFrom)) {
        VerifiedPath = CollapseSlashes(pszTo);
    }
}

bool SIGN_PackageCodeAllowed(const char *pszPkgPath)
{
    return SIGN_TrustedKeyCount() == 0 || !SIGN_SignatureRequired() ||
           SIGN_IsVerified(pszPkgPath, nullptr);
}

void SIGN_ForgetVerified()
{
    std::lock_guard<std::mutex> lock(VerifiedLock);
    VerifiedPath.clear();
    VerifiedHasCrc = false;
    VerifiedCrc = 0;
    VerifiedKeyId.clear();
    VerifiedTrusted.clear();
}
