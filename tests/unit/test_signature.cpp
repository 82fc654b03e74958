// Package signatures: minisign key and signature parsing, the one-pass hash and payload CRC,
// and the check of a package against its signature. Signatures are made here with
// libsodium's signing calls in minisign's layout; the system tests cover the minisign tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sodium.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "package/crc.h"
#include "package/package.h"
#include "signature/signature.h"

namespace {

// The encoded length that libsodium reports includes the terminating NUL. For 3 bytes it is 5, and
// the resize to strlen keeps the 4 real characters.
std::string B64(const std::vector<uint8_t> &v)
{
    std::string out(sodium_base64_ENCODED_LEN(v.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), v.data(), v.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(strlen(out.c_str()));
    return out;
}

// One signing identity: the raw key pair and id for making signatures, and the same public half in
// pub as the checking functions take it.
struct Key {
    uint8_t id[8];
    uint8_t pk[32];
    uint8_t sk[64];
    SIGN_PUBKEY_S pub;
};

Key MakeKey(uint8_t idByte)
{
    Key k {};
    // libsodium must be initialised before keys are made. sodium_init returns 1 when that was done
    // earlier, so any value from 0 up is accepted.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(k.pk, k.sk);
    // Keys made with different idByte values differ in id bytes 1 to 7, which lets a test tell an
    // unknown key from a bad signature.
    memset(k.id, idByte, sizeof(k.id));
    k.id[0] = 0x01; // key ids are shown most significant byte (the last) first
    memcpy(k.pub.KeyId, k.id, 8);
    memcpy(k.pub.Key, k.pk, 32);
    return k;
}

std::string PublicKeyText(const Key &k)
{
    // The blob is 2 algorithm bytes, 8 id bytes and 32 key bytes: 42 in all, which encode to 56
    // characters without padding.
    std::vector<uint8_t> blob = {'E', 'd'};
    blob.insert(blob.end(), k.id, k.id + 8);
    blob.insert(blob.end(), k.pk, k.pk + 32);
    return "untrusted comment: minisign public key\n" + B64(blob) + "\n";
}

// A signature file in minisign's layout over `data`.
std::string SignText(const Key &k, const std::string &data, bool prehashed,
                     const std::string &trusted = "timestamp:1\tfile:Program.bin")
{
    uint8_t sig[64];
    // The prehashed form signs the 64-byte BLAKE2b hash of the data, the legacy form signs the
    // data itself. The algorithm letters written below must agree with this choice.
    if (prehashed) {
        uint8_t hash[64];
        crypto_generichash(hash, sizeof(hash), reinterpret_cast<const uint8_t *>(data.data()),
                           data.size(), nullptr, 0);
        crypto_sign_detached(sig, nullptr, hash, sizeof(hash), k.sk);
    } else {
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t *>(data.data()),
                             data.size(), k.sk);
    }
    // "ED" marks a prehashed signature and "Ed" a legacy one. With the id and the 64 signature
    // bytes the blob is 74 bytes long.
    std::vector<uint8_t> blob = {'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
    blob.insert(blob.end(), k.id, k.id + 8);
    blob.insert(blob.end(), sig, sig + 64);
    // The global signature covers the 64 raw signature bytes followed by the trusted comment,
    // without its prefix or line end. That ties the comment to this one signature.
    std::string global(reinterpret_cast<const char *>(sig), 64);
    global += trusted;
    std::vector<uint8_t> gsig(64);
    crypto_sign_detached(gsig.data(), nullptr, reinterpret_cast<const uint8_t *>(global.data()),
                         global.size(), k.sk);
    return "untrusted comment: test\n" + B64(blob) + "\ntrusted comment: " + trusted + "\n" +
           B64(gsig) + "\n";
}

// A private directory that lives as long as the object. The destructor removes it with everything
// in it, so a path from Put is valid only while the object exists.
class TempDir {
  public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/sigtest.XXXXXX";
        m_dir = mkdtemp(tmpl);
    }
    ~TempDir() { (void)!system(("rm -rf " + m_dir).c_str()); }
    std::string Put(const std::string &name, const std::string &data) const
    {
        std::string path = m_dir + "/" + name;
        // Opening with "wb" empties an existing file, so a loop can reuse one name for data of any
        // length.
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return path;
    }

  private:
    std::string m_dir;
};

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

} // namespace

