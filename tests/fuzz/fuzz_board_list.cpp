// Fuzz target: the compatible-board check and the upgrade decision on a full 1792-byte list
// and 256-byte head text that may lack terminators.
#include "fuzz_common.h"
#include "package/package.h"
#include "version/compat.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzQuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Byte 0: board-type length; byte 1: fill byte of the list's unused tail (0 pads it,
    // anything else leaves no terminator).
    size_t boardLen = data[0] % 40;
    uint8_t fill = data[1];
    data += 2;
    size -= 2;
    if (boardLen > size) {
        boardLen = size;
    }
    std::string board(reinterpret_cast<const char *>(data), boardLen);
    board = board.c_str(); // up to an embedded NUL
    data += boardLen;
    size -= boardLen;

    std::unique_ptr<char[]> list(new char[PKG_COMPAT_LIST_LEN]);
    memset(list.get(), fill, PKG_COMPAT_LIST_LEN);
    memcpy(list.get(), data, size < PKG_COMPAT_LIST_LEN ? size : PKG_COMPAT_LIST_LEN);
    std::unique_ptr<char[]> list2(new char[PKG_COMPAT_LIST_LEN]);
    memcpy(list2.get(), list.get(), PKG_COMPAT_LIST_LEN);
    (void)UPDATE_CheckBoardType(list.get(), board.c_str());

    std::unique_ptr<char[]> head(new char[PKG_HEAD_TEXT_LEN]);
    memset(head.get(), fill, PKG_HEAD_TEXT_LEN);
    if (size > PKG_COMPAT_LIST_LEN) {
        size_t rest = size - PKG_COMPAT_LIST_LEN;
        memcpy(head.get(), data + PKG_COMPAT_LIST_LEN,
               rest < PKG_HEAD_TEXT_LEN ? rest : PKG_HEAD_TEXT_LEN);
    }
    uint32_t crc = 0;
    (void)UPDATE_DecideUpdate(fill & 1, head.get(), list2.get(), &crc, "B3122P15", "inner",
                              board.c_str());
    return 0;
}
