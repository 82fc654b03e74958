// Test helper: the run record of a package as the worker's read pass leaves it (open, with a
// digest of every table range inside the file), for tests that drive the install steps
// without the worker. The install copies each range it uses out of this record.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "package/package.h"
#include "package/trust.h"

inline UniquePkgTrust TrustOf(const char *path, const FILE_STRUCT_S *entries, uint32_t count)
{
    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    if (!trust || UPDATE_OpenPkgTrust(trust.get(), path) != 0) {
        return nullptr;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    for (uint32_t i = 0; i < count; ++i) {
        const FILE_STRUCT_S &e = entries[i];
        if (e.FileLength == 0 || uint64_t{e.FileOffset} + e.FileLength > bytes.size()) {
            continue;
        }
        PKG_RANGE_DIGEST_S &range = trust->astRange[trust->ulRangeCount++];
        range.ulOffset = e.FileOffset;
        range.ulLength = e.FileLength;
        crypto_generichash(range.Digest, sizeof(range.Digest),
                           reinterpret_cast<const uint8_t *>(bytes.data()) + e.FileOffset,
                           e.FileLength, nullptr, 0);
    }
    trust->iScanned = 1;
    return trust;
}
