// fwpack's signature verbs: "sign" writes a minisign signature beside a package with a
// minisign secret key (password-protected or not), "verify --pubkey" checks one, and "info"
// shows the one that lies beside a package. Signatures read and written here are minisign's
// own format, so the minisign tool verifies what fwpack signs and the other way round.
#include "sign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sodium.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "signature/signature.h"

namespace {

// SignatureVerdict.status carries these same numbers, so its comment in the header must stay in
// step with them.
constexpr int kExitOk = 0;
constexpr int kExitBad = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIo = 3;

// The 64 bytes are libsodium's Ed25519 secret key form, the 32-byte seed followed by the 32-byte
// public key, which crypto_sign_detached takes as it is.
constexpr size_t kSaltLen = 32;
constexpr size_t kSecretLen = 64;
constexpr size_t kChecksumLen = 32;
// "Ed" kdf "Sc"|0 chk "B2", salt, opslimit, memlimit, then key id, secret key, checksum.
constexpr size_t kKdfAt = 2;
// Each offset builds on the one before: salt at 6, opslimit at 38, memlimit at 46 and the key
// block at 54. Changing one length moves everything behind it.
constexpr size_t kSaltAt = 6;
constexpr size_t kOpsAt = kSaltAt + kSaltLen;
constexpr size_t kMemAt = kOpsAt + 8;
constexpr size_t kKeyNumAt = kMemAt + 8;
// Key id, secret key and checksum lie together and are encrypted as one block, so this is also the
// length of the key stream. With minisign's 8-byte key id it is 104, which makes the decoded file
// 158 bytes.
constexpr size_t kKeyNumLen = SIGN_KEY_ID_LEN + kSecretLen + kChecksumLen;
constexpr size_t kSecretFileLen = kKeyNumAt + kKeyNumLen;

const char kSignHelp[] =
    "Usage: fwpack sign -s SECRET_KEY [OPTIONS] PACKAGE\n"
    "Writes PACKAGE.minisig, a minisign signature (Ed25519 over the BLAKE2b-512 hash of the\n"
    "whole file, header included), with a secret key made by 'minisign -G'. A device built\n"
    "with the matching public key in UPDATE_TRUSTED_KEYS installs only packages it verifies.\n"
    "\n"
    "  -s, --secret-key FILE  minisign secret key file\n"
    "  -t, --trusted TEXT     trusted comment (default: timestamp:N<TAB>file:NAME<TAB>hashed)\n"
    "  -c, --comment TEXT     untrusted comment\n"
    "  -x, --output FILE      signature file (default PACKAGE.minisig)\n"
    "  --password-file FILE   the key's password, first line of FILE (default: asked on the\n"
    "                         terminal, or the first line of standard input)\n"
    "  --legacy               sign the file itself (minisign -l) instead of its hash\n"
    "A password-protected key needs its password; a key made with 'minisign -G -W' none.\n";

// fmt must hold exactly one %s. Callers without an argument start the text with %s and pass an
// empty string. The code comes back unchanged so that a caller can report and return in one
// statement.
int Fail(int code, const char *fmt, const std::string &arg)
{
    (void)fputs("fwpack: ", stderr);
    (void)fprintf(stderr, fmt, arg.c_str());
    (void)fputc('\n', stderr);
    return code;
}

// Binary mode matters because packages are read through here too, for legacy signing. The whole
// file is held in memory, and an empty file succeeds with an empty string.
bool ReadText(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::string Base64(const uint8_t *data, size_t len)
{
    // The length macro counts the terminating NUL that sodium_bin2base64 writes; the resize below
    // drops it so that it does not end up in the signature file.
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(strlen(out.c_str()));
    return out;
}

uint64_t Le64(const uint8_t *p)
{
    uint64_t v = 0;
    // Runs from the most significant byte down, so the result does not depend on the host's byte
    // order: bytes 0, 1, 0, ... become 1 at p[1] and then 256 at p[0].
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// A password line without its line end; echo is off while a terminal types it.
bool ReadPassword(const std::optional<std::string> &file, std::string &line)
{
    // A password file wins over the terminal, and a terminal over piped input. The three paths
    // leave the line end in place for the shared trimming below.
    if (file) {
        std::string text;
        if (!ReadText(*file, &text)) {
            return false;
        }
        line = text;
    } else if (isatty(STDIN_FILENO) != 0) {
        termios old{};
        (void)tcgetattr(STDIN_FILENO, &old);
        // Works on a copy, so the saved settings can be put back exactly. Only ECHO is cleared;
        // line editing stays as it was.
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)fputs("Password: ", stderr);
        (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        char buf[1024] = {};
        // The result is kept instead of returning at once, because echo has to be restored even
        // when the input ends without a line.
        bool got = fgets(buf, sizeof(buf), stdin) != nullptr;
        (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        (void)fputc('\n', stderr);
        if (!got) {
            return false;
        }
        line = buf;
    } else {
        char buf[1024] = {};
        if (fgets(buf, sizeof(buf), stdin) == nullptr) {
            return false;
        }
        line = buf;
    }
    // A password file may have more lines; everything from the first line end on is dropped. The
    // carriage return is removed afterwards, since it sits before the newline in a CRLF file.
    if (size_t n = line.find('\n'); n != std::string::npos) {
        line.resize(n);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

// Holds the key in the clear once LoadSecretKey succeeds. Whoever owns it has to wipe it on every
// way out, as FwpackSign does.
struct SecretKey {
    uint8_t keyId[SIGN_KEY_ID_LEN];
    uint8_t sk[kSecretLen];
};

// Decodes (and, with a password, decrypts) a minisign secret key file. 0 or an exit code.
int LoadSecretKey(const std::string &path, const std::optional<std::string> &passwordFile,
                  SecretKey *key)
{
    std::string text;
    if (!ReadText(path, &text)) {
        return Fail(kExitIo, "cannot read %s", path);
    }
    std::istringstream lines(text);
    std::string line;
    std::string b64;
    // The first line that is neither empty nor an untrusted comment is taken as the key. If there
    // is none, b64 stays empty and the length check below refuses the file.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.rfind("untrusted comment:", 0) != 0) {
            b64 = line;
            break;
        }
    }
    // Sized to the exact format: longer data makes the decoder fail, and shorter data is caught by
    // comparing len. The null end pointer makes trailing characters that are not base64 an error
    // as well.
    std::vector<uint8_t> blob(kSecretFileLen);
    size_t len = 0;
    if (sodium_base642bin(blob.data(), blob.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != kSecretFileLen || memcmp(blob.data(), "Ed", 2) != 0 ||
        memcmp(blob.data() + 4, "B2", 2) != 0) {
        return Fail(kExitBad, "%s is not a minisign secret key", path);
    }
    // Points into blob, so the decryption below happens in place and wiping blob also wipes the
    // decrypted key.
    uint8_t *keynum = blob.data() + kKeyNumAt;
    const bool encrypted = memcmp(blob.data() + kKdfAt, "Sc", 2) == 0;
    if (encrypted) {
        std::string password;
        if (!ReadPassword(passwordFile, password)) {
            return Fail(kExitIo, "no password for %s", path);
        }
        std::vector<uint8_t> stream(kKeyNumLen);
        // Salt and both cost limits come from the key file, so the time and memory needed here
        // depend on how the key was made. The output is a stream as long as the whole key block.
        if (crypto_pwhash_scryptsalsa208sha256(
                stream.data(), stream.size(), password.data(), password.size(),
                blob.data() + kSaltAt, Le64(blob.data() + kOpsAt),
                static_cast<size_t>(Le64(blob.data() + kMemAt))) != 0) {
            sodium_memzero(password.data(), password.size());
            return Fail(kExitIo, "cannot derive the key of %s (out of memory?)", path);
        }
        sodium_memzero(password.data(), password.size());
        // XOR with the derived stream undoes the encryption. A wrong password fails nothing at
        // this point; it just yields different bytes, which the checksum then exposes.
        for (size_t i = 0; i < kKeyNumLen; ++i) {
            keynum[i] ^= stream[i];
        }
        sodium_memzero(stream.data(), stream.size());
        // The checksum tells a wrong password from a right one.
        uint8_t chk[kChecksumLen];
        // The hash runs over the algorithm bytes at the start of blob, the key id and the secret
        // key, in that order. It must come after the XOR, because the stored checksum is itself
        // encrypted.
        crypto_generichash_state st;
        (void)crypto_generichash_init(&st, nullptr, 0, sizeof(chk));
        (void)crypto_generichash_update(&st, blob.data(), 2);
        (void)crypto_generichash_update(&st, keynum, SIGN_KEY_ID_LEN + kSecretLen);
        (void)crypto_generichash_final(&st, chk, sizeof(chk));
        if (sodium_memcmp(chk, keynum + SIGN_KEY_ID_LEN + kSecretLen, sizeof(chk)) != 0) {
            sodium_memzero(blob.data(), blob.size());
            // A key problem, like a missing password, not a package problem.
            return Fail(kExitIo, "wrong password for %s", path);
        }
    } else if (memcmp(blob.data() + kKdfAt, "\0\0", 2) != 0) {
        return Fail(kExitBad, "%s: unknown key derivation", path);
    }
    // The copies have to be made before blob is wiped, since keynum points into it.
    memcpy(key->keyId, keynum, SIGN_KEY_ID_LEN);
    memcpy(key->sk, keynum + SIGN_KEY_ID_LEN, kSecretLen);
    sodium_memzero(blob.data(), blob.size());
    return kExitOk;
}

std::string BaseName(const std::string &path)
{
    // "out/fw.bin" gives "fw.bin", a path without a slash comes back whole, and one ending in a
    // slash gives an empty string.
    size_t n = path.find_last_of('/');
    return n == std::string::npos ? path : path.substr(n + 1);
}

} // namespace

// Signs in a fixed order: arguments and comments are checked before the key is loaded, so a usage
// error never asks for a password, and the output is touched only once both signatures exist.
// Parsing starts at argv[0], so the caller passes the arguments without the verb.
int FwpackSign(int argc, char **argv)
{
    if (sodium_init() < 0) {
        return Fail(kExitIo, "%slibsodium cannot start", "");
    }
    std::optional<std::string> secretKey, trusted, comment, output, passwordFile, path;
    bool legacy = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view w = argv[i];
        // Captures i by reference and moves it onto the value, so the loop does not take that word
        // for an option or the package. The next word is accepted even if it starts with a dash.
        auto value = [&](std::optional<std::string> *slot) {
            if (i + 1 >= argc) {
                return false;
            }
            *slot = argv[++i];
            return true;
        };
        bool ok = true;
        if (w == "--help" || w == "-h") {
            (void)fputs(kSignHelp, stdout);
            return kExitOk;
        }
        if (w == "-s" || w == "--secret-key") {
            ok = value(&secretKey);
        } else if (w == "-t" || w == "--trusted") {
            ok = value(&trusted);
        } else if (w == "-c" || w == "--comment") {
            ok = value(&comment);
        } else if (w == "-x" || w == "--output") {
            ok = value(&output);
        } else if (w == "--password-file") {
            ok = value(&passwordFile);
        } else if (w == "--legacy") {
            // A lone "-" fails the length test that follows and is therefore taken as the package
            // path, not as an option.
            legacy = true;
        } else if (w.size() > 1 && w[0] == '-') {
            return Fail(kExitUsage, "unknown option '%s'", std::string(w));
        } else if (!path) {
            path = std::string(w);
        } else {
            return Fail(kExitUsage, "more than one package given ('%s')", std::string(w));
        }
        if (!ok) {
            return Fail(kExitUsage, "option %s needs a value", std::string(w));
        }
    }
    if (!secretKey || !path) {
        return Fail(kExitUsage, "%ssign needs -s SECRET_KEY and a package", "");
    }
    // For "out/fw.bin" the default reads timestamp:N, file:fw.bin and hashed, separated by tabs; a
    // legacy signature leaves out the last field.
    const std::string trustedText =
        trusted.value_or("timestamp:" + std::to_string(time(nullptr)) +
                         "\tfile:" + BaseName(*path) + (legacy ? "" : "\thashed"));
    // The signature file is read line by line, so a line break inside the comment would shift the
    // global signature out of its place.
    if (trustedText.find('\n') != std::string::npos ||
        trustedText.size() > SIGN_TRUSTED_COMMENT_MAX) {
        return Fail(kExitUsage, "%sthe trusted comment must be one line", "");
    }
    const std::string untrusted = comment.value_or("signature from fwpack secret key");
    if (untrusted.find('\n') != std::string::npos) {
        return Fail(kExitUsage, "%sthe comment must be one line", "");
    }

    SecretKey key{};
    int rc = LoadSecretKey(*secretKey, passwordFile, &key);
    if (rc != kExitOk) {
        return rc;
    }
    // Algorithm, key id and signature form one block that is encoded as a single base64 line. sig
    // points into it, so the signing calls below fill it directly.
    uint8_t blob[2 + SIGN_KEY_ID_LEN + SIGN_SIGNATURE_LEN];
    blob[0] = 'E';
    // "ED" marks a signature over the file's hash and "Ed" one over the file itself. The mark must
    // match the branch taken below, or the verifier checks the signature against the wrong data.
    blob[1] = legacy ? 'd' : 'D';
    memcpy(blob + 2, key.keyId, SIGN_KEY_ID_LEN);
    uint8_t *sig = blob + 2 + SIGN_KEY_ID_LEN;
    // The legacy form signs the raw bytes, so the whole package has to be in memory; the other
    // branch hands only the digest to the signing call.
    if (legacy) {
        std::string data;
        if (!ReadText(*path, &data)) {
            sodium_memzero(&key, sizeof(key));
            return Fail(kExitIo, "cannot read %s", *path);
        }
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t *>(data.data()),
                             data.size(), key.sk);
    } else {
        SIGN_DIGEST_S digest{};
        if (SIGN_HashFile(path->c_str(), &digest) != 0) {
            sodium_memzero(&key, sizeof(key));
            return Fail(kExitIo, "cannot read %s", *path);
        }
        crypto_sign_detached(sig, nullptr, digest.Hash, sizeof(digest.Hash), key.sk);
    }
    // The second signature covers the first one's 64 bytes followed by the trusted comment without
    // its label, which ties the comment to this package. The untrusted comment is covered by
    // neither and can be changed freely.
    std::string global(reinterpret_cast<const char *>(sig), SIGN_SIGNATURE_LEN);
    global += trustedText;
    uint8_t globalSig[SIGN_SIGNATURE_LEN];
    crypto_sign_detached(globalSig, nullptr, reinterpret_cast<const uint8_t *>(global.data()),
                         global.size(), key.sk);
    // Both signatures are done, so the key is wiped before any file output and the error returns
    // below need no cleanup of it.
    sodium_memzero(&key, sizeof(key));

    const std::string out = output.value_or(*path + SIGN_SUFFIX);
    const std::string text = "untrusted comment: " + untrusted + "\n" + Base64(blob, sizeof(blob)) +
                             "\ntrusted comment: " + trustedText + "\n" +
                             Base64(globalSig, sizeof(globalSig)) + "\n";
    // The text goes to a neighbouring file that is then renamed over the target. Being in the same
    // directory, the rename replaces it in one step, and a failed write leaves an earlier
    // signature intact.
    const std::string tmp = out + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wbe");
    if (f == nullptr) {
        return Fail(kExitIo, "cannot write %s", tmp);
    }
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a short write. It also flushes the buffer, so
    // a full disk may show up only here.
    written = fclose(f) == 0 && written;
    if (!written || rename(tmp.c_str(), out.c_str()) != 0) {
        (void)unlink(tmp.c_str());
        return Fail(kExitIo, "cannot write %s", out);
    }
    return kExitOk;
}

// Only parses, without checking any signature, so the fields are claims of the file. path is set
// in every case; keyId, prehashed and trusted mean something only if present is true and malformed
// is false.
SignatureFile FwpackReadSignature(const std::string &package)
{
    SignatureFile out;
    out.path = package + SIGN_SUFFIX;
    std::string text;
    if (access(out.path.c_str(), F_OK) != 0 || !ReadText(out.path, &text)) {
        return out;
    }
    out.present = true;
    auto sig = std::make_unique<SIGN_FILE_S>();
    if (SIGN_ParseSignature(text.data(), text.size(), sig.get()) != SIGN_OK) {
        out.malformed = true;
        return out;
    }
    // Two hex digits for each byte of the id, plus the terminating NUL.
    char keyId[2 * SIGN_KEY_ID_LEN + 1] = {};
    SIGN_FormatKeyId(sig->KeyId, keyId, sizeof(keyId));
    out.keyId = keyId;
    out.prehashed = sig->Prehashed;
    out.trusted = sig->szTrusted;
    return out;
}

// Loads all public keys first and stops at the first unusable one, before looking at the package.
// An unreadable key file gives status 3, one that is no public key gives 1, as does a failed
// verification.
SignatureVerdict FwpackCheckSignature(const std::string &package,
                                      const std::vector<std::string> &pubkeyPaths)
{
    SignatureVerdict v;
    std::vector<SIGN_PUBKEY_S> keys;
    for (const std::string &path : pubkeyPaths) {
        std::string text;
        if (!ReadText(path, &text)) {
            v.status = kExitIo;
            v.message = "cannot read public key " + path;
            return v;
        }
        SIGN_PUBKEY_S key{};
        if (SIGN_ParsePublicKey(text.data(), text.size(), &key) != 0) {
            v.status = kExitBad;
            v.reason = "not a public key";
            v.message = path + " is not a minisign public key";
            return v;
        }
        char keyId[2 * SIGN_KEY_ID_LEN + 1] = {};
        SIGN_FormatKeyId(key.KeyId, keyId, sizeof(keyId));
        v.trustedIds.emplace_back(keyId);
        keys.push_back(key);
    }
    const std::string sigPath = package + SIGN_SUFFIX;
    auto verified = std::make_unique<SIGN_VERIFIED_S>();
    int result =
        SIGN_VerifyFile(package.c_str(), sigPath.c_str(), keys.data(), keys.size(), verified.get());
    v.reason = SIGN_ReasonText(result);
    // The file is parsed a second time to get the key id it names, so that a failure can show it
    // beside the trusted ones. For a missing or malformed signature the id stays empty and that
    // part of the message is left out.
    const SignatureFile file = FwpackReadSignature(package);
    v.keyId = file.keyId;
    if (result != SIGN_OK) {
        v.status = kExitBad;
        v.message = "signature: " + v.reason + " (" + sigPath + ")";
        if (!v.keyId.empty()) {
            v.message += ", signed with key id " + v.keyId;
        }
        v.message += ", trusted key id";
        // One key gives "trusted key id A", two give "trusted key ids A, B".
        v.message += v.trustedIds.size() == 1 ? " " : "s ";
        for (size_t i = 0; i < v.trustedIds.size(); ++i) {
            v.message += (i ? ", " : "") + v.trustedIds[i];
        }
        return v;
    }
    // Taken from the verification result and not from the parsed file, so a comment lands in the
    // verdict only after its signature has been checked.
    v.trusted = verified->szTrusted;
    v.message = "signature OK, key id " + v.keyId + ", trusted comment: " + v.trusted;
    return v;
}

void FwpackPrintSignature(const std::string &package)
{
    // What is printed comes from parsing alone and says nothing about whether the signature
    // matches the package; that answer comes from FwpackCheckSignature.
    const SignatureFile sig = FwpackReadSignature(package);
    if (!sig.present) {
        return;
    }
    if (sig.malformed) {
        printf("Signature:     %s (malformed)\n", sig.path.c_str());
        return;
    }
    printf("Signature:     %s (%s)\n", sig.path.c_str(), sig.prehashed ? "prehashed" : "legacy");
    printf("  key id:      %s\n", sig.keyId.c_str());
    printf("  trusted:     %s\n", sig.trusted.c_str());
}
