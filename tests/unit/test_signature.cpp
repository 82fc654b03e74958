// Package signatures: minisign key and signature parsing, the one-pass hash and payload CRC,
// and the check of a package against its signature. Signatures are made here with
// libsodium's signing calls in minisign's layout; the system tests cover the minisign tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sodium.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "package/crc.h"
#include "package/package.h"
#include "package/trust.h"
#include "runtime/fs.h"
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
    Key k{};
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(k.pk, k.sk);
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

class TempDir {
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/sigtest.XXXXXX";
        m_dir = mkdtemp(tmpl);
    }
    ~TempDir() { (void)!system(("rm -rf " + m_dir).c_str()); }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }
    std::string Put(const std::string &name, const std::string &data) const
    {
        std::string path = Path(name);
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
    for (const std::string &text : {file, line, line.substr(0, line.size() - 1)}) {
        SIGN_PUBKEY_S pub{};
        ASSERT_EQ(SIGN_ParsePublicKey(text.data(), text.size(), &pub), 0) << text;
        EXPECT_EQ(memcmp(pub.KeyId, k.id, 8), 0);
        EXPECT_EQ(memcmp(pub.Key, k.pk, 32), 0);
    }
    const std::string bad[] = {
        "",
        "untrusted comment: x\n",
        line.substr(0, 20) + "\n",                                           // too short
        "untrusted comment: x\n" + line.substr(0, line.size() - 2) + "A=\n", // changed length
        "untrusted comment: x\nRUQ" + line.substr(3),                        // another algorithm
        "untrusted comment: x\n" + line.substr(0, 10) + "*" + line.substr(11),
    };
    for (const auto &text : bad) {
        SIGN_PUBKEY_S pub{};
        EXPECT_EQ(SIGN_ParsePublicKey(text.data(), text.size(), &pub), -1) << text;
    }
}

TEST(Signature, MalformedFilesAreRefused)
{
    Key k = MakeKey(0x33);
    std::string good = SignText(k, "abc", true);
    SIGN_FILE_S sig{};
    ASSERT_EQ(SIGN_ParseSignature(good.data(), good.size(), &sig), SIGN_OK);
    EXPECT_TRUE(sig.Prehashed);
    EXPECT_STREQ(sig.szTrusted, "timestamp:1\tfile:Program.bin");
    std::string crlf;
    for (char c : good) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    ASSERT_EQ(SIGN_ParseSignature(crlf.data(), crlf.size(), &sig), SIGN_OK);
    EXPECT_STREQ(sig.szTrusted, "timestamp:1\tfile:Program.bin");

    size_t l1 = good.find('\n');
    size_t l2 = good.find('\n', l1 + 1);
    size_t l3 = good.find('\n', l2 + 1);
    const std::string bad[] = {
        "",
        good.substr(0, good.size() / 2),                         // truncated
        good.substr(0, l3 + 1),                                  // no global signature
        "comment: test" + good.substr(l1),                       // untrusted prefix missing
        good.substr(0, l2 + 1) + "comment: x" + good.substr(l3), // trusted prefix missing
        good.substr(0, l1 + 1) + "WFgB" + good.substr(l1 + 5),   // unknown algorithm "XX"
        good.substr(0, l1 + 5) + "!" + good.substr(l1 + 6),      // not base64
        good.substr(0, l2) + "AAAA" + good.substr(l2),           // longer blob
    };
    for (const auto &text : bad) {
        SIGN_FILE_S s{};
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
        SIGN_DIGEST_S d{};
        ASSERT_EQ(SIGN_HashFile(path.c_str(), &d), 0);
        uint8_t want[64];
        crypto_generichash(want, sizeof(want), reinterpret_cast<const uint8_t *>(data.data()),
                           data.size(), nullptr, 0);
        EXPECT_EQ(memcmp(d.Hash, want, 64), 0) << n;
        EXPECT_EQ(d.Size, n);
        // the value the package's own CRC check computes
        int fd = open(path.c_str(), O_RDONLY);
        uint32_t crc = 0;
        if (n >= PKG_HEADER_SIZE) {
            ASSERT_EQ(FUNC_CountFileCrc(fd, &crc), 0);
            EXPECT_EQ(d.PayloadCrc, crc) << n;
        }
        close(fd);
    }
    SIGN_DIGEST_S d{};
    EXPECT_EQ(SIGN_HashFile("/nonexistent/p.bin", &d), -1);
}

