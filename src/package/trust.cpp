// The package's run record: the descriptor every read of the run goes through, the one read
// pass that takes the payload CRC and the digests of the sub-image ranges, and the checked
// copy of a range out of the package.
#include "package/trust.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/crc.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/relocate.h"
#include "runtime/scratch.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

static_assert(sizeof(crypto_generichash_state) <= sizeof(PKG_DIGEST_STATE_S::State));
static_assert(alignof(crypto_generichash_state) <= alignof(PKG_DIGEST_STATE_S));

namespace {

// Large blocks: the hashes and the CRC run at several hundred MB/s, and fewer system calls
// keep the pass close to their speed.
constexpr size_t kReadChunk = size_t{1} << 20;

crypto_generichash_state *StateOf(PKG_DIGEST_STATE_S *pstState)
{
    return std::launder(reinterpret_cast<crypto_generichash_state *>(pstState->State));
}

// The unpack's documented record of a failed read or write, with errno left as the failure
// set it for the caller's own record.
int FailKeepingErrno(const char *pszRecord)
{
    const int iErrno = errno;
    LOG_PRINT("%s", pszRecord);
    errno = iErrno;
    return -1;
}

// The ranges the header's table names, in table order; which of them lie wholly inside the
// file is known only at its end (StoreStream), and only those can be used: the plan refuses
// any other.
void CollectRanges(PKG_STREAM_S *pstStream)
{
    pstStream->iRangesKnown = 1;
    pstStream->ulRangeCount = 0;
    if (pstStream->iNoRanges == 1 || pstStream->ulHeaderLen < PKG_TABLE_OFFSET) {
        return;
    }
    const uint32_t ulCount = UPDATE_GetLe32(pstStream->Header + PKG_COUNT_OFFSET);
    if (ulCount == 0 || ulCount > PKG_MAX_ENTRIES) {
        return;
    }
    for (uint32_t i = 0; i < ulCount; ++i) {
        FILE_STRUCT_S stEntry{};
        UPDATE_DecodeEntry(pstStream->Header + PKG_TABLE_OFFSET + i * PKG_ENTRY_SIZE, &stEntry);
        if (stEntry.FileLength == 0) {
            continue;
        }
        PKG_RANGE_DIGEST_S &stRange = pstStream->astRange[pstStream->ulRangeCount];
        stRange.ulOffset = stEntry.FileOffset;
        stRange.ulLength = stEntry.FileLength;
        if (UPDATE_DigestInit(&pstStream->astState[pstStream->ulRangeCount]) != 0) {
            continue; // no digest, so the range is never used
        }
        ++pstStream->ulRangeCount;
    }
}

// Feeds the bytes [ullPos, ullPos + ulLen) of the file to every range they overlap.
void FeedRanges(PKG_STREAM_S *pstStream, const uint8_t *pucData, size_t ulLen, uint64_t ullPos)
{
    for (uint32_t i = 0; i < pstStream->ulRangeCount; ++i) {
        const PKG_RANGE_DIGEST_S &stRange = pstStream->astRange[i];
        const uint64_t ullStart = std::max<uint64_t>(stRange.ulOffset, ullPos);
        const uint64_t ullEnd =
            std::min<uint64_t>(uint64_t{stRange.ulOffset} + stRange.ulLength, ullPos + ulLen);
        if (ullStart < ullEnd) {
            UPDATE_DigestUpdate(&pstStream->astState[i], pucData + (ullStart - ullPos),
                                static_cast<size_t>(ullEnd - ullStart));
        }
    }
}

// The ranges become known with the header's last byte; what came before them is the header.
void LearnRanges(PKG_STREAM_S *pstStream)
{
    CollectRanges(pstStream);
    FeedRanges(pstStream, pstStream->Header, pstStream->ulHeaderLen, 0);
}

// What the stream found, into the record: the ranges inside the file's end, their digests,
// the CRC and the header.
void StoreStream(PKG_STREAM_S *pstStream, UPDATE_PKG_TRUST_S *pstTrust)
{
    if (pstStream->iRangesKnown != 1) {
        LearnRanges(pstStream); // a file shorter than the header
    }
    pstTrust->ulRangeCount = 0;
    for (uint32_t i = 0; i < pstStream->ulRangeCount; ++i) {
        const PKG_RANGE_DIGEST_S &stRange = pstStream->astRange[i];
        if (uint64_t{stRange.ulOffset} + stRange.ulLength > pstStream->ullPos) {
            continue;
        }
        PKG_RANGE_DIGEST_S &stOut = pstTrust->astRange[pstTrust->ulRangeCount++];
        stOut.ulOffset = stRange.ulOffset;
        stOut.ulLength = stRange.ulLength;
        (void)crypto_generichash_final(StateOf(&pstStream->astState[i]), stOut.Digest,
                                       PKG_DIGEST_LEN);
    }
    memcpy(pstTrust->Header, pstStream->Header, sizeof(pstTrust->Header));
    pstTrust->ulHeaderLen = pstStream->ulHeaderLen;
    pstTrust->iHasHeader = 1;
    pstTrust->iHasCrc = pstStream->ulHeaderLen == PKG_HEADER_SIZE ? 1 : 0;
    pstTrust->ulPayloadCrc = pstTrust->iHasCrc == 1 ? pstStream->ulCrc : 0;
    pstTrust->iHasFileHash = 0;
    if (pstStream->iFileHash == 1) {
        (void)crypto_generichash_final(StateOf(&pstStream->stFileHash), pstTrust->FileHash,
                                       PKG_FILE_HASH_LEN);
        pstTrust->iHasFileHash = 1;
    }
    pstTrust->iScanned = 1;
}

// A header decoded earlier in the run must be the one the streamed bytes carry.
bool HeaderAsDecoded(const UPDATE_PKG_TRUST_S *pstTrust, const PKG_STREAM_S *pstStream)
{
    if (pstTrust->iHasHeader == 1 &&
        (pstStream->ulHeaderLen != pstTrust->ulHeaderLen ||
         memcmp(pstStream->Header, pstTrust->Header, pstStream->ulHeaderLen) != 0)) {
        LOG_WRITE("package %s changed while it was read: its header differs", pstTrust->szPath);
        return false;
    }
    return true;
}

} // namespace