TEST(Signature, PublicKeyFileOrLine)
{
    Key k = MakeKey(0x22);
    std::string file = PublicKeyText(k);
    std::string line = file.substr(file.find('\n') + 1);
    // The key is accepted as the whole two-line file, as the key line alone, and as that line
    // without its newline.
    for (const std::string &text : {file, line, line.substr(0, line.size() - 1)}) {
        SIGN_PUBKEY_S pub {};
        ASSERT_EQ(SIGN_ParsePublicKey(text.data(), text.size(), &pub), 0) << text;
        EXPECT_EQ(memcmp(pub.KeyId, k.id, 8), 0);
        EXPECT_EQ(memcmp(pub.Key, k.pk, 32), 0);
    }
    // In the algorithm case the key line starts with "RWQ", which holds 'E' and 'd'. "RUQ" turns
    // the second byte into 'D' and leaves the rest of the blob as it was.
    const std::string bad[] = {
        "",
        "untrusted comment: x\n",
        line.substr(0, 20) + "\n",                      // too short
        "untrusted comment: x\n" + line.substr(0, line.size() - 2) + "A=\n", // changed length
        "untrusted comment: x\nRUQ" + line.substr(3),  // another algorithm
        "untrusted comment: x\n" + line.substr(0, 10) + "*" + line.substr(11),
    };
    for (const auto &text : bad) {
        SIGN_PUBKEY_S pub {};
        EXPECT_EQ(SIGN_ParsePublicKey(text.data(), text.size(), &pub), -1) << text;
    }
}