TEST(Signature, VerifyFileNamesEachReason)
{
    TempDir dir;
    Key release = MakeKey(0x44);
    Key next = MakeKey(0x55);
    Key other = MakeKey(0x66);
    const SIGN_PUBKEY_S keys[] = {release.pub, next.pub};
    const std::string data = RandomBytes(20000, 7);
    std::string changed = data;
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
        unlink(sigPath.c_str());
        if (!c.sig.empty()) {
            dir.Put("Program.bin.minisig", c.sig);
        }
        SIGN_VERIFIED_S v{};
        EXPECT_EQ(SIGN_VerifyFile(pkg.c_str(), sigPath.c_str(), keys, 2, &v), c.want) << c.name;
        if (c.want == SIGN_OK) {
            EXPECT_STREQ(v.szTrusted, "timestamp:1\tfile:Program.bin") << c.name;
            EXPECT_TRUE(v.HasCrc);
            EXPECT_EQ(v.PayloadCrc, FUNC_PkgCrc32(PKG_CRC_INIT, data.data() + PKG_HEADER_SIZE,
                                                  data.size() - PKG_HEADER_SIZE))
                << c.name;
        }
    }

    // a trusted comment changed after signing
    std::string sig = SignText(release, data, true, "release 1");
    size_t at = sig.find("release 1");
    sig.replace(at, 9, "release 2");
    std::string pkg = dir.Put("Program.bin", data);
    dir.Put("Program.bin.minisig", sig);
    EXPECT_EQ(SIGN_VerifyFile(pkg.c_str(), (pkg + SIGN_SUFFIX).c_str(), keys, 2, nullptr),
              SIGN_BAD_TRUSTED);
    // the same file checked without keys is signed by no trusted key
    dir.Put("Program.bin.minisig", SignText(release, data, true));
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

// A package with a table of two images, each range signed into the same file.
std::string TwoImagePackage(const std::string &kernel, const std::string &program)
{
    FILE_STRUCT_S entries[2] = {};
    snprintf(entries[0].FileName, sizeof(entries[0].FileName), "uImage");
    entries[0].FileOffset = PKG_HEADER_SIZE;
    entries[0].FileLength = static_cast<uint32_t>(kernel.size());
    snprintf(entries[1].FileName, sizeof(entries[1].FileName), "program.img");
    entries[1].FileOffset = static_cast<uint32_t>(PKG_HEADER_SIZE + kernel.size());
    entries[1].FileLength = static_cast<uint32_t>(program.size());
    std::string header(PKG_HEADER_SIZE, '\0');
    char head[PKG_HEAD_TEXT_LEN] = {};
    char list[PKG_COMPAT_LIST_LEN] = {};
    EXPECT_EQ(
        UPDATE_FormatHeader(reinterpret_cast<uint8_t *>(header.data()), head, list, entries, 2), 0);
    return header + kernel + program;
}

// Writes pkg and its signature by key into dir as "Program.bin" and checks it into trust.
int SignAndVerify(TempDir &dir, const Key &key, const std::string &pkg, bool prehashed,
                  UPDATE_PKG_TRUST_S *trust)
{
    std::string path = dir.Put("Program.bin", pkg);
    dir.Put("Program.bin.minisig", SignText(key, pkg, prehashed));
    SIGN_VERIFIED_S v{};
    return SIGN_VerifyPackage(trust, path.c_str(), (path + SIGN_SUFFIX).c_str(), &key.pub, 1, &v);
}

uint32_t PayloadCrcOf(const std::string &pkg)
{
    return FUNC_PkgCrc32(PKG_CRC_INIT, pkg.data() + PKG_HEADER_SIZE, pkg.size() - PKG_HEADER_SIZE);
}

std::string CopyOut(const UPDATE_PKG_TRUST_S &trust, uint32_t offset, uint32_t length, int *rc)
{
    FILE *f = tmpfile();
    *rc = UPDATE_CopyCheckedRange(&trust, offset, length, fileno(f), 0);
    std::string out(length, '\0');
    out.resize(pread(fileno(f), out.data(), length, 0) > 0 ? length : 0);
    fclose(f);
    return out;
}

