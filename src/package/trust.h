// The run's record of the package it installs: the file its checks ran on (its path and a
// descriptor kept open for the whole run, so that a name renamed over later changes nothing
// that is read), its header as the run decoded it, and what the one read pass over it found
// (payload CRC, a digest of every sub-image range, whether a signature held). Every range
// the run puts into flash or runs is checked against its digest from that pass before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "package/package.h"
#include "runtime/fs.h"

inline constexpr size_t PKG_DIGEST_LEN = 32; // BLAKE2b-256
// BLAKE2b-512 of the whole file: what a prehashed minisign signature signs.
inline constexpr size_t PKG_FILE_HASH_LEN = 64;
inline constexpr size_t PKG_TRUST_PATH_LEN = 512;
// A range read now does not hash to the digest of the read pass: the package changed.
inline constexpr int PKG_ERR_CHANGED = -7;

struct PKG_RANGE_DIGEST_S {
    uint32_t ulOffset;
    uint32_t ulLength;
    uint8_t Digest[PKG_DIGEST_LEN];
};

// The signer of a package whose signature held: a key id in minisign's hex (16 digits) and
// the signature's trusted comment (at most 8192 bytes), for the check-only verdict.
inline constexpr size_t PKG_TRUST_KEY_ID_LEN = 17;
inline constexpr size_t PKG_TRUST_COMMENT_LEN = 8193;

struct UPDATE_PKG_TRUST_S {
    char szPath[PKG_TRUST_PATH_LEN]; // the name the package was opened by
    int iFd;                         // open read-only for the whole run; -1: not open
    uint64_t ullSize;                // from fstat of iFd when it was opened
    int iHasHeader;                  // 1 once Header holds the file's first bytes
    uint32_t ulHeaderLen;            // bytes of Header the file had (a short file: fewer)
    uint8_t Header[PKG_HEADER_SIZE]; // the header every field of the run is decoded from
    int iScanned;                    // 1 once the read pass ran over iFd
    int iVerified;                   // 1 when a signature over the pass's bytes held
    int iHasCrc;                     // 0 for a file shorter than the header
    uint32_t ulPayloadCrc;           // MPEG-2 CRC of bytes 4096..end, from the pass
    uint32_t ulRangeCount;
    PKG_RANGE_DIGEST_S astRange[PKG_MAX_ENTRIES]; // one per table entry inside the file
    // Set by the owner before the pass when nothing will be copied out of the package (a
    // check-only run): the read pass then takes no range digests, so no range can be copied
    // out of the record. Kept when the record is opened again.
    int iNoRangeDigests;
    // Taken only where the bytes were hashed as they were written (the download): the hash a
    // prehashed signature is checked against, in place of a pass of its own.
    int iHasFileHash;
    uint8_t FileHash[PKG_FILE_HASH_LEN];
    // The signature that held: its key id as minisign shows it, and its trusted comment.
    char szSignerKeyId[PKG_TRUST_KEY_ID_LEN];
    char szSignerTrusted[PKG_TRUST_COMMENT_LEN];
};

// Observer of every byte of the read pass, in file order (the signature's hash).
using PKG_SCAN_FN = void (*)(void *pvContext, const uint8_t *pucData, size_t ulLen);

// An empty record (no file open).
void UPDATE_InitPkgTrust(UPDATE_PKG_TRUST_S *pstTrust);
// Opens pszPath read-only into the record (closing what it held); 0, or -1 with errno.
int UPDATE_OpenPkgTrust(UPDATE_PKG_TRUST_S *pstTrust, const char *pszPath);
void UPDATE_ClosePkgTrust(UPDATE_PKG_TRUST_S *pstTrust);

// Owner of a record on the heap (it holds the header, too large for a worker's stack): the
// descriptor is closed on every way out.
struct PkgTrustDeleter {
    void operator()(UPDATE_PKG_TRUST_S *pstTrust) const;
};
using UniquePkgTrust = std::unique_ptr<UPDATE_PKG_TRUST_S, PkgTrustDeleter>;
// An empty record, or null when there is no memory.
UniquePkgTrust UPDATE_NewPkgTrust();

// The payload CRC of the record's read pass (run here when it has not run yet) against the
// crcSum of the head text in the record's header: 0, or PKG_ERR_CRC when they differ or the
// package cannot be read.
int UPDATE_CheckTrustedCrc(UPDATE_PKG_TRUST_S *pstTrust);

// Reads the header from the open descriptor once; 0 or -1.
int UPDATE_ReadPkgTrustHeader(UPDATE_PKG_TRUST_S *pstTrust);

// The one read pass over the open package: payload CRC and a digest of every range the
// header's table names, each byte read once and handed to pfnObserve (may be null) as well.
// A header read earlier in the run must equal the pass's first bytes. 0, -1 when the file
// cannot be read, or PKG_ERR_CHANGED when its header changed.
int UPDATE_ScanPackage(UPDATE_PKG_TRUST_S *pstTrust, PKG_SCAN_FN pfnObserve, void *pvContext);

