// The command-line reader of the verbs (getopt_long in the order the words stand) and the
// number parsers behind their values.
#include "args.h"

#include "fwpack.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fwpack {

namespace {

// getopt_long hands long options back as this plus their index, above every short letter.
constexpr int kLongBase = 256;

// The long name a word spells, without the dashes and any "=VALUE"; empty for other words.
std::string_view LongName(std::string_view word)
{
    if (word.size() < 3 || word.substr(0, 2) != "--") {
        return {};
    }
    return word.substr(2, word.find('=') - 2);
}

} // namespace

int Usage(const char *fmt, const std::string &arg)
{
    (void)fprintf(stderr, "fwpack: ");
    (void)fprintf(stderr, fmt, arg.c_str());
    (void)fprintf(stderr, "\nTry 'fwpack --help'.\n");
    return kExitUsage;
}

int TakePackage(const std::string &value, std::string *path)
{
    if (!path->empty()) {
        return Usage("more than one package given ('%s')", value);
    }
    *path = value;
    return kExitOk;
}

ArgReader::ArgReader(int argc, char **argv, std::span<const OptionDef> defs) : m_defs(defs)
{
    // getopt_long skips the first word as the program name and may reorder the rest: it works
    // on a copy that starts with a name of its own.
    static char name[] = "fwpack";
    m_argv.push_back(name);
    m_argv.insert(m_argv.end(), argv, argv + argc);
    m_argv.push_back(nullptr);
    // '-': operands come back in place (no reordering, whatever POSIXLY_CORRECT says);
    // ':': a missing value is told apart from an unknown option, and getopt prints nothing.
    m_short = "-:";
    for (size_t i = 0; i < defs.size(); ++i) {
        const OptionDef &d = defs[i];
        if (d.letter != 0) {
            m_short += d.letter;
            if (d.takesValue) {
                m_short += ':';
            }
        }
        m_long.push_back(option{d.name, d.takesValue ? required_argument : no_argument, nullptr,
                                kLongBase + static_cast<int>(i)});
    }
    m_long.push_back(option{nullptr, 0, nullptr, 0});
    optind = 0; // a fresh scan, whatever an earlier reader left behind
    opterr = 0;
}

int ArgReader::Fault(int code, std::string_view word) const
{
    std::string_view name = LongName(word);
    for (const OptionDef &d : m_defs) {
        bool same = word.find('=') == std::string_view::npos &&
                    (name == d.name || (word.size() == 2 && word[0] == '-' && word[1] == d.letter));
        if (code == ':' && d.takesValue && same) {
            return Usage("option %s needs a value", std::string(word));
        }
    }
    return Usage("unknown option '%s'", std::string(word));
}

bool ArgReader::Next(ArgItem *item, int *status)
{
    *status = kExitOk;
    const int argc = static_cast<int>(m_argv.size()) - 1;
    if (m_afterDashes) {
        if (m_rest >= argc) {
            return false;
        }
        *item = ArgItem{kOperand, m_argv[m_rest++]};
        return true;
    }
    // The word getopt_long works on next: grouped short flags keep optind on their word.
    const int at = optind == 0 ? 1 : optind;
    int c = getopt_long(argc, m_argv.data(), m_short.c_str(), m_long.data(), nullptr);
    if (c == -1) {
        // the end, or "--": every word after it is an operand
        m_afterDashes = true;
        m_rest = optind;
        return Next(item, status);
    }
    std::string_view word = at < argc ? m_argv[at] : "";
    if (c == 1) {
        *item = ArgItem{kOperand, optarg};
        return true;
    }
    if (c == '?' || c == ':') {
        *status = Fault(c, word);
        return false;
    }
    const OptionDef *def = nullptr;
    if (c >= kLongBase) {
        def = &m_defs[static_cast<size_t>(c - kLongBase)];
        if (LongName(word) != def->name) {
            *status = Usage("unknown option '%s'", std::string(word));
            return false;
        }
    } else {
        for (const OptionDef &d : m_defs) {
            def = d.letter == c ? &d : def;
        }
    }
    if (def == nullptr) { // getopt_long returns only the letters it was given
        *status = Usage("unknown option '%s'", std::string(word));
        return false;
    }
    std::string_view value = optarg != nullptr ? optarg : "";
    if (c < kLongBase && def->takesValue && value.data() == word.data() + 2 &&
        value.starts_with('=')) {
        value.remove_prefix(1); // "-o=FILE" has always meant FILE here, as "--output=FILE" does
    }
    *item = ArgItem{def->id, std::string(value)};
    return true;
}

bool WantsHelp(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

bool ParseU64(std::string_view text, uint64_t max, uint64_t *out)
{
    std::string s(text);
    if (s.empty() || s[0] == '-' || s[0] == '+' || isspace(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseU32(std::string_view text, uint32_t *out)
{
    uint64_t v = 0;
    if (!ParseU64(text, UINT32_MAX, &v)) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

} // namespace fwpack
