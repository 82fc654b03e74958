// fwpack's signature verbs and hooks (minisign signatures beside a package).
#pragma once

#include <string>
#include <vector>

// "fwpack sign ...": the exit status.
int FwpackSign(int argc, char **argv);

// The signature file lying beside a package, as it reads.
struct SignatureFile {
    bool present = false;
    bool malformed = false;
    bool prehashed = false;
    std::string path;
    std::string keyId; // as minisign shows it
    std::string trusted;
};
SignatureFile FwpackReadSignature(const std::string &package);

// The check of PACKAGE.minisig against public key files.
struct SignatureVerdict {
    int status = 0;      // 0 good, 1 bad or missing signature, 3 an unreadable key
    std::string reason;  // in words: "good signature", "unknown key id", ...
    std::string message; // one line for people
    std::string keyId;   // the key id the signature carries, empty when none can be read
    std::string trusted; // the trusted comment of a good signature
    std::vector<std::string> trustedIds; // the ids of the keys given
};
SignatureVerdict FwpackCheckSignature(const std::string &package,
                                      const std::vector<std::string> &pubkeyPaths);

// The signature lying beside a package, for "info": nothing when there is none.
void FwpackPrintSignature(const std::string &package);
