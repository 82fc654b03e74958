// The package file: head-text fields, header writer and entry codec, the sub-image table
// reader and its refusals, extraction, package directory, relocation, link and payload CRC.
#include "package/crc.h"
#include "package/package.h"
#include "package/trust.h"
#include "runtime/fs.h"
#include "temp_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// True when the records so far hold the text.
bool Contains(TempLog &log, const std::string &text)
{
    return log.Text().find(text) != std::string::npos;
}

// A fixed seed gives the same bytes on each run, so a failing case can be repeated. Callers vary
// the seed to get contents that differ between images.
Bytes RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(gen());
    }
    return v;
}

// A scratch directory that lives as long as the object. The destructor removes it with its
// contents, so a test need not unlink the packages and outputs it wrote there.
class TempDir {
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/pkgtest.XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { (void)system(("rm -rf '" + m_path + "'").c_str()); }
    std::string File(const std::string &name) const { return m_path + "/" + name; }
    const std::string &Path() const { return m_path; }

  private:
    std::string m_path;
};

// Truncates an existing file, so a shorter case written to the same path leaves no tail of the
// longer one before it.
void WriteFile(const std::string &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as no bytes, the same as an empty one. A test that must tell
// the two apart needs its own check.
Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The index is the image's slot in the entry table and is independent of its place in the payload,
// which follows the order of the vector.
struct Image {
    uint32_t index;
    const char *name;
    Bytes data;
};

// A whole package: images laid out one after another from offset 4096, the payload CRC in
// the head text. Returns the file's bytes.
Bytes BuildPackage(const std::vector<Image> &images, uint32_t count, const char *pub = "B3123")
{
    // The entries start zeroed, so a slot that no image names keeps length 0 and reads as absent.
    // The count must be larger than the highest index, or at() below throws.
    std::vector<FILE_STRUCT_S> entries(count);
    Bytes payload;
    for (const auto &img : images) {
        FILE_STRUCT_S &e = entries.at(img.index);
        // The copy carries no terminator. A shorter name is ended by the zeroes already in the
        // entry, and a name as long as the field fills it completely.
        memcpy(e.FileName, img.name, std::min(strlen(img.name), sizeof(e.FileName)));
        // Taken before this image is appended, so it is where the image begins. With 1000 bytes in
        // slot 3 and then 5000 in slot 4, the offsets are 4096 and 4096 + 1000 = 5096.
        e.FileOffset = static_cast<uint32_t>(PKG_HEADER_SIZE + payload.size());
        e.FileLength = static_cast<uint32_t>(img.data.size());
        e.FlashOffset = 0x10000 * img.index;
        payload.insert(payload.end(), img.data.begin(), img.data.end());
    }
    // Covers the payload without the header. It has to be known before the head text is formatted,
    // because the head text carries it.
    uint32_t crc = FUNC_PkgCrc32Byte(PKG_CRC_INIT, payload.data(), payload.size());
    char head[PKG_HEAD_TEXT_LEN];
    char list[PKG_COMPAT_LIST_LEN];
    const char *boards[] = {"NVR", "DVR"};
    // EXPECT is used here because ASSERT returns without a value and does not compile in a
    // function that returns one. The last argument asks for the CRC field; with 0 the text ends
    // after the public version.
    EXPECT_EQ(UPDATE_FormatHeadText(head, "inner", "text", pub, crc, 1), 0);
    EXPECT_EQ(UPDATE_FormatCompatList(list, boards, 2), 0);
    Bytes file(PKG_HEADER_SIZE);
    EXPECT_EQ(UPDATE_FormatHeader(file.data(), head, list, entries.data(), count), 0);
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
}

// Reads the CRC back through the parser instead of computing it again, so tests compare with the
// value that the package itself states.
uint32_t StoredCrc(const Bytes &file)
{
    PKG_HEAD_FIELDS_S f;
    UPDATE_ParseHeadText(reinterpret_cast<const char *>(file.data()), PKG_HEAD_TEXT_LEN, &f);
    return f.ulCrc;
}

// The package opened into a run record with its header read, as a run reads it (a file that
// cannot be opened leaves the record empty).
UniquePkgTrust OpenRecord(const std::string &pkg)
{
    UniquePkgTrust trust = UPDATE_NewPkgTrust();
    // The result of the header read is dropped on purpose: a malformed package must still yield a
    // record, which the tests then hand to the table reader to see it refused.
    if (trust && UPDATE_OpenPkgTrust(trust.get(), pkg.c_str()) == 0) {
        (void)UPDATE_ReadPkgTrustHeader(trust.get());
    }
    return trust;
}

} // namespace

