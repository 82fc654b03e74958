// Fuzz target: the version grammar and comparison on two arbitrary strings.
#include "fuzz_common.h"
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

// An exactly sized, terminated copy, so reads past the terminator are caught.
static std::unique_ptr<char[]> Exact(const std::string &s)
{
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t cut = all.find('\0');
    std::string a = all.substr(0, cut);
    std::string b = cut == std::string::npos ? std::string() : all.substr(cut + 1);
    b = b.c_str();
    auto pa = Exact(a);
    auto pb = Exact(b);
    char value[VER_VALUE_SIZE];
    char type[VER_TYPE_SIZE];
    int c = 0;
    int fits = VER_Parse(pa.get(), value, type, &c);
    if ((fits != 0 && fits != 1) || value[VER_VALUE_SIZE - 1] != '\0' ||
        type[VER_TYPE_SIZE - 1] != '\0' || (c != 0 && c != 1)) {
        __builtin_trap();
    }
    int r = VER_Compare(pa.get(), pb.get());
    if (r < -1 || r > 1) {
        __builtin_trap();
    }
    // Equal strings are never newer or older, unless a trailing T bypasses the comparison.
    if (VER_Compare(pa.get(), pa.get()) != 0 && !(a.size() > 0 && a.back() == 'T')) {
        __builtin_trap();
    }
    return 0;
}
