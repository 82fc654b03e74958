// Fuzz target: the head-text splitter and the crcSum decoder on a field of at most 256 bytes
// that may lack a terminator.
#include "fuzz_common.h"
#include "package/package.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzQuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t n = size < PKG_HEAD_TEXT_LEN ? size : PKG_HEAD_TEXT_LEN;
    // Exactly n bytes on the heap: any read past them is an ASan report.
    std::unique_ptr<char[]> text(new char[n ? n : 1]);
    memcpy(text.get(), data, n);
    PKG_HEAD_FIELDS_S f;
    UPDATE_ParseHeadText(text.get(), n, &f);
    if (strlen(f.szInnerVersion) > PKG_INNER_VERSION_LEN ||
        strlen(f.szPubVersion) > PKG_PUB_VERSION_LEN || strlen(f.szCrcSum) > PKG_CRC_TEXT_LEN ||
        (f.iHasCrc && f.ulCrc != UPDATE_DecodeCrcSum(f.szCrcSum))) {
        __builtin_trap();
    }
    // What the writer accepts, the reader gives back.
    char head[PKG_HEAD_TEXT_LEN];
    if (UPDATE_FormatHeadText(head, f.szInnerVersion, f.szField1, f.szPubVersion, f.ulCrc, 1) ==
        0) {
        PKG_HEAD_FIELDS_S g;
        UPDATE_ParseHeadText(head, sizeof(head), &g);
        if (strcmp(g.szInnerVersion, f.szInnerVersion) != 0 ||
            strcmp(g.szPubVersion, f.szPubVersion) != 0 || g.ulCrc != f.ulCrc || !g.iHasCrc) {
            __builtin_trap();
        }
    }
    return 0;
}