TEST(PackageFormat, KindNames)
{
    EXPECT_STREQ(ImageKindName[0], "uImage.bin");
    EXPECT_STREQ(ImageKindName[6], "Update.bin");
    // Names and bits have to stay in step: the name at position n belongs to bit 1 << n. Checking
    // the last pair catches a kind added to one side without the other.
    EXPECT_STREQ(ImageKindName[IMAGE_KIND_COUNT - 1], "TvConfig.bin");
    EXPECT_EQ(IMAGE_TVCONFIG, 1u << (IMAGE_KIND_COUNT - 1));
}

TEST(PackageFormat, HeadTextFields)
{
    // The third '$' alone decides whether a CRC is present: "a$b$c$" has one with value 0, while
    // "a$b" has none. The number is read leniently and kept to 32 bits: "12x" stops at 12, "-1"
    // wraps to 0xFFFFFFFF, and 4294967296, which is 2^32, becomes 0.
    struct Case {
        const char *text;
        const char *inner;
        const char *pub;
        int hasCrc;
        uint32_t crc;
    } cases[] = {
        {"no-separator", "no-separator", "", 0, 0},
        {"a$b$c$123$extra", "a", "c", 1, 123},
        {"a$b$c$4294967295", "a", "c", 1, 0xFFFFFFFFu},
        {"a$b$c$-1", "a", "c", 1, 0xFFFFFFFFu},
        {"a$b$c$12x", "a", "c", 1, 12},
        {"a$b$c$", "a", "c", 1, 0},
        {"a$b$c$  +42", "a", "c", 1, 42},
        {"a$b$c$4294967296", "a", "c", 1, 0},
        {"a$b", "a", "", 0, 0},
        {"", "", "", 0, 0},
        {"$$$", "", "", 1, 0},
    };
    for (const auto &c : cases) {
        PKG_HEAD_FIELDS_S f;
        UPDATE_ParseHeadText(c.text, PKG_HEAD_TEXT_LEN, &f);
        EXPECT_STREQ(f.szInnerVersion, c.inner) << c.text;
        EXPECT_STREQ(f.szPubVersion, c.pub) << c.text;
        EXPECT_EQ(f.iHasCrc, c.hasCrc) << c.text;
        EXPECT_EQ(f.ulCrc, c.crc) << c.text;
    }
}

TEST(PackageFormat, HeadTextFieldsAreCutToTheirLengths)
{
    // 129-character inner version, 33-character text, crcSum of 17 digits: the field is
    // exactly 256 bytes with no terminator.
    std::string text = std::string(129, 'i') + "$" + std::string(33, 't') + "$" +
                       std::string(74, 'p') + "$" + std::string(17, '1');
    // 129 + 33 + 74 + 17 characters and three separators make 253 + 3 = 256. If a length above is
    // changed, another must make up for it, or the field is no longer exactly full.
    ASSERT_EQ(text.size(), PKG_HEAD_TEXT_LEN);
    // A heap block of exactly the field's size, so that a parser reading on in search of a
    // terminator leaves the allocation, where a memory checker can see it.
    std::unique_ptr<char[]> exact(new char[PKG_HEAD_TEXT_LEN]);
    memcpy(exact.get(), text.data(), PKG_HEAD_TEXT_LEN);
    PKG_HEAD_FIELDS_S f;
    UPDATE_ParseHeadText(exact.get(), PKG_HEAD_TEXT_LEN, &f);
    EXPECT_EQ(std::string(f.szInnerVersion), std::string(128, 'i'));
    EXPECT_EQ(std::string(f.szField1), std::string(32, 't'));
    // This field is within its limit and comes through whole, which shows that cutting the two
    // fields before it did not shift where it starts.
    EXPECT_EQ(std::string(f.szPubVersion), std::string(74, 'p'));
    EXPECT_EQ(std::string(f.szCrcSum), std::string(16, '1'));
    // The value comes from the 16 digits that were kept, not the 17 in the text, and is then
    // reduced to 32 bits: 1111111111111111 modulo 2^32 is 3071635911.
    EXPECT_EQ(f.ulCrc, static_cast<uint32_t>(1111111111111111ULL));
}

