// Minisign public keys and signatures, and their check against a package file with
// libsodium: the BLAKE2b-512 hash (prehashed "ED") or the whole file (legacy "Ed") under
// Ed25519, then the global signature over the signature and the trusted comment.
#include "signature/signature.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "package/trust.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "runtime/text.h"
#include "trusted_keys.h"

static_assert(PKG_TRUST_KEY_ID_LEN >= 2 * SIGN_KEY_ID_LEN + 1);
static_assert(PKG_TRUST_COMMENT_LEN >= SIGN_TRUSTED_COMMENT_MAX + 1);

// Parses Minisign keys and signatures, checks package files against the keys built in, and
// remembers which package path passed. SIGN_VerifyFile parses the signature, picks the key by its
// id, checks the package and then the trusted comment; SIGN_CheckWithTrustedKeys turns its code
// into accept or refuse and logs it. Neither stores the outcome for later: a caller hands it to
// SIGN_RecordVerified, and SIGN_IsVerified answers from that single record, which a mutex guards.
static constexpr const char LOG_MODULE[] = "update.cpp";

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kAlgLen = 2;
// In the Minisign format these are 2 + 8 + 64 = 74 bytes for a signature and 2 + 8 + 32 = 42 for a
// public key.
constexpr size_t kSigBlobLen = kAlgLen + SIGN_KEY_ID_LEN + SIGN_SIGNATURE_LEN;
constexpr size_t kKeyBlobLen = kAlgLen + SIGN_KEY_ID_LEN + SIGN_PUBLIC_KEY_LEN;
// Read in large blocks: the hash and the CRC both run at several GB/s, and fewer system
// calls keep the pass close to the speed of the hash alone.
constexpr size_t kReadChunk = 1U << 20;

// sodium_init() keeps its own once-only state and answers 1 once it has run, so asking it
// again costs a check and this module keeps no flag of its own.
bool SodiumReady()
{
    return sodium_init() >= 0;
}

// Splits off the next line (without its "\n" or "\r\n").
std::string_view NextLine(std::string_view &rest)
{
    // Without a newline n is npos: the line is then all of rest, rest becomes empty, and further
    // calls give empty lines. "a\r\nb" yields "a" and leaves "b".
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
    // Because pszEnd is passed, libsodium reports success even when it stops at a character that
    // is not base64, so the end pointer has to show that the whole line was used. The length check
    // turns away a line that decodes to fewer bytes than wanted.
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
    // One byte past the largest signature is enough to refuse a larger file unread.
    text.assign(SIGN_FILE_MAX + 1, '\0');
    ssize_t n = FUNC_ReadFull(fd.get(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) > SIGN_FILE_MAX) {
        text.clear();
        return false;
    }
    text.resize(static_cast<size_t>(n));
    return true;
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
    // The comment line is optional, so the text of a key file and a bare base64 line are both
    // accepted.
    if (line.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
        line = NextLine(rest);
    }
    uint8_t ucBlob[kKeyBlobLen];
    // Public keys carry "Ed" whichever signature form is used. The output is written only after
    // this check, so a failed parse leaves pstKey as it was.
    if (!DecodeExact(line, ucBlob, sizeof(ucBlob)) || ucBlob[0] != 'E' || ucBlob[1] != 'd') {
        return -1;
    }
    memcpy(pstKey->KeyId, ucBlob + kAlgLen, SIGN_KEY_ID_LEN);
    memcpy(pstKey->Key, ucBlob + kAlgLen + SIGN_KEY_ID_LEN, SIGN_PUBLIC_KEY_LEN);
    return 0;
}

// Expects four lines in a fixed order: untrusted comment, signature blob, trusted comment, global
// signature. Whatever follows them is ignored. pstSig may be partly filled when the result is
// SIGN_MALFORMED, so its content counts only with SIGN_OK.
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
    // The global signature covers the comment text without this prefix, so the prefix is dropped
    // before the text is stored.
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
        ssize_t n = FUNC_ReadFull(fd.get(), buf.get(), kReadChunk);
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

