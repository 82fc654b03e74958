// SHA-256 of an image inside a package, from the TLS library the build already links for
// libcurl (OpenSSL's libcrypto on the host, mbed TLS in cross builds).
#include "fwpack.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

#if defined(FWPACK_MBEDTLS)
#include <mbedtls/sha256.h>
#else
#include <openssl/evp.h>
#endif

namespace fwpack {

namespace {

#if defined(FWPACK_MBEDTLS)
// Hashes a byte range of an open file and returns the digest as lowercase hex. One of two Sha256
// classes with the same interface is compiled in, chosen by FWPACK_MBEDTLS, so FileSha256 needs no
// library-specific code. It feeds the range through Update block by block and calls Final once; a
// read or hash failure yields an empty string.
class Sha256 {
  public:
    Sha256()
    {
        mbedtls_sha256_init(&m_ctx);
        // The 0 selects SHA-256; a 1 would select SHA-224.
        m_ok = mbedtls_sha256_starts_ret(&m_ctx, 0) == 0;
    }
    ~Sha256() { mbedtls_sha256_free(&m_ctx); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    bool Update(const unsigned char *p, size_t n)
    {
        return m_ok && mbedtls_sha256_update_ret(&m_ctx, p, n) == 0;
    }
    bool Final(unsigned char out[32])
    {
        return m_ok && mbedtls_sha256_finish_ret(&m_ctx, out) == 0;
    }

  private:
    mbedtls_sha256_context m_ctx{};
    bool m_ok = false;
};
#else
class Sha256 {
  public:
    Sha256() : m_ctx(EVP_MD_CTX_new())
    {
        // A failed allocation leaves m_ok false, so Update and Final return false without using
        // the null context. EVP_MD_CTX_free accepts null.
        m_ok = m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1;
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    bool Update(const unsigned char *p, size_t n)
    {
        return m_ok && EVP_DigestUpdate(m_ctx, p, n) == 1;
    }
    bool Final(unsigned char out[32])
    {
        unsigned int len = 0;
        return m_ok && EVP_DigestFinal_ex(m_ctx, out, &len) == 1 && len == 32;
    }

  private:
    EVP_MD_CTX *m_ctx;
    bool m_ok = false;
};
#endif

} // namespace

std::string FileSha256(int fd, uint64_t ulOffset, uint64_t ulLen)
{
    Sha256 sha;
    std::vector<unsigned char> buf(1 << 20);
    uint64_t done = 0;
    while (done < ulLen) {
        // A range of 2500000 bytes is read as 1048576, 1048576 and 402848.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), ulLen - done));
        ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(ulOffset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Reaching the end of the file before ulLen bytes counts as failure, so a cut-off image
        // gets no digest of its partial data.
        if (n <= 0 || !sha.Update(buf.data(), static_cast<size_t>(n))) {
            return "";
        }
        done += static_cast<uint64_t>(n);
    }
    unsigned char digest[32];
    if (!sha.Final(digest)) {
        return "";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        // High half first: 0xa7 gives 'a', then '7'.
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

} // namespace fwpack
