// The command-line words of a verb, read with getopt_long, and the number parsers the verbs
// share.
#pragma once

#include <cstdint>
#include <getopt.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fwpack {

// ArgItem::option of an operand.
inline constexpr int kOperand = -1;

// One option of a verb.
struct OptionDef {
    const char *name; // long name without the leading dashes
    char letter;      // short form, or 0 for none
    bool takesValue;
    int id; // what ArgItem::option reports for it (0 or above)
};

// One word (or word pair) of the command line.
struct ArgItem {
    int option = kOperand; // the OptionDef's id, or kOperand
    std::string value;     // the option's value (empty for a flag), or the operand
};

// Reads the words after a verb in the order they stand, so the first fault on the line is the
// one reported. Accepted: "--name VALUE", "--name=VALUE", "-x VALUE", "-xVALUE", "-x=VALUE"
// (VALUE, as before getopt), grouped short flags, and "--" after which every word is an
// operand. Long options are taken only under
// their full names: an abbreviation is an unknown option, as a guess would be a risk in a
// tool that writes flash images. getopt_long keeps its state in globals: one reader at a time.
class ArgReader {
  public:
    ArgReader(int argc, char **argv, std::span<const OptionDef> defs);
    // true with *item filled; false at the end (*status kExitOk) or after the usage message of
    // an unknown option or a missing value (*status kExitUsage).
    bool Next(ArgItem *item, int *status);

  private:
    int Fault(int code, std::string_view word) const;

    std::span<const OptionDef> m_defs;
    std::vector<char *> m_argv;
    std::vector<option> m_long;
    std::string m_short;
    bool m_afterDashes = false;
    int m_rest = 0;
};

// "--help" or "-h" anywhere among the words.
bool WantsHelp(int argc, char **argv);

// A decimal, 0x hexadecimal or 0 octal number no larger than max, with nothing around it.
bool ParseU64(std::string_view text, uint64_t max, uint64_t *out);
bool ParseU32(std::string_view text, uint32_t *out);

} // namespace fwpack
