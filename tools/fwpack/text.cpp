// Text out of a package for JSON and the terminal: package fields are bytes, not text, so
// only valid UTF-8 passes as it is and nothing can reach a terminal as a control sequence.
#include "fwpack.h"

#include <cstdio>

namespace fwpack {

namespace {

// Length of the valid UTF-8 sequence of two or more bytes at s[i], or 0.
size_t Utf8Sequence(std::string_view s, size_t i)
{
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        hi = c == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) {
        return 0;
    }
    for (size_t k = 2; k < n; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) {
            return 0;
        }
    }
    return n;
}

// Walks s: printable ASCII and valid multi-byte sequences are copied, every other byte is
// handed to escape.
template <typename Escape> std::string Filter(std::string_view s, Escape escape)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            escape(c, &out, true);
            ++i;
            continue;
        }
        size_t n = c >= 0x80 ? Utf8Sequence(s, i) : 0;
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        escape(c, &out, false);
        ++i;
    }
    return out;
}

} // namespace

std::string JsonText(std::string_view s)
{
    return Filter(s, [](unsigned char c, std::string *out, bool printable) {
        if (printable || c < 0x80) {
            *out += static_cast<char>(c); // the JSON writer escapes control characters
            return;
        }
        // A byte that is not text: the Latin-1 character of its value, in UTF-8.
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    });
}

std::string Printable(std::string_view s)
{
    return Filter(s, [](unsigned char c, std::string *out, bool printable) {
        if (printable && c != '\\') {
            *out += static_cast<char>(c);
            return;
        }
        char buf[8];
        (void)snprintf(buf, sizeof(buf), "\\x%02x", c);
        *out += buf;
    });
}

} // namespace fwpack