int UPDATE_DigestInit(PKG_DIGEST_STATE_S *pstState)
{
    if (sodium_init() < 0) {
        return -1;
    }
    return crypto_generichash_init(StateOf(pstState), nullptr, 0, PKG_DIGEST_LEN) == 0 ? 0 : -1;
}

void UPDATE_DigestUpdate(PKG_DIGEST_STATE_S *pstState, const uint8_t *pucData, size_t ulLen)
{
    (void)crypto_generichash_update(StateOf(pstState), pucData, ulLen);
}

int UPDATE_DigestCheck(PKG_DIGEST_STATE_S *pstState, const uint8_t *pucDigest)
{
    uint8_t aucGot[PKG_DIGEST_LEN];
    (void)crypto_generichash_final(StateOf(pstState), aucGot, sizeof(aucGot));
    return sodium_memcmp(aucGot, pucDigest, PKG_DIGEST_LEN) == 0 ? 0 : PKG_ERR_CHANGED;
}

void UPDATE_InitPkgTrust(UPDATE_PKG_TRUST_S *pstTrust)
{
    memset(pstTrust, 0, sizeof(*pstTrust));
    pstTrust->iFd = -1;
}

int UPDATE_OpenPkgTrust(UPDATE_PKG_TRUST_S *pstTrust, const char *pszPath)
{
    const int iNoRangeDigests = pstTrust->iNoRangeDigests;
    UPDATE_ClosePkgTrust(pstTrust);
    pstTrust->iNoRangeDigests = iNoRangeDigests;
    // A FIFO or device under the name would block the run or answer differently each read.
    UniqueFd fd(FUNC_OpenRegular(pszPath));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return -1;
    }
    FUNC_CopyText(pstTrust->szPath, pszPath);
    pstTrust->ullSize = static_cast<uint64_t>(st.st_size);
    pstTrust->iFd = fd.release();
    return 0;
}

void UPDATE_ClosePkgTrust(UPDATE_PKG_TRUST_S *pstTrust)
{
    if (pstTrust->iFd >= 0) {
        (void)close(pstTrust->iFd);
    }
    UPDATE_InitPkgTrust(pstTrust);
}

void PkgTrustDeleter::operator()(UPDATE_PKG_TRUST_S *pstTrust) const
{
    UPDATE_ClosePkgTrust(pstTrust);
    free(pstTrust);
}

UniqueBlock<PKG_STREAM_S> UPDATE_NewPkgStream()
{
    return UniqueBlock<PKG_STREAM_S>(
        static_cast<PKG_STREAM_S *>(aligned_alloc(alignof(PKG_STREAM_S), sizeof(PKG_STREAM_S))));
}

UniquePkgTrust UPDATE_NewPkgTrust()
{
    UniquePkgTrust trust(static_cast<UPDATE_PKG_TRUST_S *>(malloc(sizeof(UPDATE_PKG_TRUST_S))));
    if (trust) {
        UPDATE_InitPkgTrust(trust.get());
    }
    return trust;
}