// The verdict and the digests come from one pass over the descriptor the record holds: a
// rename over the name changes nothing that is read later, and bytes changed in place after
// the check are refused where they are used.
TEST(Signature, RunRecordHoldsTheCheckedBytes)
{
    TempDir dir;
    Key release = MakeKey(0x44);
    const std::string kernel = RandomBytes(70000, 3);
    const std::string program = RandomBytes((1U << 20) + 5, 4); // across a read chunk
    const std::string pkg = TwoImagePackage(kernel, program);
    const uint32_t kernelAt = PKG_HEADER_SIZE;
    const auto programAt = static_cast<uint32_t>(PKG_HEADER_SIZE + kernel.size());
    for (bool prehashed : {true, false}) {
        UniquePkgTrust trust = UPDATE_NewPkgTrust();
        ASSERT_EQ(SignAndVerify(dir, release, pkg, prehashed, trust.get()), SIGN_OK);
        EXPECT_EQ(trust->ulPayloadCrc, PayloadCrcOf(pkg));
        EXPECT_EQ(trust->ulRangeCount, 2U);
        const std::string path = dir.Path("Program.bin");

        // another package renamed over the name: the record still reads the checked one
        std::string other = pkg;
        other[kernelAt + 10] ^= 0x5a;
        std::string planted = dir.Put("planted.bin", other);
        ASSERT_EQ(rename(planted.c_str(), path.c_str()), 0);
        int rc = -1;
        EXPECT_EQ(CopyOut(*trust, kernelAt, kernel.size(), &rc), kernel);
        EXPECT_EQ(rc, 0);

        // a range the check took no digest of is never used
        CopyOut(*trust, kernelAt, kernel.size() - 1, &rc);
        EXPECT_EQ(rc, PKG_ERR_CHANGED);
    }

    // bytes changed in place under the open descriptor, after the pass
    std::string path = dir.Put("Program.bin", pkg);
    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    ASSERT_EQ(UPDATE_OpenPkgTrust(trust.get(), path.c_str()), 0);
    ASSERT_EQ(UPDATE_ScanPackage(trust.get(), nullptr, nullptr), 0);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "X", 1, programAt + program.size() - 1), 1);
    close(fd);
    int rc = -1;
    EXPECT_EQ(CopyOut(*trust, kernelAt, kernel.size(), &rc), kernel);
    EXPECT_EQ(rc, 0);
    CopyOut(*trust, programAt, program.size(), &rc);
    EXPECT_EQ(rc, PKG_ERR_CHANGED);
    // and a checked copy that fails is not left behind
    std::string out = path + ".out";
    EXPECT_EQ(UPDATE_UnpackTrustedRange(trust.get(), programAt, program.size(), out.c_str(), 0600),
              PKG_ERR_CHANGED);
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// A check-only run's pass (the record asks for no range digests, and keeps asking when it is
// opened again) gives the same verdict and CRC, and nothing can be copied out of it.
TEST(Signature, CheckOnlyPassTakesNoRangeDigests)
{
    TempDir dir;
    Key release = MakeKey(0x45);
    const std::string kernel = RandomBytes(70000, 5);
    const std::string program = RandomBytes((1U << 20) + 5, 6);
    const std::string pkg = TwoImagePackage(kernel, program);
    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    trust->iNoRangeDigests = 1;
    // opened before the check, as the run's fetch opens it: the wish must survive the open
    ASSERT_EQ(UPDATE_OpenPkgTrust(trust.get(), dir.Put("Program.bin", pkg).c_str()), 0);
    ASSERT_EQ(SignAndVerify(dir, release, pkg, true, trust.get()), SIGN_OK);
    EXPECT_EQ(trust->ulPayloadCrc, PayloadCrcOf(pkg));
    EXPECT_EQ(trust->ulRangeCount, 0U);
    int rc = 0;
    CopyOut(*trust, PKG_HEADER_SIZE, kernel.size(), &rc);
    EXPECT_NE(rc, 0);
}

// A header decoded before the pass (a build without keys reads the head text first) must be
// the one the pass reads.
TEST(Signature, PassRefusesAHeaderChangedSinceItWasRead)
{
    TempDir dir;
    const std::string pkg = TwoImagePackage(RandomBytes(5000, 5), RandomBytes(6000, 6));
    std::string path = dir.Put("Program.bin", pkg);
    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    ASSERT_EQ(UPDATE_OpenPkgTrust(trust.get(), path.c_str()), 0);
    ASSERT_EQ(UPDATE_ReadPkgTrustHeader(trust.get()), 0);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "9", 1, 3), 1);
    close(fd);
    EXPECT_EQ(UPDATE_ScanPackage(trust.get(), nullptr, nullptr), PKG_ERR_CHANGED);
    EXPECT_EQ(trust->iScanned, 0);
    EXPECT_EQ(UPDATE_FindRangeDigest(trust.get(), PKG_HEADER_SIZE, 5000), nullptr);
}

namespace {

// The stream of a whole file handed in pieces of the given sizes, taken in turn.
UniqueBlock<PKG_STREAM_S> StreamInPieces(const std::string &bytes, const std::vector<size_t> &sizes)
{
    UniqueBlock<PKG_STREAM_S> stream(
        static_cast<PKG_STREAM_S *>(aligned_alloc(alignof(PKG_STREAM_S), sizeof(PKG_STREAM_S))));
    EXPECT_EQ(UPDATE_StreamBegin(stream.get(), 1), 0);
    for (size_t pos = 0, i = 0; pos < bytes.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], bytes.size() - pos);
        UPDATE_StreamFeed(stream.get(), reinterpret_cast<const uint8_t *>(bytes.data()) + pos, n);
        pos += n;
    }
    return stream;
}

} // namespace