namespace {

// Reads and parses the signature file and finds the trusted key it names: SIGN_OK with
// *ppstKey set, or the result (on SIGN_UNKNOWN_KEY *pstOut holds the id it names).
int LoadSignature(const char *pszSigPath, const SIGN_PUBKEY_S *pstKeys, size_t ulKeyCount,
                  SIGN_FILE_S *pstSig, const SIGN_PUBKEY_S **ppstKey, SIGN_VERIFIED_S *pstOut)
{
    std::string text;
    bool bMissing = false;
    if (!ReadSmallFile(pszSigPath, text, &bMissing)) {
        return bMissing ? SIGN_NO_SIGNATURE : SIGN_MALFORMED;
    }
    if (SIGN_ParseSignature(text.data(), text.size(), pstSig) != SIGN_OK) {
        return SIGN_MALFORMED;
    }
    // Every refusal of a parsed signature can name the key it claims.
    if (pstOut != nullptr) {
        memcpy(pstOut->KeyId, pstSig->KeyId, SIGN_KEY_ID_LEN);
    }
    for (size_t i = 0; i < ulKeyCount && pstKeys != nullptr; ++i) {
        if (memcmp(pstKeys[i].KeyId, pstSig->KeyId, SIGN_KEY_ID_LEN) == 0) {
            *ppstKey = &pstKeys[i];
            return SIGN_OK;
        }
    }
    return SIGN_UNKNOWN_KEY;
}

// The global signature binds the trusted comment to this signature; on SIGN_OK the key id
// and the comment go to *pstOut.
int CheckGlobal(const SIGN_FILE_S &stSig, const SIGN_PUBKEY_S &stKey, SIGN_VERIFIED_S *pstOut)
{
    std::string global(reinterpret_cast<const char *>(stSig.Signature), SIGN_SIGNATURE_LEN);
    global.append(stSig.szTrusted, stSig.ulTrustedLen);
    if (crypto_sign_verify_detached(stSig.GlobalSignature,
                                    reinterpret_cast<const uint8_t *>(global.data()), global.size(),
                                    stKey.Key) != 0) {
        return SIGN_BAD_TRUSTED;
    }
    memcpy(pstOut->KeyId, stSig.KeyId, SIGN_KEY_ID_LEN);
    memcpy(pstOut->szTrusted, stSig.szTrusted, stSig.ulTrustedLen + 1);
    return SIGN_OK;
}

void HashChunk(void *pvState, const uint8_t *pucData, size_t ulLen)
{
    (void)crypto_generichash_update(static_cast<crypto_generichash_state *>(pvState), pucData,
                                    ulLen);
}

// The legacy form signs the file itself: the bytes the pass read are kept, so that the
// signature is checked over exactly the bytes the digests were taken from.
struct KEPT_BYTES_S {
    uint8_t *pucData;
    size_t ulCap;
    size_t ulLen;
};

void KeepChunk(void *pvKept, const uint8_t *pucData, size_t ulLen)
{
    auto *pstKept = static_cast<KEPT_BYTES_S *>(pvKept);
    const size_t ulRoom = pstKept->ulCap - pstKept->ulLen;
    const size_t ulTake = ulLen < ulRoom ? ulLen : ulRoom;
    if (ulTake > 0) {
        memcpy(pstKept->pucData + pstKept->ulLen, pucData, ulTake);
    }
    pstKept->ulLen += ulTake;
}

int VerifyPassPrehashed(UPDATE_PKG_TRUST_S *pstTrust, const SIGN_FILE_S &stSig,
                        const SIGN_PUBKEY_S &stKey)
{
    static_assert(SIGN_HASH_LEN == PKG_FILE_HASH_LEN);
    uint8_t aucHash[SIGN_HASH_LEN];
    if (pstTrust->iScanned == 1 && pstTrust->iHasFileHash == 1) {
        // The download hashed every byte as it wrote it, and the record proved that the
        // file it holds open is the one written: the pass is not run again.
        memcpy(aucHash, pstTrust->FileHash, SIGN_HASH_LEN);
    } else {
        crypto_generichash_state stState;
        if (crypto_generichash_init(&stState, nullptr, 0, SIGN_HASH_LEN) != 0 ||
            UPDATE_ScanPackage(pstTrust, HashChunk, &stState) != 0) {
            return SIGN_UNREADABLE;
        }
        (void)crypto_generichash_final(&stState, aucHash, SIGN_HASH_LEN);
    }
    return crypto_sign_verify_detached(stSig.Signature, aucHash, SIGN_HASH_LEN, stKey.Key) == 0
               ? SIGN_OK
               : SIGN_BAD_SIGNATURE;
}

int VerifyPassLegacy(UPDATE_PKG_TRUST_S *pstTrust, const SIGN_FILE_S &stSig,
                     const SIGN_PUBKEY_S &stKey)
{
    if (pstTrust->ullSize > SIZE_MAX - 1) {
        return SIGN_UNREADABLE;
    }
    KEPT_BYTES_S stKept{nullptr, static_cast<size_t>(pstTrust->ullSize), 0};
    UniqueBlock<uint8_t> buf(static_cast<uint8_t *>(malloc(stKept.ulCap + 1)));
    stKept.pucData = buf.get();
    if (!buf || UPDATE_ScanPackage(pstTrust, KeepChunk, &stKept) != 0) {
        return SIGN_UNREADABLE;
    }
    return crypto_sign_verify_detached(stSig.Signature, stKept.pucData, stKept.ulLen, stKey.Key) ==
                   0
               ? SIGN_OK
               : SIGN_BAD_SIGNATURE;
}

} // namespace