TEST(PackageFormat, WriterRefusesWhatTheReaderWouldCut)
{
    char head[PKG_HEAD_TEXT_LEN];
    const std::string inner128(128, 'i');
    // The writer's limits mirror the reader's cuts: 128 characters of inner version and 32 of text
    // pass, one more of either is refused. What was written therefore reads back unchanged.
    EXPECT_EQ(UPDATE_FormatHeadText(head, inner128.c_str(), "t", "B3123", 1, 1), 0);
    EXPECT_EQ(UPDATE_FormatHeadText(head, (inner128 + "i").c_str(), "t", "B3123", 1, 1), -1);
    // A '$' inside a value would be read as a separator and push the later fields along by one, so
    // it is refused instead of written.
    EXPECT_EQ(UPDATE_FormatHeadText(head, "a$b", "t", "B3123", 1, 1), -1);
    EXPECT_EQ(UPDATE_FormatHeadText(head, "i", std::string(33, 't').c_str(), "B3123", 1, 1), -1);
    // The inner version and the text are each at a length that is accepted above; here it is the
    // sum that is too long, so the total needs a check of its own.
    EXPECT_EQ(UPDATE_FormatHeadText(head, inner128.c_str(), std::string(32, 't').c_str(),
                                    std::string(128, 'p').c_str(), 1, 1),
              -1); // 291 characters do not fit the field
    // Without a CRC the text ends after the public version with no trailing '$', since a third
    // separator would make the parser report a CRC of 0.
    EXPECT_EQ(UPDATE_FormatHeadText(head, "i", "t", "B3123", 0, 0), 0);
    EXPECT_STREQ(head, "i$t$B3123");
    char list[PKG_COMPAT_LIST_LEN];
    const char *bad[] = {"a$b"};
    EXPECT_EQ(UPDATE_FormatCompatList(list, bad, 1), -1);
    // A list may fill its field to the last byte and then has no terminator. That is why the
    // result is compared with memcmp and not as a string.
    const std::string big(PKG_COMPAT_LIST_LEN, 'x');
    const char *full[] = {big.c_str()};
    EXPECT_EQ(UPDATE_FormatCompatList(list, full, 1), 0);
    EXPECT_EQ(memcmp(list, big.data(), PKG_COMPAT_LIST_LEN), 0);
    // An empty second name still does not fit, because the first has already used the whole field.
    const char *over[] = {big.c_str(), ""};
    EXPECT_EQ(UPDATE_FormatCompatList(list, over, 2), -1);
    uint8_t header[PKG_HEADER_SIZE];
    // One entry more than the limit really exists, so the array is as long as the count claims and
    // the refusal is about the count alone.
    FILE_STRUCT_S entries[PKG_MAX_ENTRIES + 1] = {};
    EXPECT_EQ(UPDATE_FormatHeader(header, head, list, entries, PKG_MAX_ENTRIES + 1), -1);
}

TEST(PackageFormat, EntryCodecIsLittleEndianAndUnaligned)
{
    // The spare byte lets the entry start at raw + 1, an address not aligned for 32-bit words. A
    // codec that cast the pointer to a word type would depend on the processor accepting that.
    uint8_t raw[PKG_ENTRY_SIZE + 1] = {};
    FILE_STRUCT_S in{};
    memset(in.FileName, 'N', sizeof(in.FileName)); // 128 characters, no terminator
    in.FileLength = 0x01020304;
    in.FileOffset = 0xA0B0C0D0;
    in.FlashOffset = 0x00C00000;
    in.Reserved = 0xDEADBEEF;
    UPDATE_EncodeEntry(&in, raw + 1);
    // The words follow the 128-byte name, low byte first. 0x01020304 at offset 128 puts 04 at 128
    // and 01 at 131, and the file offset begins at 132 with D0.
    EXPECT_EQ(raw[1 + 128], 0x04);
    EXPECT_EQ(raw[1 + 131], 0x01);
    EXPECT_EQ(raw[1 + 132], 0xD0);
    // Left uninitialised, so the comparison below holds only if the decoder sets the whole
    // structure, the reserved word and the unterminated name included.
    FILE_STRUCT_S out;
    UPDATE_DecodeEntry(raw + 1, &out);
    EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0);
}