TEST(Signature, MalformedFilesAreRefused)
{
    Key k = MakeKey(0x33);
    std::string good = SignText(k, "abc", true);
    SIGN_FILE_S sig {};
    ASSERT_EQ(SIGN_ParseSignature(good.data(), good.size(), &sig), SIGN_OK);
    EXPECT_TRUE(sig.Prehashed);
    EXPECT_STREQ(sig.szTrusted, "timestamp:1\tfile:Program.bin");
    std::string crlf;
    for (char c : good) {
        // Each line end becomes CR LF. The comparison below then shows that the carriage return is
        // not kept as part of the trusted comment.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    ASSERT_EQ(SIGN_ParseSignature(crlf.data(), crlf.size(), &sig), SIGN_OK);
    EXPECT_STREQ(sig.szTrusted, "timestamp:1\tfile:Program.bin");

    // l1, l2 and l3 are the ends of the first three lines: untrusted comment, signature blob and
    // trusted comment. The damaged files are cut and joined at these points.
    size_t l1 = good.find('\n');
    size_t l2 = good.find('\n', l1 + 1);
    size_t l3 = good.find('\n', l2 + 1);
    // "WFgB" decodes to 'X', 'X' and 0x01. The last byte equals the first id byte that MakeKey
    // sets, so only the algorithm differs from the good file.
    const std::string bad[] = {
        "",
        good.substr(0, good.size() / 2),                           // truncated
        good.substr(0, l3 + 1),                                    // no global signature
        "comment: test" + good.substr(l1),                         // untrusted prefix missing
        good.substr(0, l2 + 1) + "comment: x" + good.substr(l3),   // trusted prefix missing
        good.substr(0, l1 + 1) + "WFgB" + good.substr(l1 + 5),     // unknown algorithm "XX"
        good.substr(0, l1 + 5) + "!" + good.substr(l1 + 6),        // not base64
        good.substr(0, l2) + "AAAA" + good.substr(l2),             // longer blob
    };
    for (const auto &text : bad) {
        SIGN_FILE_S s {};
        EXPECT_EQ(SIGN_ParseSignature(text.data(), text.size(), &s), SIGN_MALFORMED) << text;
    }
}

TEST(Signature, OnePassHashAndPayloadCrcAcrossChunks)
{
    TempDir dir;
    // around the header's end and the 1 MiB read chunk
    for (size_t n : {0UL, 100UL, 4095UL, 4096UL, 4097UL, (1UL << 20) + 4096 + 3, 3UL << 20}) {
        std::string data = RandomBytes(n, static_cast<unsigned>(n));
        std::string path = dir.Put("p.bin", data);
        SIGN_DIGEST_S d {};
        ASSERT_EQ(SIGN_HashFile(path.c_str(), &d), 0);
        // The expected hash is taken over the whole file, header included, while the payload CRC
        // starts after the header.
        uint8_t want[64];
        crypto_generichash(want, sizeof(want), reinterpret_cast<const uint8_t *>(data.data()),
                           data.size(), nullptr, 0);
        EXPECT_EQ(memcmp(d.Hash, want, 64), 0) << n;
        EXPECT_EQ(d.Size, n);
        // the value the package's own CRC check computes
        int fd = open(path.c_str(), O_RDONLY);
        uint32_t crc = 0;
        // A file shorter than the header has no payload to compare. One of exactly the header's
        // size is still compared, with an empty payload.
        if (n >= PKG_HEADER_SIZE) {
            ASSERT_EQ(FUNC_CountFileCrc(fd, &crc), 0);
            EXPECT_EQ(d.PayloadCrc, crc) << n;
        }
        close(fd);
    }
    SIGN_DIGEST_S d {};
    EXPECT_EQ(SIGN_HashFile("/nonexistent/p.bin", &d), -1);
}

TEST(Signature, VerifyFileNamesEachReason)
{
    TempDir dir;
    Key release = MakeKey(0x44);
    Key next = MakeKey(0x55);
    Key other = MakeKey(0x66);
    // The key named other is left out on purpose, so its well-formed signature leads to
    // SIGN_UNKNOWN_KEY.
    const SIGN_PUBKEY_S keys[] = {release.pub, next.pub};
    const std::string data = RandomBytes(20000, 7);
    std::string changed = data;
    // One flipped bit at offset 100 changes the file hash but not the payload CRC, so only the
    // signature can notice it.
    changed[100] ^= 1; // in the header, where the CRC does not look

    struct Case {
        const char *name;
        std::string pkg;
        std::string sig; // "" : no signature file
        int want;
    } cases[] = {
        {"prehashed", data, SignText(release, data, true), SIGN_OK},
        {"legacy", data, SignText(release, data, false), SIGN_OK},
        {"second key", data, SignText(next, data, true), SIGN_OK},
        {"header byte", changed, SignText(release, data, true), SIGN_BAD_SIGNATURE},
        {"legacy header byte", changed, SignText(release, data, false), SIGN_BAD_SIGNATURE},
        {"other key", data, SignText(other, data, true), SIGN_UNKNOWN_KEY},
        {"no signature", data, "", SIGN_NO_SIGNATURE},
        {"garbage", data, "garbage\n", SIGN_MALFORMED},
        {"too large", data, std::string(SIGN_FILE_MAX + 1, 'x'), SIGN_MALFORMED},
    };
    for (const auto &c : cases) {
        std::string pkg = dir.Put("Program.bin", c.pkg);
        std::string sigPath = pkg + SIGN_SUFFIX;
        // Without this the signature of the preceding case would still be there, and the "no
        // signature" case would find it.
        unlink(sigPath.c_str());
        if (!c.sig.empty()) {
            dir.Put("Program.bin.minisig", c.sig);
        }
        SIGN_VERIFIED_S v {};
        EXPECT_EQ(SIGN_VerifyFile(pkg.c_str(), sigPath.c_str(), keys, 2, &v), c.want) << c.name;
        if (c.want == SIGN_OK) {
            EXPECT_STREQ(v.szTrusted, "timestamp:1\tfile:Program.bin") << c.name;
            EXPECT_TRUE(v.HasCrc);
            // The CRC is computed here from the bytes in memory, independently of the one gathered
            // while the file was read.
            EXPECT_EQ(v.PayloadCrc, FUNC_PkgCrc32(PKG_CRC_INIT, data.data() + PKG_HEADER_SIZE,
                                                  data.size() - PKG_HEADER_SIZE))
                << c.name;
        }
    }

    // a trusted comment changed after signing
    std::string sig = SignText(release, data, true, "release 1");
    size_t at = sig.find("release 1");
    // Both texts are nine characters long, so the layout stays intact. The package signature still
    // holds and only the global signature fails, hence SIGN_BAD_TRUSTED.
    sig.replace(at, 9, "release 2");
    std::string pkg = dir.Put("Program.bin", data);
    dir.Put("Program.bin.minisig", sig);
    EXPECT_EQ(SIGN_VerifyFile(pkg.c_str(), (pkg + SIGN_SUFFIX).c_str(), keys, 2, nullptr),
              SIGN_BAD_TRUSTED);
    // the same file checked without keys is signed by no trusted key
    dir.Put("Program.bin.minisig", SignText(release, data, true));
    // With a count of 0 the key array is not consulted, and even a correct signature has no key to
    // match.
    EXPECT_EQ(SIGN_VerifyFile(pkg.c_str(), (pkg + SIGN_SUFFIX).c_str(), keys, 0, nullptr),
              SIGN_UNKNOWN_KEY);
}

TEST(Signature, KeyIdIsShownAsMinisignShowsIt)
{
    // Ids are stored least significant byte first. The second one ends in 0x0e, and its leading
    // zero is dropped to give 15 digits; an id of zero still shows one digit.
    struct {
        uint8_t id[8];
        const char *shown;
    } const cases[] = {
        {{0x41, 0x88, 0x6a, 0xac, 0x65, 0x96, 0x7e, 0x94}, "947E9665AC6A8841"},
        {{0xf1, 0xbf, 0xa0, 0xfa, 0xce, 0x59, 0x07, 0x0e}, "E0759CEFAA0BFF1"},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
    };
    for (const auto &c : cases) {
        // Eight bytes give at most 16 hex digits, plus the terminator.
        char text[17];
        SIGN_FormatKeyId(c.id, text, sizeof(text));
        EXPECT_STREQ(text, c.shown);
    }
}

TEST(Signature, CheckedPackageIsKnownByPathAndFollowsItsCopy)
{
    SIGN_VERIFIED_S v {};
    v.HasCrc = true;
    v.PayloadCrc = 0x1234;
    // The record is made with a doubled slash and looked up with a single one, so the two
    // spellings must count as the same path.
    SIGN_RecordVerified("/mnt/usb//Program.bin", &v);
    uint32_t crc = 0;
    EXPECT_TRUE(SIGN_IsVerified("/mnt/usb/Program.bin", &crc));
    EXPECT_EQ(crc, 0x1234U);
    EXPECT_FALSE(SIGN_IsVerified("/tmp/Program.bin", nullptr));
    // Carrying moves the record rather than copying it: the new path becomes known and the old one
    // stops being so.
    SIGN_CarryVerified("/mnt/usb/Program.bin", "/tmp/Program.bin");
    EXPECT_TRUE(SIGN_IsVerified("/tmp//Program.bin", nullptr));
    EXPECT_FALSE(SIGN_IsVerified("/mnt/usb/Program.bin", nullptr));
    SIGN_ForgetVerified();
    EXPECT_FALSE(SIGN_IsVerified("/tmp/Program.bin", nullptr));
    // a file too short for a payload has no CRC to hand on
    v.HasCrc = false;
    SIGN_RecordVerified("/tmp/Program.bin", &v);
    EXPECT_TRUE(SIGN_IsVerified("/tmp/Program.bin", nullptr));
    EXPECT_FALSE(SIGN_IsVerified("/tmp/Program.bin", &crc));
    SIGN_ForgetVerified();
}