int SIGN_VerifyFile(const char *pszPkgPath, const char *pszSigPath, const SIGN_PUBKEY_S *pstKeys,
                    size_t ulKeyCount, SIGN_VERIFIED_S *pstOut)
{
    if (pszPkgPath == nullptr || pszSigPath == nullptr || !SodiumReady()) {
        return SIGN_UNREADABLE;
    }
    // Large, so it lives on the heap rather than on a worker thread's stack.
    auto pstSig = std::make_unique<SIGN_FILE_S>();
    const SIGN_PUBKEY_S *pstKey = nullptr;
    int iRet = LoadSignature(pszSigPath, pstKeys, ulKeyCount, pstSig.get(), &pstKey, pstOut);
    if (iRet != SIGN_OK) {
        return iRet;
    }

    SIGN_VERIFIED_S stLocal = {};
    SIGN_VERIFIED_S *pstResult = pstOut != nullptr ? pstOut : &stLocal;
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
    return CheckGlobal(*pstSig, *pstKey, pstResult);
}

int SIGN_VerifyPackage(UPDATE_PKG_TRUST_S *pstTrust, const char *pszPkgPath, const char *pszSigPath,
                       const SIGN_PUBKEY_S *pstKeys, size_t ulKeyCount, SIGN_VERIFIED_S *pstOut)
{
    if (pstTrust == nullptr || pszPkgPath == nullptr || pszSigPath == nullptr ||
        pstOut == nullptr || !SodiumReady()) {
        return SIGN_UNREADABLE;
    }
    auto pstSig = std::make_unique<SIGN_FILE_S>();
    const SIGN_PUBKEY_S *pstKey = nullptr;
    int iRet = LoadSignature(pszSigPath, pstKeys, ulKeyCount, pstSig.get(), &pstKey, pstOut);
    if (iRet != SIGN_OK) {
        return iRet;
    }
    if (pstTrust->iFd < 0 && UPDATE_OpenPkgTrust(pstTrust, pszPkgPath) != 0) {
        return SIGN_UNREADABLE;
    }
    iRet = pstSig->Prehashed ? VerifyPassPrehashed(pstTrust, *pstSig, *pstKey)
                             : VerifyPassLegacy(pstTrust, *pstSig, *pstKey);
    if (iRet != SIGN_OK) {
        return iRet;
    }
    pstOut->HasCrc = pstTrust->iHasCrc == 1;
    pstOut->PayloadCrc = pstTrust->ulPayloadCrc;
    return CheckGlobal(*pstSig, *pstKey, pstOut);
}