TEST(SubImageTable, ReadsAWholePackage)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    auto file = BuildPackage(
        {{3, "uImage.bin", RandomBytes(1000, 1)}, {4, "program.img", RandomBytes(5000, 2)}}, 11);
    WriteFile(pkg, file);
    TempLog log;
    // A start value that no package here has, so that the check of 11 proves the reader stored the
    // count.
    uint32_t count = 99;
    UniquePkgTrust trust = OpenRecord(pkg);
    UniqueBlock<FILE_STRUCT_S> table(UPDATE_ReadSubImageTable(trust.get(), &count));
    ASSERT_TRUE(table);
    EXPECT_TRUE(Contains(log, "]sub image count 11")) << log.Text();
    ASSERT_EQ(count, 11u);
    EXPECT_STREQ(table.get()[3].FileName, "uImage.bin");
    EXPECT_EQ(table.get()[3].FileOffset, 4096u);
    EXPECT_EQ(table.get()[3].FileLength, 1000u);
    EXPECT_EQ(table.get()[4].FileOffset, 5096u);
    EXPECT_EQ(table.get()[4].FlashOffset, 0x40000u);
    // Slot 0 lies inside the table but was given no image: absence shows as length 0, not as an
    // error.
    EXPECT_EQ(table.get()[0].FileLength, 0u);

    FILE_STRUCT_S at4 = UPDATE_GetSubImage(table.get(), count, 4);
    EXPECT_EQ(at4.FileLength, 5000u);
    // The table's valid indexes are 0 to 10. 11 is the first past its end, 13 is past it though a
    // 14-entry package would have it, and -1 must not pass as a large or wrapped index. Each
    // yields an empty entry, so a caller can test the length without checking the index first.
    for (int32_t absent : {11, 13, 100, -1}) {
        FILE_STRUCT_S e = UPDATE_GetSubImage(table.get(), count, absent);
        EXPECT_EQ(e.FileLength, 0u);
        EXPECT_EQ(e.FileOffset, 0u);
        EXPECT_EQ(e.FileName[0], '\0');
    }
    EXPECT_EQ(UPDATE_GetSubImage(nullptr, 0, 0).FileLength, 0u);
}

TEST(SubImageTable, RefusesMalformedPackages)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    auto good = BuildPackage({{0, "a", RandomBytes(10, 3)}}, 1);
    // Changes only the count word of a package that is otherwise in order, so a refusal can come
    // from nothing but the count.
    auto withCount = [&](uint32_t n) {
        Bytes f = good;
        UPDATE_PutLe32(f.data() + PKG_COUNT_OFFSET, n);
        return f;
    };
    struct Case {
        const char *what;
        Bytes file;
        bool exists;
        const char *record;
    } cases[] = {
        {"missing", {}, false, "]Get patifition failed. BinFile:"},
        {"empty", {}, true, "]Read image file failed. BinFile:"},
        {"2048 bytes", Bytes(good.begin(), good.begin() + 2048), true,
         "]Read image file failed. BinFile:"},
        {"count cut", Bytes(good.begin(), good.begin() + 2050), true,
         "]Read image file failed. BinFile:"},
        {"count 0", withCount(0), true, "]Read image file failed. BinFile:"},
        {"count 15", withCount(15), true, "]Read image file failed. BinFile:"},
        {"count huge", withCount(0xFFFFFFFFu), true, "]Read image file failed. BinFile:"},
    };
    for (const auto &c : cases) {
        // The path is shared by the cases. Without this, a case that needs the file missing would
        // find the one written before it.
        unlink(pkg.c_str());
        if (c.exists) {
            WriteFile(pkg, c.file);
        }
        TempLog log;
        // Not 0 at the start, so the check below shows that a refusal clears the count and a
        // caller cannot walk a table it did not get.
        uint32_t count = 5;
        UniquePkgTrust trust = OpenRecord(pkg);
        FILE_STRUCT_S *table = UPDATE_ReadSubImageTable(trust.get(), &count);
        EXPECT_EQ(table, nullptr) << c.what;
        // Does nothing on the expected null. It releases the table if a case is wrongly accepted,
        // since the check above does not end the test.
        free(table);
        EXPECT_EQ(count, 0u) << c.what;
        // A record that could not open the file has no name to give.
        EXPECT_TRUE(Contains(log, std::string(c.record) + (c.exists ? pkg : "")))
            << c.what << "\n"
            << log.Text();
    }
}

