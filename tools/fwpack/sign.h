// fwpack's signature verbs and hooks (minisign signatures beside a package).
#pragma once

#include <string>

// "fwpack sign ...": the exit status.
int FwpackSign(int argc, char **argv);

// Checks PACKAGE.minisig against the public key file: 0 (with a line naming the key and the
// trusted comment in *message), 1 for a bad or missing signature, 3 for an unreadable key.
int FwpackCheckSignature(const std::string &package, const std::string &pubkeyPath,
                         std::string *message);

// The signature lying beside a package, for "info": nothing when there is none.
void FwpackPrintSignature(const std::string &package);