// The sub-image table decoded from the record's header: a malloc'ed array of *pulCount
// entries (the caller releases it with free()), or null with *pulCount 0 when the record has
// no header or its count is 0 or above 14. Entries past the end of a short file are zero
// (images the package does not carry). It reads the run's record, not a path: a name opened
// a second time may lead to another file than the one that was checked.
FILE_STRUCT_S *UPDATE_ReadSubImageTable(const UPDATE_PKG_TRUST_S *pstTrust, uint32_t *pulCount);

// The read pass's digest of the range, or null when it took none (not a table entry, or
// outside the file).
const PKG_RANGE_DIGEST_S *UPDATE_FindRangeDigest(const UPDATE_PKG_TRUST_S *pstTrust,
                                                 uint32_t ulOffset, uint32_t ulLength);

// Copies the range from the record's descriptor into iOutFd at ullOutOffset while hashing
// the bytes read, and compares with the pass's digest. 0, PKG_ERR_CHANGED (no digest, or
// the bytes differ), or -1 when reading or writing failed (errno kept).
int UPDATE_CopyCheckedRange(const UPDATE_PKG_TRUST_S *pstTrust, uint32_t ulOffset,
                            uint32_t ulLength, int iOutFd, uint64_t ullOutOffset);

// Incremental digest of a range read elsewhere (the read-back of a write that had no
// private copy).
struct PKG_DIGEST_STATE_S {
    alignas(64) uint8_t State[512];
};
int UPDATE_DigestInit(PKG_DIGEST_STATE_S *pstState);
void UPDATE_DigestUpdate(PKG_DIGEST_STATE_S *pstState, const uint8_t *pucData, size_t ulLen);
// 0 when what was hashed equals pucDigest (PKG_DIGEST_LEN bytes), PKG_ERR_CHANGED otherwise.
int UPDATE_DigestCheck(PKG_DIGEST_STATE_S *pstState, const uint8_t *pucDigest);

// The read pass's work on bytes handed in file order from the first byte on, wherever they
// come from (the pass's reads, or the download's writes): the header as it arrives, the
// ranges its table names once it is whole, the payload CRC, a digest of every range and,
// where asked for, the BLAKE2b-512 of the whole file. Large (about 12 KiB): on the heap.
struct PKG_STREAM_S {
    uint64_t ullPos; // bytes handed in so far
    uint32_t ulCrc;
    uint32_t ulHeaderLen;
    uint8_t Header[PKG_HEADER_SIZE];
    int iRangesKnown;
    int iNoRanges; // take no range digests (the record's iNoRangeDigests)
    int iFileHash;
    uint32_t ulRangeCount;
    PKG_RANGE_DIGEST_S astRange[PKG_MAX_ENTRIES];
    PKG_DIGEST_STATE_S astState[PKG_MAX_ENTRIES];
    PKG_DIGEST_STATE_S stFileHash;
};
// A stream on the heap (its digest states want their alignment), or null.
UniqueBlock<PKG_STREAM_S> UPDATE_NewPkgStream();
// Starts a stream (iFileHash 1: take the whole file's BLAKE2b-512 too); 0 or -1.
int UPDATE_StreamBegin(PKG_STREAM_S *pstStream, int iFileHash);
void UPDATE_StreamFeed(PKG_STREAM_S *pstStream, const uint8_t *pucData, size_t ulLen);
// Ends the stream into the record open on the file the bytes are in, as the read pass would
// have left it: the file's size and its first bytes, read again now, must be the streamed
// ones. 0, -1 when the file cannot be read, PKG_ERR_CHANGED when it is not what was
// streamed (the record is then left unscanned).
int UPDATE_StreamFinish(PKG_STREAM_S *pstStream, UPDATE_PKG_TRUST_S *pstTrust);

// Writes the range, checked as UPDATE_CopyCheckedRange, into a new file at pszOut (what
// stood there is removed first, never followed; created O_EXCL|O_NOFOLLOW with mode, less
// the umask). A copy that fails its check is removed. 0, PKG_ERR_CHANGED or -1.
int UPDATE_UnpackTrustedRange(const UPDATE_PKG_TRUST_S *pstTrust, uint32_t ulOffset,
                              uint32_t ulLength, const char *pszOut, mode_t mode);

// Unpacks the self-update entry to "/tmp/busybox" (a link of the run to its private copy)
// from the run record (not from a path, for the same reason as the table): the updater's
// bytes as its check saw them. 0 or -1.
int UPDATE_UnpackUpdater(const FILE_STRUCT_S *pstEntry, const UPDATE_PKG_TRUST_S *pstTrust);