TEST(SubImageTable, TableCutByTheEndOfFileReadsAsAbsent)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    // No images are laid out but 14 slots are declared. Entry 0 is then written by hand, because
    // the test needs a name that fills its field and a length with no data behind it.
    auto file = BuildPackage({}, 14);
    FILE_STRUCT_S e{};
    memset(e.FileName, 'F', sizeof(e.FileName)); // a name filling its field
    e.FileLength = 7;
    e.FileOffset = 4096;
    UPDATE_EncodeEntry(&e, file.data() + PKG_TABLE_OFFSET);
    // The cut falls 20 bytes into entry 1, inside its name. The count word before the table stays
    // whole, so the reader still reports 14 entries.
    file.resize(PKG_TABLE_OFFSET + PKG_ENTRY_SIZE + 20); // entry 1 cut, 2..13 missing
    WriteFile(pkg, file);
    uint32_t count = 0;
    UniquePkgTrust trust = OpenRecord(pkg);
    UniqueBlock<FILE_STRUCT_S> table(UPDATE_ReadSubImageTable(trust.get(), &count));
    ASSERT_TRUE(table);
    EXPECT_EQ(count, 14u);
    // The explicit length is needed: the name has no terminator, and building the string from the
    // bare pointer would run on into the words after it.
    EXPECT_EQ(std::string(table.get()[0].FileName, 128), std::string(128, 'F'));
    EXPECT_EQ(table.get()[0].FileLength, 7u);
    for (uint32_t i = 1; i < 14; ++i) {
        EXPECT_EQ(table.get()[i].FileLength, 0u) << i;
    }
    // The updater records print a 128-character name without reading past its field; the
    // entry runs past the end of the file, so nothing is unpacked.
    TempLog log;
    EXPECT_EQ(UPDATE_UnpackUpdater(&table.get()[0], trust.get()), -1);
    EXPECT_TRUE(Contains(log, "]read FileName:" + std::string(128, 'F') +
                                  ", FileLength:7, FileOffset: 4096"))
        << log.Text();
    EXPECT_TRUE(Contains(log, "]unpack update to /tmp/busybox failed.")) << log.Text();
}

TEST(UnpackFile, CopiesPiecesAndStopsAtTheEnd)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    // Two whole chunks and 10 bytes follow the header, so a long extraction has to loop and end on
    // a short read.
    const Bytes data = RandomBytes(PKG_HEADER_SIZE + 2 * PKG_CHUNK_SIZE + 10, 5);
    WriteFile(pkg, data);
    struct Case {
        uint32_t offset;
        uint32_t length;
        size_t expected; // bytes that land in the destination
    } cases[] = {
        {4096, 262144, 262144},
        {4096, 262145, 262145},
        {4096, 0, 0},
        {4100, 3 * 262144, data.size() - 4100}, // runs past the end: copies to the end
        {static_cast<uint32_t>(data.size() + 5), 10, 0},
    };
    for (const auto &c : cases) {
        const std::string out = dir.File("out.bin");
        // Longer than the whole package, so a destination that was not truncated would show its
        // old tail in the size check.
        WriteFile(out, Bytes(999999, 0xEE)); // truncated by the extraction
        // A range that runs past the end of the package still returns 0, even when nothing was
        // copied. A caller that needs all the bytes has to compare sizes itself.
        ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), c.offset, c.length, out.c_str()), 0);
        Bytes got = ReadFile(out);
        ASSERT_EQ(got.size(), c.expected) << c.offset << "+" << c.length;
        // The last case starts beyond the end of the data, where even forming the iterator begin()
        // + offset is undefined, so it is left out of the comparison.
        if (c.expected > 0) {
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + c.offset));
        }
    }
    struct stat st {};
    // A new name is needed here: the mode given at creation has no effect on a file that already
    // exists, such as out.bin.
    const std::string fresh = dir.File("fresh.bin");
    // With the mask cleared, stat shows the mode the extraction asked for. A mask of 022 would
    // turn 0777 into 0755. The mask belongs to the whole process, so it is set again right after
    // the call.
    umask(0);
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096, 16, fresh.c_str()), 0);
    umask(022);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST(UnpackFile, Failures)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    WriteFile(pkg, RandomBytes(5000, 6));
    {
        TempLog log;
        EXPECT_EQ(UPDATE_UnpackFile(dir.File("none.bin").c_str(), 0, 1, dir.File("o").c_str()), -1);
        EXPECT_TRUE(Contains(log, "]Get Binfile: " + dir.File("none.bin") + " failed"))
            << log.Text();
    }
    {
        TempLog log;
        EXPECT_EQ(UPDATE_UnpackFile(pkg.c_str(), 0, 1, dir.File("no/such/dir").c_str()), -1);
        EXPECT_TRUE(
            Contains(log, "]open pszUnpackFileName file:" + dir.File("no/such/dir") + ". fail"));
    }
    {
        TempLog log;
        // This device opens normally and fails each write for lack of space, which reaches the
        // write error without filling a real disk.
        EXPECT_EQ(UPDATE_UnpackFile(pkg.c_str(), 0, 1, "/dev/full"), -1);
        EXPECT_TRUE(Contains(log, "]write new file fail")) << log.Text();
    }
    {
        TempLog log;
        // a directory (or FIFO, device) as the package is refused before any read
        EXPECT_EQ(UPDATE_UnpackFile(dir.Path().c_str(), 0, 1, dir.File("o").c_str()), -1);
        EXPECT_TRUE(Contains(log, "]" + dir.Path() + " is not a regular file, refused."))
            << log.Text();
    }
}

