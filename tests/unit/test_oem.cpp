// OEM customization: manufacturing line keys and identity lines, the language decision, the
// configuration information text and the capability file reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "oem/oem.h"
#include "runtime/log.h"

namespace {

// Captures the update log records and the console echo of one test.
class RecordCapture {
  public:
    // Points the global LogFile at a temporary file and starts the stdout capture. gtest allows
    // one stdout capture at a time, so two of these objects must not overlap.
    RecordCapture()
    {
        log_ = tmpfile();
        previous_ = LogFile;
        LogFile = log_;
        testing::internal::CaptureStdout();
    }
    // A capture that Stop() did not end has to be ended here, or the next one could not start.
    // LogFile is put back before the close so that it never refers to a closed stream.
    ~RecordCapture()
    {
        if (!stopped_) {
            (void)testing::internal::GetCapturedStdout();
        }
        LogFile = previous_;
        fclose(log_);
    }
    // Call this once, before Log() or Console(), which return empty strings until then. Reading
    // back from the start needs the rewind, which also lets the stream change from writing to
    // reading.
    void Stop()
    {
        console_ = testing::internal::GetCapturedStdout();
        stopped_ = true;
        std::string text;
        rewind(log_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), log_)) > 0) {
            text.append(buf, n);
        }
        log_text_ = text;
    }
    const std::string &Log() const { return log_text_; }
    const std::string &Console() const { return console_; }

  private:
    FILE *log_ = nullptr;
    // Belongs to whoever set LogFile earlier; it is restored but never closed here.
    FILE *previous_ = nullptr;
    bool stopped_ = false;
    std::string log_text_;
    std::string console_;
};