int UPDATE_CheckTrustedCrc(UPDATE_PKG_TRUST_S *pstTrust)
{
    if (pstTrust->iScanned != 1 && UPDATE_ScanPackage(pstTrust, nullptr, nullptr) != 0) {
        return PKG_ERR_CRC;
    }
    PKG_HEAD_FIELDS_S stFields = {};
    UPDATE_ParseHeadText(reinterpret_cast<const char *>(pstTrust->Header), PKG_HEAD_TEXT_LEN,
                         &stFields);
    return pstTrust->iHasCrc == 1 && pstTrust->ulPayloadCrc == stFields.ulCrc ? 0 : PKG_ERR_CRC;
}

int UPDATE_ReadPkgTrustHeader(UPDATE_PKG_TRUST_S *pstTrust)
{
    if (pstTrust->iHasHeader == 1) {
        return 0;
    }
    ssize_t n = FUNC_ReadFullAt(pstTrust->iFd, pstTrust->Header, sizeof(pstTrust->Header), 0);
    if (n < 0) {
        return -1;
    }
    pstTrust->ulHeaderLen = static_cast<uint32_t>(n);
    pstTrust->iHasHeader = 1;
    return 0;
}

int UPDATE_StreamBegin(PKG_STREAM_S *pstStream, int iFileHash)
{
    memset(pstStream, 0, sizeof(*pstStream));
    pstStream->ulCrc = PKG_CRC_INIT;
    pstStream->iFileHash = iFileHash == 1 ? 1 : 0;
    if (pstStream->iFileHash == 1 &&
        (sodium_init() < 0 || crypto_generichash_init(StateOf(&pstStream->stFileHash), nullptr, 0,
                                                      PKG_FILE_HASH_LEN) != 0)) {
        return -1;
    }
    return 0;
}

void UPDATE_StreamFeed(PKG_STREAM_S *pstStream, const uint8_t *pucData, size_t ulLen)
{
    if (pstStream->iFileHash == 1) {
        UPDATE_DigestUpdate(&pstStream->stFileHash, pucData, ulLen);
    }
    size_t ulHead = 0;
    if (pstStream->ullPos < PKG_HEADER_SIZE) {
        ulHead = std::min<size_t>(ulLen, PKG_HEADER_SIZE - pstStream->ullPos);
        memcpy(pstStream->Header + pstStream->ullPos, pucData, ulHead);
        pstStream->ulHeaderLen += static_cast<uint32_t>(ulHead);
        if (pstStream->ulHeaderLen == PKG_HEADER_SIZE) {
            LearnRanges(pstStream);
        }
    }
    // Only the payload, from the end of the header on, is under the CRC.
    if (ulLen > ulHead) {
        pstStream->ulCrc = FUNC_PkgCrc32(pstStream->ulCrc, pucData + ulHead, ulLen - ulHead);
        FeedRanges(pstStream, pucData + ulHead, ulLen - ulHead, pstStream->ullPos + ulHead);
    }
    pstStream->ullPos += ulLen;
}

int UPDATE_StreamFinish(PKG_STREAM_S *pstStream, UPDATE_PKG_TRUST_S *pstTrust)
{
    struct stat st {};
    uint8_t aucHead[PKG_HEADER_SIZE];
    if (pstTrust->iFd < 0 || fstat(pstTrust->iFd, &st) != 0) {
        return -1;
    }
    const ssize_t lHead = FUNC_ReadFullAt(pstTrust->iFd, aucHead, sizeof(aucHead), 0);
    if (lHead < 0) {
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) != pstStream->ullPos ||
        pstTrust->ullSize != pstStream->ullPos ||
        static_cast<size_t>(lHead) != pstStream->ulHeaderLen ||
        memcmp(aucHead, pstStream->Header, pstStream->ulHeaderLen) != 0) {
        LOG_WRITE("package %s is not the file its bytes were taken from: %llu bytes and its "
                  "header %s, %llu bytes taken",
                  pstTrust->szPath, static_cast<unsigned long long>(st.st_size),
                  static_cast<size_t>(lHead) == pstStream->ulHeaderLen &&
                          memcmp(aucHead, pstStream->Header, pstStream->ulHeaderLen) == 0
                      ? "the same"
                      : "differs",
                  static_cast<unsigned long long>(pstStream->ullPos));
        return PKG_ERR_CHANGED;
    }
    if (!HeaderAsDecoded(pstTrust, pstStream)) {
        return PKG_ERR_CHANGED;
    }
    StoreStream(pstStream, pstTrust);
    return 0;
}