TEST(PackageLocation, Directory)
{
    // The size is the one passed for the destination and includes the terminator: "/tmp/" has 5
    // characters, so 6 is enough and 5 is refused with "max 4". A bare file name gives ".", and a
    // null record means that the log is not checked for that case.
    struct Case {
        const char *path;
        size_t size;
        int result;
        const char *dir;
        const char *record;
    } cases[] = {
        {"Program.bin", 512, 0, ".", nullptr},
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", nullptr},
        {"/tmp/Program.bin", 512, 0, "/tmp/", nullptr},
        // Only a final "Program.bin" is the file: the new updater reads DIR/Program.bin.
        {"/tmp/Program.bin.d/Program.bin", 512, 0, "/tmp/Program.bin.d/", nullptr},
        {"/mnt/usb/Program.bin/Program.bin", 512, 0, "/mnt/usb/Program.bin/", nullptr},
        {"/mnt/usb/fw_Program.bin.1", 512, -1, nullptr,
         "]update invalid bin file /mnt/usb/fw_Program.bin.1 (no Program.bin)."},
        {"/mnt/usb/fw_Program.bin", 512, -1, nullptr,
         "]update invalid bin file /mnt/usb/fw_Program.bin (no Program.bin)."},
        {"/mnt/usb/program.bin", 512, -1, nullptr,
         "]update invalid bin file /mnt/usb/program.bin (no Program.bin)."},
        {"/tmp/Program.bin", 1, -1, nullptr, nullptr},
        {"/tmp/Program.bin", 5, -1, nullptr,
         "]update invalid bin file /tmp/Program.bin (unexpected size 5, max 4)."},
        {"/tmp/Program.bin", 6, 0, "/tmp/", nullptr},
    };
    for (const auto &c : cases) {
        char dir[512];
        TempLog log;
        EXPECT_EQ(UPDATE_GetPkgDir(c.path, dir, c.size), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_STREQ(dir, c.dir) << c.path;
        }
        if (c.record != nullptr) {
            EXPECT_TRUE(Contains(log, c.record)) << log.Text();
        }
    }
    // The directory part is 1 + 511 + 1 = 513 characters, while a buffer of 512 holds 511 and the
    // terminator.
    const std::string longPath = "/" + std::string(511, 'd') + "/Program.bin";
    char dir[512];
    TempLog log;
    EXPECT_EQ(UPDATE_GetPkgDir(longPath.c_str(), dir, sizeof(dir)), -1);
    EXPECT_TRUE(Contains(log, "(unexpected size 513, max 511).")) << log.Text();
}

TEST(PackageLocation, Relocation)
{
    auto fsType = [](const char *path) {
        struct statfs st {};
        // The type is narrowed to 32 bits because 0x858458f6 has its top bit set and would be
        // sign-extended where f_type is a signed 32-bit field. A failed statfs gives 0, which
        // counts as not in RAM.
        return statfs(path, &st) == 0 ? static_cast<uint32_t>(st.f_type) : 0u;
    };
    auto inRam = [&](const char *path) {
        uint32_t t = fsType(path);
        return t == PKG_FS_TMPFS || t == PKG_FS_RAMFS;
    };
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0);
    if (inRam("/dev/shm")) {
        EXPECT_EQ(UPDATE_NeedRelocate("/dev/shm"), 0);
    }
    // Any path on a file system that is not in RAM: the unit binary, else the kernel's /proc.
    char self[512] = {};
    // readlink writes no terminator. The zeroed array and the byte held back from the size supply
    // it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The build directory may itself be in RAM, so the test binary is not always usable. If
    // neither candidate is on another file system, the part below is skipped instead of failing on
    // such a machine.
    const char *onDisk =
        !inRam(self) ? self : (!inRam("/proc/version") ? "/proc/version" : nullptr);
    if (onDisk != nullptr) {
        TempLog log;
        EXPECT_EQ(UPDATE_NeedRelocate(onDisk), 1);
        char type[32];
        snprintf(type, sizeof(type), " in fs 0x%lx ", static_cast<unsigned long>(fsType(onDisk)));
        EXPECT_TRUE(Contains(log, std::string("]update file ") + onDisk + type));
        EXPECT_TRUE(Contains(log, "(neither 0x1021994 nor 0x858458f6).")) << log.Text();
    }
    TempLog log;
    // When the file system cannot be determined the answer is to relocate, and the reason goes
    // into the log. The result alone does not tell this case from a file on disk.
    EXPECT_EQ(UPDATE_NeedRelocate("/no/such/Program.bin"), 1);
    EXPECT_TRUE(Contains(log, "]update check fs of file /no/such/Program.bin error No such file or "
                              "directory."))
        << log.Text();
}

