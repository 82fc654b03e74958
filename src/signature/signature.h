// Package authenticity: minisign signatures ("Program.bin.minisig") checked with libsodium
// against the public keys built into the binary, and the payload CRC computed in the same
// read pass as the signature's hash.
#pragma once

#include <cstddef>
#include <cstdint>

struct UPDATE_PKG_TRUST_S;

inline constexpr const char SIGN_SUFFIX[] = ".minisig";
inline constexpr size_t SIGN_KEY_ID_LEN = 8;
inline constexpr size_t SIGN_PUBLIC_KEY_LEN = 32;
inline constexpr size_t SIGN_SIGNATURE_LEN = 64;
inline constexpr size_t SIGN_HASH_LEN = 64;
// A signature file is four short lines; anything larger is not one.
inline constexpr size_t SIGN_FILE_MAX = 16384;
inline constexpr size_t SIGN_TRUSTED_COMMENT_MAX = 8192;

// Outcome of a check, each with its own record text (SIGN_ReasonText).
enum SIGN_RESULT_E : int {
    SIGN_OK = 0,
    SIGN_NO_SIGNATURE = 1,  // no signature file
    SIGN_MALFORMED = 2,     // a file that is not a minisign signature
    SIGN_UNKNOWN_KEY = 3,   // signed by a key this build does not trust
    SIGN_BAD_SIGNATURE = 4, // the package's bytes are not the ones signed
    SIGN_BAD_TRUSTED = 5,   // the trusted comment is not the one signed
    SIGN_UNREADABLE = 6,    // the package cannot be read
};

// The text a record names the reason with.
const char *SIGN_ReasonText(int iResult);

struct SIGN_PUBKEY_S {
    uint8_t KeyId[SIGN_KEY_ID_LEN];
    uint8_t Key[SIGN_PUBLIC_KEY_LEN];
};

struct SIGN_FILE_S {
    bool Prehashed; // "ED": over the BLAKE2b-512 of the file; "Ed": over the file itself
    uint8_t KeyId[SIGN_KEY_ID_LEN];
    uint8_t Signature[SIGN_SIGNATURE_LEN];
    uint8_t GlobalSignature[SIGN_SIGNATURE_LEN];
    char szTrusted[SIGN_TRUSTED_COMMENT_MAX + 1]; // the trusted comment's text, terminated
    size_t ulTrustedLen;
};

// What a single read pass over a package yields.
struct SIGN_DIGEST_S {
    uint8_t Hash[SIGN_HASH_LEN]; // BLAKE2b-512 of every byte of the file
    uint32_t PayloadCrc;         // MPEG-2 CRC of bytes 4096..end, as the head's crcSum holds it
    uint64_t Size;
};

struct SIGN_VERIFIED_S {
    uint8_t KeyId[SIGN_KEY_ID_LEN];
    char szTrusted[SIGN_TRUSTED_COMMENT_MAX + 1];
    uint32_t PayloadCrc;
    bool HasCrc; // false for a file shorter than the package header
};

// A minisign public key: the base64 key line alone, or a whole key file (comment line
// first). 0, or -1 when it is not a key of algorithm "Ed".
int SIGN_ParsePublicKey(const char *pszText, size_t ulLen, SIGN_PUBKEY_S *pstKey);

// A minisign signature file's text: 0, or SIGN_MALFORMED.
int SIGN_ParseSignature(const char *pszText, size_t ulLen, SIGN_FILE_S *pstSig);

// BLAKE2b-512 of the whole file and the payload CRC, in one read pass. 0 or -1.
int SIGN_HashFile(const char *pszPath, SIGN_DIGEST_S *pstDigest);

// Checks the package at pszPkgPath against the signature file at pszSigPath with the keys
// given: a SIGN_RESULT_E. On SIGN_OK *pstOut (optional) holds the key id, the trusted
// comment and the payload CRC of the same pass; on SIGN_UNKNOWN_KEY it holds the key id the
// signature names.
int SIGN_VerifyFile(const char *pszPkgPath, const char *pszSigPath, const SIGN_PUBKEY_S *pstKeys,
                    size_t ulKeyCount, SIGN_VERIFIED_S *pstOut);

// The check of the run's package through its record: the package is opened into *pstTrust
// (when not yet open) and its signature checked over the one read pass, which also takes the
// payload CRC and the range digests (UPDATE_ScanPackage). A SIGN_RESULT_E as SIGN_VerifyFile.
int SIGN_VerifyPackage(UPDATE_PKG_TRUST_S *pstTrust, const char *pszPkgPath, const char *pszSigPath,
                       const SIGN_PUBKEY_S *pstKeys, size_t ulKeyCount, SIGN_VERIFIED_S *pstOut);

// The check of a fetched file (pszWhat: "package" or "image") against the trusted keys, with
// its log record: the key id and trusted comment of a good signature; a missing one
// accepted where this build does not require one; otherwise "package signature refused:
// REASON (SIGPATH)", with the key id an unknown key's signature names, then the run's cause
// noted and "package signature check failed." echoed. True when the file may be used; *piResult is
// the check's SIGN_RESULT_E (SIGN_OK only for a good signature), *pstVerified as SIGN_VerifyFile
// leaves it.
bool SIGN_CheckWithTrustedKeys(const char *pszWhat, const char *pszPath, const char *pszSigPath,
                               SIGN_VERIFIED_S *pstVerified, int *piResult);

// SIGN_CheckWithTrustedKeys for the run's package through its record (SIGN_VerifyPackage);
// the verdict is kept in the record (iVerified).
bool SIGN_CheckPackageWithTrustedKeys(UPDATE_PKG_TRUST_S *pstTrust, const char *pszPath,
                                      const char *pszSigPath, SIGN_VERIFIED_S *pstVerified,
                                      int *piResult);

// The keys built into this binary (none in a build without trusted keys).
size_t SIGN_TrustedKeyCount();
const SIGN_PUBKEY_S *SIGN_TrustedKeys();
// True when a package without a signature is refused (a build with keys, unless relaxed).
bool SIGN_SignatureRequired();

// Hex of a key id, most significant byte first as minisign shows it (17 bytes).
void SIGN_FormatKeyId(const uint8_t *pucKeyId, char *pszOut, size_t ulSize);

// Whether code out of the package of the run record may run: always without keys (or when a
// signature is not required), else only when its signature held over the record's bytes.
bool SIGN_PackageCodeAllowed(const UPDATE_PKG_TRUST_S *pstTrust);