int UPDATE_ScanPackage(UPDATE_PKG_TRUST_S *pstTrust, PKG_SCAN_FN pfnObserve, void *pvContext)
{
    if (pstTrust->iFd < 0) {
        return -1;
    }
    UniqueBlock<uint8_t> buf(static_cast<uint8_t *>(FUNC_AllocIoBlock(kReadChunk)));
    UniqueBlock<PKG_STREAM_S> stream = UPDATE_NewPkgStream();
    if (!buf || !stream || UPDATE_StreamBegin(stream.get(), 0) != 0) {
        return -1;
    }
    stream->iNoRanges = pstTrust->iNoRangeDigests == 1 ? 1 : 0;
    (void)posix_fadvise(pstTrust->iFd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // The header first, on its own: a header decoded earlier in the run must be the one
    // these bytes carry, before anything else of them is used.
    ssize_t lHead = FUNC_ReadFullAt(pstTrust->iFd, buf.get(), PKG_HEADER_SIZE, 0);
    if (lHead < 0) {
        return -1;
    }
    const auto ulHead = static_cast<size_t>(lHead);
    UPDATE_StreamFeed(stream.get(), buf.get(), ulHead);
    if (!HeaderAsDecoded(pstTrust, stream.get())) {
        return PKG_ERR_CHANGED;
    }
    if (pfnObserve != nullptr) {
        pfnObserve(pvContext, buf.get(), ulHead);
    }

    uint64_t ullPos = ulHead;
    while (ulHead == PKG_HEADER_SIZE) {
        ssize_t n = FUNC_ReadFullAt(pstTrust->iFd, buf.get(), kReadChunk, ullPos);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        const auto ulGot = static_cast<size_t>(n);
        if (pfnObserve != nullptr) {
            pfnObserve(pvContext, buf.get(), ulGot);
        }
        UPDATE_StreamFeed(stream.get(), buf.get(), ulGot);
        ullPos += ulGot;
    }
    if (ullPos != pstTrust->ullSize) {
        // A file that grows or shrinks under the pass is not the one that was opened.
        LOG_WRITE("package %s changed while it was read: %llu bytes, %llu when opened",
                  pstTrust->szPath, static_cast<unsigned long long>(ullPos),
                  static_cast<unsigned long long>(pstTrust->ullSize));
        return PKG_ERR_CHANGED;
    }
    StoreStream(stream.get(), pstTrust);
    return 0;
}

const PKG_RANGE_DIGEST_S *UPDATE_FindRangeDigest(const UPDATE_PKG_TRUST_S *pstTrust,
                                                 uint32_t ulOffset, uint32_t ulLength)
{
    if (pstTrust == nullptr || pstTrust->iScanned != 1) {
        return nullptr;
    }
    for (uint32_t i = 0; i < pstTrust->ulRangeCount; ++i) {
        const PKG_RANGE_DIGEST_S &stRange = pstTrust->astRange[i];
        if (stRange.ulOffset == ulOffset && stRange.ulLength == ulLength) {
            return &stRange;
        }
    }
    return nullptr;
}

int UPDATE_CopyCheckedRange(const UPDATE_PKG_TRUST_S *pstTrust, uint32_t ulOffset,
                            uint32_t ulLength, int iOutFd, uint64_t ullOutOffset)
{
    const PKG_RANGE_DIGEST_S *pstRange = UPDATE_FindRangeDigest(pstTrust, ulOffset, ulLength);
    if (pstRange == nullptr) {
        LOG_WRITE("no digest of %s at %u length %u from its check, not used",
                  pstTrust != nullptr ? pstTrust->szPath : "the package",
                  static_cast<unsigned>(ulOffset), static_cast<unsigned>(ulLength));
        return PKG_ERR_CHANGED;
    }
    UniqueBlock<uint8_t> buf(static_cast<uint8_t *>(FUNC_AllocIoBlock(kReadChunk)));
    UniqueBlock<PKG_DIGEST_STATE_S> state(static_cast<PKG_DIGEST_STATE_S *>(
        aligned_alloc(alignof(PKG_DIGEST_STATE_S), sizeof(PKG_DIGEST_STATE_S))));
    if (!buf || !state || UPDATE_DigestInit(state.get()) != 0) {
        return -1;
    }
    for (uint64_t ullDone = 0; ullDone < ulLength;) {
        const auto ulPiece =
            static_cast<size_t>(std::min<uint64_t>(kReadChunk, ulLength - ullDone));
        ssize_t n = FUNC_ReadFullAt(pstTrust->iFd, buf.get(), ulPiece, ulOffset + ullDone);
        if (n < 0) {
            return FailKeepingErrno("read bin file fail");
        }
        if (static_cast<size_t>(n) != ulPiece) {
            break; // cut short: the digest tells
        }
        UPDATE_DigestUpdate(state.get(), buf.get(), ulPiece);
        if (FUNC_WriteFullAt(iOutFd, buf.get(), ulPiece, ullOutOffset + ullDone) != 0) {
            // a full scratch file system ends here, and the unpack's own record says so
            return FailKeepingErrno("write new file fail");
        }
        ullDone += ulPiece;
    }
    if (UPDATE_DigestCheck(state.get(), pstRange->Digest) != 0) {
        LOG_PRINT("package %s changed since its check: the image at %u length %u differs, not "
                  "used\n",
                  pstTrust->szPath, static_cast<unsigned>(ulOffset),
                  static_cast<unsigned>(ulLength));
        return PKG_ERR_CHANGED;
    }
    return 0;
}

int UPDATE_UnpackTrustedRange(const UPDATE_PKG_TRUST_S *pstTrust, uint32_t ulOffset,
                              uint32_t ulLength, const char *pszOut, mode_t mode)
{
    if (unlink(pszOut) != 0 && errno != ENOENT) {
        LOG_PRINT("open pszUnpackFileName file:%s. fail", pszOut);
        return -1;
    }
    UniqueFd out(open(pszOut, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) {
        LOG_PRINT("open pszUnpackFileName file:%s. fail", pszOut);
        return -1;
    }
    int iRet = UPDATE_CopyCheckedRange(pstTrust, ulOffset, ulLength, out.get(), 0);
    if (iRet != 0) {
        out.reset();
        (void)unlink(pszOut);
    }
    return iRet;
}

// The updater goes into the run's private directory, from the checked bytes of the open
// package, and "/tmp/busybox", the name the hand-over's command line runs, becomes a link of
// the run to it.
static int UnpackUpdaterPrivately(const UPDATE_PKG_TRUST_S *pstTrust, const FILE_STRUCT_S *pstEntry)
{
    char szHost[256];
    if (!UPDATE_ScratchReady() ||
        UPDATE_ScratchPath(UPDATE_APPLET_HOST_NAME, szHost, sizeof(szHost)) != 0) {
        LOG_PRINT("no private directory for the updater of %s", pstTrust->szPath);
        return -1;
    }
    UniqueFd out(UPDATE_ScratchCreate(UPDATE_APPLET_HOST_NAME, 0700));
    if (!out.valid()) {
        LOG_PRINT("open pszUnpackFileName file:%s. fail", szHost);
        return -1;
    }
    if (UPDATE_CopyCheckedRange(pstTrust, pstEntry->FileOffset, pstEntry->FileLength, out.get(),
                                0) != 0 ||
        !UPDATE_IsOwnFile(out.get(), szHost) || close(out.release()) != 0 ||
        UPDATE_ScratchLinkName(UPDATE_BUSYBOX_PATH, UPDATE_APPLET_HOST_NAME) != 0) {
        (void)unlink(szHost);
        return -1;
    }
    return 0;
}

int UPDATE_UnpackUpdater(const FILE_STRUCT_S *pstEntry, const UPDATE_PKG_TRUST_S *pstTrust)
{
    LOG_WRITE("replace update ......");
    LOG_WRITE("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s",
              static_cast<int>(strnlen(pstEntry->FileName, sizeof(pstEntry->FileName))),
              pstEntry->FileName, static_cast<int>(pstEntry->FileLength),
              static_cast<int>(pstEntry->FileOffset), pstTrust->szPath);
    // The updater is run as code: every byte of it must lie in the payload the CRC covers.
    int iRet = -1;
    if (pstEntry->FileOffset < PKG_HEADER_SIZE ||
        uint64_t{pstEntry->FileOffset} + pstEntry->FileLength > pstTrust->ullSize) {
        LOG_PRINT("update image at %u length %u lies outside the payload of %s, not unpacked.",
                  static_cast<unsigned>(pstEntry->FileOffset),
                  static_cast<unsigned>(pstEntry->FileLength), pstTrust->szPath);
    } else {
        iRet = UnpackUpdaterPrivately(pstTrust, pstEntry);
    }
    if (iRet != 0) {
        LOG_WRITE("unpack update to %s failed.", UPDATE_BUSYBOX_PATH);
    }
    return iRet;
}