// What the download takes from the bytes as it writes them is what the read pass of the file
// takes: whatever the pieces, a header cut across them, a range boundary inside one.
TEST(Signature, StreamedPassEqualsTheReadPass)
{
    TempDir dir;
    const std::string kernel = RandomBytes(300000, 11);
    const std::string pkg = TwoImagePackage(kernel, RandomBytes(200001, 12));
    const std::string path = dir.Put("Program.bin", pkg);
    UniquePkgTrust read = UPDATE_NewPkgTrust();
    ASSERT_EQ(UPDATE_OpenPkgTrust(read.get(), path.c_str()), 0);
    ASSERT_EQ(UPDATE_ScanPackage(read.get(), nullptr, nullptr), 0);
    ASSERT_EQ(read->ulRangeCount, 2U);
    uint8_t whole[PKG_FILE_HASH_LEN];
    crypto_generichash(whole, sizeof(whole), reinterpret_cast<const uint8_t *>(pkg.data()),
                       pkg.size(), nullptr, 0);

    const std::vector<std::vector<size_t>> splits = {
        {pkg.size()},         // one piece
        {1000},               // the header in five, the kernel's end inside a piece
        {4095, 2, 262144},    // the header's last byte in the next piece
        {1, size_t{1} << 20}, // libcurl's pieces after a lone first byte
        {4096, 300000, 7, 3}, // pieces on the boundaries, then across the program
    };
    for (const auto &sizes : splits) {
        UniqueBlock<PKG_STREAM_S> stream = StreamInPieces(pkg, sizes);
        UniquePkgTrust got = UPDATE_NewPkgTrust();
        ASSERT_EQ(UPDATE_OpenPkgTrust(got.get(), path.c_str()), 0);
        ASSERT_EQ(UPDATE_StreamFinish(stream.get(), got.get()), 0) << sizes[0];
        EXPECT_EQ(got->iScanned, 1);
        EXPECT_EQ(got->iHasCrc, 1);
        EXPECT_EQ(got->ulPayloadCrc, read->ulPayloadCrc) << sizes[0];
        ASSERT_EQ(got->ulRangeCount, read->ulRangeCount);
        for (uint32_t i = 0; i < got->ulRangeCount; ++i) {
            EXPECT_EQ(got->astRange[i].ulOffset, read->astRange[i].ulOffset);
            EXPECT_EQ(got->astRange[i].ulLength, read->astRange[i].ulLength);
            EXPECT_EQ(memcmp(got->astRange[i].Digest, read->astRange[i].Digest, PKG_DIGEST_LEN), 0)
                << sizes[0] << " range " << i;
        }
        EXPECT_EQ(got->iHasFileHash, 1);
        EXPECT_EQ(memcmp(got->FileHash, whole, sizeof(whole)), 0) << sizes[0];
        EXPECT_EQ(memcmp(got->Header, read->Header, PKG_HEADER_SIZE), 0);
        // and the checked copy of a range holds to the streamed digest
        int rc = -1;
        EXPECT_EQ(CopyOut(*got, PKG_HEADER_SIZE, kernel.size(), &rc), kernel);
        EXPECT_EQ(rc, 0);
    }
}

// The streamed bytes stand for the file only while the file is what was streamed.
TEST(Signature, StreamedPassRefusesAFileThatIsNotWhatWasStreamed)
{
    const std::string pkg = TwoImagePackage(RandomBytes(9000, 13), RandomBytes(7000, 14));
    std::string header = pkg;
    header[100] ^= 0x01;
    std::string payload = pkg;
    payload[pkg.size() - 1] ^= 0x01;
    struct Case {
        const char *name;
        std::string file;
        int expected;
    } cases[] = {
        {"as streamed", pkg, 0},
        {"one byte short", pkg.substr(0, pkg.size() - 1), PKG_ERR_CHANGED},
        {"one byte more", pkg + "x", PKG_ERR_CHANGED},
        {"a header byte changed", header, PKG_ERR_CHANGED},
        // the payload is not read again: the checked copies of its ranges catch it
        {"a payload byte changed", payload, 0},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string path = dir.Put("Program.bin", c.file);
        UniqueBlock<PKG_STREAM_S> stream = StreamInPieces(pkg, {4096, 5000});
        UniquePkgTrust trust = UPDATE_NewPkgTrust();
        ASSERT_EQ(UPDATE_OpenPkgTrust(trust.get(), path.c_str()), 0);
        EXPECT_EQ(UPDATE_StreamFinish(stream.get(), trust.get()), c.expected) << c.name;
        EXPECT_EQ(trust->iScanned, c.expected == 0 ? 1 : 0) << c.name;
        if (c.name == std::string("a payload byte changed")) {
            int rc = -1;
            CopyOut(*trust, PKG_HEADER_SIZE + 9000, 7000, &rc);
            EXPECT_EQ(rc, PKG_ERR_CHANGED);
        }
    }
}