TEST(PackageLocation, HardLink)
{
    TempDir dir;
    WriteFile(dir.File("Program.bin"), Bytes(10, 1));
    PKG_LINK_S link{};
    snprintf(link.szLinkName, sizeof(link.szLinkName), "%s/lnAll.bin", dir.Path().c_str());
    snprintf(link.szTarget, sizeof(link.szTarget), "%s/Program.bin", dir.Path().c_str());
    {
        TempLog log;
        EXPECT_EQ(UPDATE_CreatePkgLink(&link), 0);
        EXPECT_TRUE(Contains(log, std::string("[update_comm.cpp ")));
        EXPECT_TRUE(
            Contains(log, std::string("]create hard link ") + link.szLinkName + " success"));
    }
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(link.szLinkName, &a), 0);
    ASSERT_EQ(stat(link.szTarget, &b), 0);
    // Equal inode numbers within one directory show a second name for the same file; a copy would
    // have an inode of its own.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // The target missing: no link, and the system's error text.
    PKG_LINK_S missing = link;
    snprintf(missing.szTarget, sizeof(missing.szTarget), "%s/none.bin", dir.Path().c_str());
    TempLog log;
    EXPECT_EQ(UPDATE_CreatePkgLink(&missing), -1);
    EXPECT_TRUE(Contains(log, std::string("]failed to create hard link ") + link.szLinkName +
                                  " for " + missing.szTarget + ", error No such file or directory"))
        << log.Text();
}