// Reads from the start whatever the current position. The int result keeps a 0xFF byte apart from
// EOF, and NUL bytes are kept.
std::string Slurp(FILE *file)
{
    std::string text;
    rewind(file);
    int c;
    while ((c = getc(file)) != EOF) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

TEST(ManuLineKey, IsTheFirstRunOfNonColons)
{
    struct Case {
        std::string line;
        std::string key;
    };
    // Leading colons are skipped and the key runs to the next colon or the end of the text. Spaces
    // and line ends are ordinary characters, so a line with no colon keeps its "\n" in the key.
    const Case cases[] = {
        {"MAC_ADDRESS:00:11:22\n", "MAC_ADDRESS"},
        {"::MAC_ADDRESS:x\n", "MAC_ADDRESS"},
        {"MAC_ADDRESS\n", "MAC_ADDRESS\n"},
        {"  MAC_ADDRESS:x\n", "  MAC_ADDRESS"},
        {"\n", "\n"},
        {"", ""},
        {":::", ""},
        {"key", "key"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_ManuLineKey(c.line), c.key) << c.line;
    }
}

TEST(ManuIdentity, KeyMustBeginWithTheName)
{
    struct Case {
        std::string key;
        int index;
    };
    // The comparison is a case-sensitive prefix match: MAC_ADDRESS_2 and a key with a trailing
    // line end still give 1, while a leading space or a name one letter short gives -1.
    const Case cases[] = {
        {"DEVICE_SERIAL_NUMBER", 0},
        {"MAC_ADDRESS", 1},
        {"BOARD_SERIAL_NUMBER", 2},
        {"MAC_ADDRESS_2", 1},
        {"MAC_ADDRESS\n", 1},
        {" MAC_ADDRESS", -1},
        {"MAC_ADDRES", -1},
        {"mac_address", -1},
        {"OEM_NAME", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_ManuIdentityIndex(c.key), c.index) << c.key;
    }
    EXPECT_STREQ(UPDATE_ManuIdentityCmd(1), "cat /proc/nvram | grep MAC_ADDRESS");
}

// The nvram as the lookup sees it: index -> first matching line, absent when not listed.
std::map<int, std::string> g_nvram;

// Stands in for the nvram query: it returns 0 with the line copied, cut to size if needed, or -1
// with an empty buffer. Each test assigns the whole of g_nvram before calling Adapt, so nothing is
// left from the test before.
int FakeLookup(int index, char *buf, size_t size)
{
    auto it = g_nvram.find(index);
    if (it == g_nvram.end()) {
        buf[0] = '\0';
        return -1;
    }
    snprintf(buf, size, "%s", it->second.c_str());
    return 0;
}

std::string Adapt(const std::string &input)
{
    FILE *in = tmpfile();
    FILE *out = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    // After the write the position is at the end of the file, so without this the function would
    // read no lines.
    rewind(in);
    EXPECT_EQ(UPDATE_AdaptManuLines(in, out, FakeLookup), 0);
    std::string text = Slurp(out);
    fclose(in);
    fclose(out);
    return text;
}

TEST(AdaptManuLines, ReplacesIdentityLinesAndCopiesTheRest)
{
    // Index 2 is left out on purpose of the lookup, so a BOARD_SERIAL_NUMBER line must come
    // through as it was.
    g_nvram = {{0, "DEVICE_SERIAL_NUMBER=SN-DEVICE\n"}, {1, "MAC_ADDRESS=00:aa:bb:cc:dd:ee\n"}};
    // The 17 characters plus the literal's own terminator make 18, so with the added one the line
    // holds two NUL bytes before "tail". Code that took the line for a C string would lose the
    // rest of it.
    const std::string oemLine = std::string("OEM_NAME:Acme \t\r\x01", 18) + '\0' + "tail\n";
    struct Case {
        std::string name;
        std::string input;
        std::string output;
    };
    // A match replaces the whole line with the nvram text, including its "=" and line end, so a
    // last line that had no line end gains one.
    const Case cases[] = {
        {"in order", "DEVICE_SERIAL_NUMBER:SN-OEM\n" + oemLine + "MAC_ADDRESS:ff:ff\n",
         "DEVICE_SERIAL_NUMBER=SN-DEVICE\n" + oemLine + "MAC_ADDRESS=00:aa:bb:cc:dd:ee\n"},
        {"key longer than the name", "MAC_ADDRESS_EXT:1\n", "MAC_ADDRESS=00:aa:bb:cc:dd:ee\n"},
        {"no colon", "MAC_ADDRESS\n", "MAC_ADDRESS=00:aa:bb:cc:dd:ee\n"},
        {"leading colons skipped", ":MAC_ADDRESS:1\n", "MAC_ADDRESS=00:aa:bb:cc:dd:ee\n"},
        {"leading spaces", "  MAC_ADDRESS:1\n", "  MAC_ADDRESS:1\n"},
        {"not in nvram", "BOARD_SERIAL_NUMBER:B1\r\n", "BOARD_SERIAL_NUMBER:B1\r\n"},
        {"last line without line end", "MAC_ADDRESS:1", "MAC_ADDRESS=00:aa:bb:cc:dd:ee\n"},
        {"empty lines", "\n\n::\n", "\n\n::\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Adapt(c.input), c.output) << c.name;
    }
}

TEST(AdaptManuLines, LongLineIsTwoPieces)
{
    g_nvram = {{1, "MAC_ADDRESS=00:aa\n"}};
    // 511 characters are the most one piece holds, so the text after them starts a new piece with
    // its own key check.
    const std::string first(511, 'x');
    // The second piece starts with an identity name and is examined on its own.
    EXPECT_EQ(Adapt(first + "MAC_ADDRESS:1\nOEM:2\n"), first + "MAC_ADDRESS=00:aa\nOEM:2\n");
    // An identity line whose tail is a second piece: the head is replaced, the tail kept.
    const std::string longMac = "MAC_ADDRESS:" + std::string(520, 'y') + "\n";
    // longMac has 12 + 520 + 1 = 533 characters. The first 511 are replaced by the nvram line, and
    // the other 22, 21 times 'y' and the line end, do not match a name and are copied.
    EXPECT_EQ(Adapt(longMac), "MAC_ADDRESS=00:aa\n" + longMac.substr(511));
}

TEST(AdaptManuLines, ValueWithoutLineEndDoesNotJoinTheNextLine)
{
    g_nvram = {{1, "MAC_ADDRESS=00:aa"}};
    // The lookup text has no line end here, so one must be added or OEM:2 would run on behind the
    // address.
    EXPECT_EQ(Adapt("MAC_ADDRESS:1\nOEM:2\n"), "MAC_ADDRESS=00:aa\nOEM:2\n");
}

TEST(ParseLangNumber, ReadsLikeTheDeviceLibrary)
{
    struct Case {
        const char *text;
        bool ok;
        uint32_t value;
    };
    // Leading blanks and one sign are accepted and reading stops at the first non-digit. A
    // negative number wraps, so -1 becomes 0xFFFFFFFF, while a number too large for 32 bits stays
    // at that maximum. A sign with no digit right after it is no number.
    const Case cases[] = {
        {"3", true, 3},
        {"  42", true, 42},
        {"\t+7", true, 7},
        {"12abc", true, 12},
        {"-1", true, 0xFFFFFFFFu},
        {"4294967295", true, 0xFFFFFFFFu},
        {"4294967296", true, 0xFFFFFFFFu},
        {"99999999999999999999999", true, 0xFFFFFFFFu},
        {"x1", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {" + 1", false, 0},
    };
    for (const auto &c : cases) {
        // Starts at a value no row expects, so the failing rows prove that the result is set to 0
        // and not left alone.
        uint32_t value = 123;
        EXPECT_EQ(UPDATE_ParseLangNumber(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(CheckLanguage, CurrentMustBeInTheSupportedSet)
{
    struct Case {
        uint32_t support;
        uint8_t current;
        LANGUAGE_CHECK_E result;
    };
    // The support value is a bit set in which bit n stands for language n: 3 holds 0 and 1, so 2
    // is refused. A set of 0 means none was given and lets any current number pass except 255,
    // which marks no current language. 40 has no bit in 32, so even the full set refuses it.
    const Case cases[] = {
        {3, 1, LANGUAGE_CHECK_OK},
        {3, 2, LANGUAGE_CHECK_NOT_SUPPORTED},
        {0, 0, LANGUAGE_CHECK_OK},
        {0, 255, LANGUAGE_CHECK_NONE_GIVEN},
        {3, 255, LANGUAGE_CHECK_OK},
        {0, 40, LANGUAGE_CHECK_OK},
        {0xFFFFFFFFu, 40, LANGUAGE_CHECK_NOT_SUPPORTED},
        {0xFFFFFFFFu, 31, LANGUAGE_CHECK_OK},
        {0x80000000u, 31, LANGUAGE_CHECK_OK},
        {0x7FFFFFFFu, 31, LANGUAGE_CHECK_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        // Printed as a uint8_t, the number would appear as a character.
        EXPECT_EQ(UPDATE_CheckLanguage(c.support, c.current), c.result)
            << c.support << " " << int{c.current};
    }
}

TEST(BuildCfgInfo, LinesPresentByTheSettings)
{
    struct Case {
        uint32_t support;
        uint8_t current;
        std::string middle;
    };
    // The support line is lowercase hexadecimal without a prefix and is left out for 0. The
    // default line is left out for 40 and 255 but kept for 31, whose code is empty.
    const Case cases[] = {
        {3, 1, "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n"},
        {0, 0, "DEFAULT_LANGUAGE:ZH\r\n"},
        {0, 2, "DEFAULT_LANGUAGE:ZH_TW\r\n"},
        {0, 31, "DEFAULT_LANGUAGE:\r\n"},
        {0, 40, ""},
        {0xFFFFFFFFu, 255, "SUPPORT_LANGUAGE:ffffffff\r\n"},
        {0x1A0, 27, "DEFAULT_LANGUAGE:CRO\r\nSUPPORT_LANGUAGE:1a0\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_BuildCfgInfo(c.support, c.current),
                  "@@\r\nE_CONFIG_VER:1.00\r\n" + c.middle + "$$\r\n");
    }
}

TEST(LanguageTable, SlotHoldsItsNumber)
{
    for (uint32_t i = 0; i < LANGUAGE_COUNT; ++i) {
        // Each entry must sit at the index equal to its number, or a lookup by index would give
        // another language's code.
        EXPECT_EQ(LanguageTable[i].LangId, i);
    }
    EXPECT_STREQ(LanguageTable[23].LangCode, "DU");
    EXPECT_STREQ(LanguageTable[30].LangCode, "");
}

class XmlLanguageTest : public testing::Test {
  protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // directory. The file itself is not created here, and the test for an absent file depends
        // on that.
        dir_ = std::filesystem::temp_directory_path() / ("oem_xml_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "devcap.xml").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Write(const std::string &text)
    {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }
    std::filesystem::path dir_;
    std::string path_;
};

// Passing an empty string leaves that part out, which is how the cases without a node are made.
// The unrelated element ahead of them makes the reader search past other nodes.
std::string Devcap(const std::string &custom, const std::string &current)
{
    return "<?xml version=\"1.0\"?>\n<DevCap>\n  <Other a=\"1\"><x>y</x></Other>\n" + custom +
           current + "</DevCap>\n";
}

TEST_F(XmlLanguageTest, Decisions)
{
    struct Case {
        std::string name;
        std::string xml;
        int result;
        uint32_t support;
        uint8_t current;
        std::string records; // echoed records, in order
    };
    const std::string s3 = "<ACustomCfg SupportLanguage=\"3\"/>\n";
    auto cur = [](const std::string &t) {
        return "<Ui><CurLanguage>" + t + "</CurLanguage></Ui>\n";
    };
    // Rows returning -1 leave support at 0 and current at 255, even where the file held a 3. Text
    // that is not a number is recorded but still returns 0. 256 is cut to 8 bits and becomes
    // language 0, which bit 0 of the set allows. In the row with two custom nodes the first one's
    // 2 allows language 1; the second one's 1 would not.
    const Case cases[] = {
        {"english", Devcap(s3, cur("1")), 0, 3, 1, ""},
        {"not supported", Devcap(s3, cur("2")), -1, 0, 255,
         "Default language(2) is not in support language(3).\n"},
        {"no custom node", Devcap("", cur("0")), 0, 0, 0, "A custom node is NULL.\n"},
        {"nothing given", Devcap("<ACustomCfg Other=\"1\"/>", ""), -1, 0, 255,
         "Current language node is NULL.\nDefault and support language are inexistence.\n"},
        {"not a number", Devcap(s3, cur("x1")), 0, 3, 255,
         "Failed to change current language(x1).\n"},
        {"31 with empty code", Devcap("", cur("31")), 0, 0, 31, "A custom node is NULL.\n"},
        {"40 without a set", Devcap("", cur("40")), 0, 0, 40, "A custom node is NULL.\n"},
        {"40 with a set", Devcap(s3, cur("40")), -1, 0, 255,
         "Default language(40) is not in support language(3).\n"},
        {"256 is language 0", Devcap("<ACustomCfg SupportLanguage=\"1\"/>", cur("256")), 0, 1, 0,
         ""},
        {"all languages", Devcap("<ACustomCfg SupportLanguage=\"4294967295\"/>", cur("5")), 0,
         0xFFFFFFFFu, 5, ""},
        {"first word of spaced text", Devcap(s3, cur("\n  1  \n")), 0, 3, 1, ""},
        {"empty current element", Devcap(s3, "<CurLanguage></CurLanguage>"), 0, 3, 255, ""},
        {"first element wins",
         Devcap("<A><ACustomCfg SupportLanguage=\"2\"/></A><ACustomCfg SupportLanguage=\"1\"/>",
                cur("1") + cur("0")),
         0, 2, 1, ""},
        {"malformed", "<DevCap><ACustomCfg SupportLanguage=\"3\"></DevCap>", -1, 0, 255,
         "XmlNode is NULL.\n"},
    };
    for (const auto &c : cases) {
        Write(c.xml);
        RecordCapture capture;
        uint32_t support = 0;
        uint8_t current = 255;
        int result = UPDATE_ReadXmlLanguage(path_.c_str(), &support, &current);
        // Stopped before the checks, because a failure message printed during the capture would be
        // swallowed.
        capture.Stop();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(support, c.support) << c.name;
        EXPECT_EQ(int{current}, int{c.current}) << c.name;
        EXPECT_EQ(capture.Console(), c.records) << c.name;
    }
}

TEST_F(XmlLanguageTest, MissingFile)
{
    RecordCapture capture;
    // A nonzero start value shows that the failed call did not write to it.
    uint32_t support = 7;
    uint8_t current = 7;
    EXPECT_EQ(UPDATE_ReadXmlLanguage(path_.c_str(), &support, &current), -1);
    capture.Stop();
    EXPECT_EQ(capture.Console(), path_ + " inexistence\n");
    // The console text is compared in full, but the log is searched, so a record there may have
    // other text around the message.
    EXPECT_NE(capture.Log().find(path_ + " inexistence\n"), std::string::npos);
    EXPECT_EQ(support, 7u);
}

} // namespace
