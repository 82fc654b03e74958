// fwpack: the release engineer's package tool. Builds "Program.bin" packages for a board
// layout, shows and verifies them, and copies sub-images out, with the same format code the
// device's update tool uses. This file picks the verb; each verb lives in a file of its own.
#include "fwpack.h"
#include "sign.h"
#include "update_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const char kMainHelp[] =
    "Usage: fwpack VERB [OPTIONS]\n"
    "Builds, shows, verifies and unpacks firmware packages (\"Program.bin\").\n"
    "\n"
    "Verbs:\n"
    "  create   build a package from image files for a board layout, or from a manifest\n"
    "  manifest write a package's manifest and images, from which create makes it again\n"
    "  info     show the header, the sub-image table and the CRC status (text or --json)\n"
    "  verify   check the payload CRC, the table and what every device refuses; exit 1 when\n"
    "           the package is bad\n"
    "  check    the verdict a device of a given identity reaches on the package (also\n"
    "           'verify --device')\n"
    "  extract  copy one sub-image out of a package\n"
    "  sign     write a minisign signature beside a package (PACKAGE.minisig)\n"
    "\n"
    "'fwpack VERB --help' describes each verb; 'fwpack --version' names the release.\n"
    "Exit status: 0 success, 1 package bad or image absent, 2 bad command line,\n"
    "3 a file could not be read or written.\n";

} // namespace

int main(int argc, char **argv)
{
    using namespace fwpack;
    if (argc < 2) {
        (void)fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    std::string_view verb = argv[1];
    if (verb == "--help" || verb == "-h" || verb == "help") {
        (void)fputs(kMainHelp, stdout);
        return kExitOk;
    }
    if (verb == "--version") {
        printf("fwpack %s\n", UPDATE_PROGRAM_VERSION);
        return kExitOk;
    }
    if (verb == "check" ||
        (verb == "verify" && std::find_if(argv + 2, argv + argc, [](const char *a) {
                                 return strcmp(a, "--device") == 0;
                             }) != argv + argc)) {
        return CmdCheck(argc - 2, argv + 2);
    }
    if (verb == "create") {
        return CmdCreate(argc - 2, argv + 2);
    }
    if (verb == "info") {
        return CmdInfo(argc - 2, argv + 2, false);
    }
    if (verb == "verify") {
        return CmdInfo(argc - 2, argv + 2, true);
    }
    if (verb == "extract") {
        return CmdExtract(argc - 2, argv + 2);
    }
    if (verb == "manifest") {
        return CmdManifest(argc - 2, argv + 2);
    }
    if (verb == "sign") {
        return FwpackSign(argc - 2, argv + 2);
    }
    return Usage("unknown verb '%s'", std::string(verb));
}
