// SHA-256 of an image inside a package, from libsodium, which every build links for package
// signatures: the host tool needs no TLS library of its own.
#include "fwpack.h"

#include "runtime/fs.h"

#include <algorithm>
#include <cerrno>
#include <sodium.h>
#include <unistd.h>
#include <vector>

namespace fwpack {

std::string FileSha256(int fd, uint64_t ulOffset, uint64_t ulLen)
{
    crypto_hash_sha256_state state;
    if (crypto_hash_sha256_init(&state) != 0) {
        return "";
    }
    std::vector<unsigned char> buf(1 << 20);
    uint64_t done = 0;
    while (done < ulLen) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), ulLen - done));
        ssize_t n = FUNC_ReadFullAt(fd, buf.data(), want, ulOffset + done);
        if (n <= 0 || crypto_hash_sha256_update(&state, buf.data(), static_cast<size_t>(n)) != 0) {
            return "";
        }
        done += static_cast<uint64_t>(n);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    if (crypto_hash_sha256_final(&state, digest) != 0) {
        return "";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

} // namespace fwpack