TEST(PackageLocation, HardLinkReplacesWhatAnEarlierRunLeft)
{
    TempDir dir;
    WriteFile(dir.File("Program.bin"), Bytes(10, 1));
    WriteFile(dir.File("kept"), Bytes(3, 7));
    PKG_LINK_S link{};
    snprintf(link.szLinkName, sizeof(link.szLinkName), "%s/lnAll.bin", dir.Path().c_str());
    snprintf(link.szTarget, sizeof(link.szTarget), "%s/Program.bin", dir.Path().c_str());
    const std::string kept = dir.File("kept");
    // Each case plants something at the link name and gives the expected result. Files and
    // symbolic links are replaced, but a directory is refused and stays as it was.
    struct Case {
        const char *what;
        std::function<void()> leave;
        int result;
    } cases[] = {
        {"a link of ours", [&] { ASSERT_EQ(::link(link.szTarget, link.szLinkName), 0); }, 0},
        {"an old package", [&] { WriteFile(link.szLinkName, Bytes(5, 2)); }, 0},
        {"a dangling symbolic link",
         [&] { ASSERT_EQ(symlink((dir.Path() + "/gone").c_str(), link.szLinkName), 0); }, 0},
        {"a symbolic link to another file",
         [&] { ASSERT_EQ(symlink(kept.c_str(), link.szLinkName), 0); }, 0},
        {"a directory", [&] { ASSERT_EQ(mkdir(link.szLinkName, 0755), 0); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An ASSERT that fails inside the lambda leaves only the lambda. The loop goes on, so
        // later failures of the same case may just follow from a setup that did not work.
        c.leave();
        TempLog log;
        EXPECT_EQ(UPDATE_CreatePkgLink(&link), c.result);
        struct stat a {
        }, b{};
        // lstat looks at the name itself. With stat, a symbolic link left in place would be
        // followed and the check would describe the file it points to.
        ASSERT_EQ(lstat(link.szLinkName, &a), 0);
        ASSERT_EQ(stat(link.szTarget, &b), 0);
        if (c.result == 0) {
            EXPECT_EQ(a.st_ino, b.st_ino);
            // Clears the name for the next case: link, symlink and mkdir fail when something is
            // already there.
            EXPECT_EQ(unlink(link.szLinkName), 0);
        } else {
            EXPECT_TRUE(S_ISDIR(a.st_mode));
            EXPECT_TRUE(Contains(log, std::string("]package link ") + link.szLinkName +
                                          " exists and is no link, not replaced"))
                << log.Text();
            // rmdir removes only an empty directory, so its success also shows that nothing was
            // put inside it.
            EXPECT_EQ(rmdir(link.szLinkName), 0);
        }
        // What a symbolic link named is never touched.
        EXPECT_EQ(ReadFile(kept), Bytes(3, 7));
    }
}

TEST(PackageCrcFile, PayloadCrcAcrossChunks)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    // The sizes sit on both sides of 262144 and go past twice that value, where a loop that reads
    // in pieces could drop or repeat a byte. Size 0 is a file that ends with its header.
    struct Case {
        size_t payload;
    } cases[] = {{0}, {1}, {262143}, {262144}, {262145}, {2 * 262144 + 7}};
    for (const auto &c : cases) {
        // The header is random too and need not be valid, because the count takes in only what
        // lies behind it.
        Bytes file = RandomBytes(PKG_HEADER_SIZE + c.payload, static_cast<unsigned>(c.payload));
        WriteFile(pkg, file);
        int fd = open(pkg.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint32_t crc = 0;
        ASSERT_EQ(FUNC_CountFileCrc(fd, &crc), 0);
        // The expected value is computed in a single call over the whole payload, so it does not
        // depend on how the file is split into reads.
        EXPECT_EQ(crc, FUNC_PkgCrc32Byte(PKG_CRC_INIT, file.data() + PKG_HEADER_SIZE, c.payload))
            << c.payload;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(file.size())); // left at the end
        close(fd);
    }
    // No payload at all: the start value.
    WriteFile(pkg, Bytes(100, 0));
    int fd = open(pkg.c_str(), O_RDONLY);
    uint32_t crc = 0;
    ASSERT_EQ(FUNC_CountFileCrc(fd, &crc), 0);
    EXPECT_EQ(crc, 0xFFFFFFFFu);
    close(fd);
    // The 100-byte file is shorter than a header and its CRC is the start value 0xFFFFFFFF, or
    // 4294967295. A stored value equal to that is accepted, so a match does not prove that there
    // is a payload.
    EXPECT_EQ(UPDATE_CheckCrc(4294967295u, pkg.c_str()), 0);
    EXPECT_EQ(UPDATE_CheckCrc(0, pkg.c_str()), -1);
    uint32_t dummy = 0;
    EXPECT_EQ(FUNC_CountFileCrc(-1, &dummy), -1);
}

TEST(PackageCrcFile, CheckCrcAcceptsTheStoredValueAndRefusesChangedPayload)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    const Bytes file = BuildPackage({{3, "uImage.bin", RandomBytes(300000, 9)}}, 11);
    const uint32_t stored = StoredCrc(file);
    // The CRC begins at the first payload byte, so changes in the header pass and changes behind
    // it do not. Offset 140 in an entry is its last word: 128 bytes of name, then length, file
    // offset and flash offset at 128, 132 and 136.
    struct Case {
        const char *what;
        size_t offset; // byte flipped, or SIZE_MAX for none
        int result;
    } cases[] = {
        {"intact", SIZE_MAX, 0},
        {"reserved word of an entry", PKG_TABLE_OFFSET + 3 * PKG_ENTRY_SIZE + 140, 0},
        {"last header byte", PKG_HEADER_SIZE - 1, 0},
        {"first payload byte", PKG_HEADER_SIZE, -1},
        {"byte after the first chunk", PKG_HEADER_SIZE + PKG_CHUNK_SIZE, -1},
        {"last byte", file.size() - 1, -1},
    };
    for (const auto &c : cases) {
        Bytes f = file;
        if (c.offset != SIZE_MAX) {
            // One flipped bit is enough, as a CRC-32 detects any single-bit change; the refusals
            // cannot be missed through a chance collision.
            f[c.offset] ^= 0x01;
        }
        WriteFile(pkg, f);
        TempLog log;
        EXPECT_EQ(UPDATE_CheckCrc(stored, pkg.c_str()), c.result) << c.what;
        // The record with both values is expected for the accepted cases as well as the refused
        // ones.
        EXPECT_TRUE(
            Contains(log, "]Read head crc: " + std::to_string(stored) + ", count file crc: "))
            << log.Text();
    }
    TempLog log;
    // A package that cannot be opened returns -1 just like a mismatch, so the log is what tells
    // the two apart. For a directory it holds two records, the refusal and the failed open.
    EXPECT_EQ(UPDATE_CheckCrc(stored, dir.File("gone.bin").c_str()), -1);
    EXPECT_TRUE(Contains(log, "]open file " + dir.File("gone.bin") + " failed!")) << log.Text();
    EXPECT_EQ(UPDATE_CheckCrc(stored, dir.Path().c_str()), -1); // a directory is refused
    EXPECT_TRUE(Contains(log, "]" + dir.Path() + " is not a regular file, refused.")) << log.Text();
    EXPECT_TRUE(Contains(log, "]open file " + dir.Path() + " failed!")) << log.Text();
}