void SIGN_FormatKeyId(const uint8_t *pucKeyId, char *pszOut, size_t ulSize)
{
    if (pszOut == nullptr || ulSize == 0) {
        return;
    }
    std::string hex;
    // The id is stored with its lowest byte first, so the loop runs backwards: bytes EF CD AB 89
    // 67 45 23 01 give 0123456789ABCDEF, shown as 123456789ABCDEF.
    for (size_t i = SIGN_KEY_ID_LEN; i > 0; --i) {
        char szByte[3];
        (void)snprintf(szByte, sizeof(szByte), "%02X", pucKeyId[i - 1]);
        hex += szByte;
    }
    // minisign prints the id as one number, without leading zeros; the same text lets a user
    // match it against the comment line of a key file
    size_t first = hex.find_first_not_of('0');
    // An id of only zeros has no such digit; erasing all but one character leaves "0" rather than
    // an empty text.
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
            // Count moves on only after a successful parse, so the next line reuses the slot of
            // one that failed and the keys stay packed at the front. Null entries are passed over.
            if (pszLine != nullptr &&
                SIGN_ParsePublicKey(pszLine, strlen(pszLine), &st.Keys[st.Count]) == 0) {
                ++st.Count;
            }
        }
        return st;
    }();
    return stSet;
}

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

namespace {

// The verdict's record: the key id and trusted comment of a good signature, a missing one
// accepted where this build does not require one, otherwise the refusal. True when the file
// may be used.
bool ReportVerdict(const char *pszWhat, const char *pszPath, const char *pszSigPath,
                   const SIGN_VERIFIED_S *pstVerified, int iResult)
{
    char szKeyId[2 * SIGN_KEY_ID_LEN + 1] = {};
    SIGN_FormatKeyId(pstVerified->KeyId, szKeyId, sizeof(szKeyId));
    if (iResult == SIGN_OK) {
        LOG_WRITE("%s signature good, key id %s, trusted comment: %s", pszWhat, szKeyId,
                  pstVerified->szTrusted);
        return true;
    }
    if (iResult == SIGN_NO_SIGNATURE && !SIGN_SignatureRequired()) {
        LOG_WRITE("%s %s has no signature; accepted, this build does not require one", pszWhat,
                  pszPath);
        return true;
    }
    if (iResult == SIGN_UNKNOWN_KEY) {
        // During a key rotation the id says which key the file was signed with.
        LOG_WRITE("package signature refused: %s (%s), key id %s", SIGN_ReasonText(iResult),
                  pszSigPath, szKeyId);
    } else {
        LOG_WRITE("package signature refused: %s (%s)", SIGN_ReasonText(iResult), pszSigPath);
    }
    UPDATE_NoteFailReason(UPDATE_REASON_SIGNATURE);
    LOG_PRINT("package signature check failed.");
    ShowRefusal(iResult, szKeyId);
    return false;
}

} // namespace

bool SIGN_CheckWithTrustedKeys(const char *pszWhat, const char *pszPath, const char *pszSigPath,
                               SIGN_VERIFIED_S *pstVerified, int *piResult)
{
    *piResult = SIGN_VerifyFile(pszPath, pszSigPath, SIGN_TrustedKeys(), SIGN_TrustedKeyCount(),
                                pstVerified);
    return ReportVerdict(pszWhat, pszPath, pszSigPath, pstVerified, *piResult);
}

bool SIGN_CheckPackageWithTrustedKeys(UPDATE_PKG_TRUST_S *pstTrust, const char *pszPath,
                                      const char *pszSigPath, SIGN_VERIFIED_S *pstVerified,
                                      int *piResult)
{
    if (pstTrust == nullptr || pstVerified == nullptr) {
        *piResult = SIGN_UNREADABLE;
        return false;
    }
    *piResult = SIGN_VerifyPackage(pstTrust, pszPath, pszSigPath, SIGN_TrustedKeys(),
                                   SIGN_TrustedKeyCount(), pstVerified);
    pstTrust->iVerified = *piResult == SIGN_OK ? 1 : 0;
    if (pstTrust->iVerified == 1) {
        SIGN_FormatKeyId(pstVerified->KeyId, pstTrust->szSignerKeyId,
                         sizeof(pstTrust->szSignerKeyId));
        FUNC_CopyText(pstTrust->szSignerTrusted, pstVerified->szTrusted);
    }
    return ReportVerdict("package", pszPath, pszSigPath, pstVerified, *piResult);
}

bool SIGN_PackageCodeAllowed(const UPDATE_PKG_TRUST_S *pstTrust)
{
    return SIGN_TrustedKeyCount() == 0 || !SIGN_SignatureRequired() ||
           (pstTrust != nullptr && pstTrust->iVerified == 1);
}
