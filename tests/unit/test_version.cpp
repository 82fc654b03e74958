// Version grammar and comparison, the compatible-board check and the upgrade decision.
#include "package/package.h"
#include "sandbox_only.h"
#include "temp_log.h"
#include "version/compat.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

// True when the records so far hold the text.
bool Contains(TempLog &log, const std::string &text)
{
    return log.Text().find(text) != std::string::npos;
}
} // namespace

TEST(VerParse, GrammarRowsAndReducedStrings)
{
    struct Case {
        const char *version;
        int fits;
        const char *type;
        const char *value;
        int c;
    } cases[] = {
        {"B3122", 1, "31000", "422000000", 0},
        {"B3122C00101", 1, "31001", "422000001", 1},
        {"B3122L03", 1, "31000", "422000300", 0},
        {"B3122L03C00202", 1, "31002", "422000302", 0}, // C after L leaves the flag
        {"B3122P15", 1, "31000", "422150000", 0},
        {"B3122P15C00101", 1, "31001", "422150001", 1},
        {"B3122P15L02", 1, "31000", "422150200", 0},
        {"B3122P15L02C00101", 1, "31001", "422150201", 0},
        {"B3122P15C00101+anything", 1, "31001", "422150001", 1}, // nothing read after C
        {"B31", 1, "31000", "4", 0},
        {"B", 1, "", "4", 0},
        {"B3122P1", 1, "31000", "4221", 0},
        {"B3122C001", 1, "31001", "4220000", 1},
        {"D3122", 1, "31000", "022000000", 0},
        {"A3122", 1, "31000", "122000000", 0},
        {"T3122", 1, "31000", "222000000", 0},
        {"C3122", 1, "31000", "322000000", 0},
        {"R3122", 1, "31000", "422000000", 0},
        {"E3122", 1, "31000", "522000000", 0},
        {"F3122", 1, "31000", "522000000", 0},
        {"", 0, nullptr, nullptr, 0},
        {"b3122", 0, nullptr, nullptr, 0},
        {"X3122", 0, nullptr, nullptr, 0},
        {"B3122X", 0, nullptr, nullptr, 0},
        {"B3122 ", 0, nullptr, nullptr, 0},
        {"B3122P15X", 0, nullptr, nullptr, 0},
        {"B3122P15P01", 0, nullptr, nullptr, 0},
        {"B3122L03X", 0, nullptr, nullptr, 0},
        {"B3122L03P01", 0, nullptr, nullptr, 0},
        {"B3122P15L02X", 0, nullptr, nullptr, 0},
        {"B3122P15L02L01", 0, nullptr, nullptr, 0},
        {"B3122p15", 0, nullptr, nullptr, 0},
    };
    for (const auto &c : cases) {
        char value[VER_VALUE_SIZE];
        char type[VER_TYPE_SIZE];
        int flag = 0;
        // Exact-size copies so that a read past the terminator is caught by ASan.
        std::unique_ptr<char[]> exact(new char[strlen(c.version) + 1]);
        memcpy(exact.get(), c.version, strlen(c.version) + 1);
        ASSERT_EQ(VER_Parse(exact.get(), value, type, &flag), c.fits) << c.version;
        if (c.fits == 1) {
            EXPECT_STREQ(type, c.type) << c.version;
            EXPECT_STREQ(value, c.value) << c.version;
            EXPECT_EQ(flag, c.c) << c.version;
        }
    }
}

TEST(VerCompare, Decisions)
{
    struct Case {
        const char *image;
        const char *board;
        int result;
    } cases[] = {
        {"B3122P15", "B3122P10", 1},
        {"B3122P10", "B3122P15", -1},
        {"B3122P15", "B3122P15", 0},
        {"B3123", "B3122P15C00101", 1},          // board C only: reduced lengths
        {"B3122P15C00101", "B3122P15", -1},      // image C only: full lengths, types differ
        {"B3122P15C00102", "B3122P15C00101", 1}, // both C: full lengths, last digits count
        {"B3123P00", "B3115P00", 1},             // board below "41600": reduced
        {"A3120", "B3110", -1},                  // lower release class never wins
        {"E3122", "B3122", 1},
        {"R3122", "B3122", 0},
        {"F3122", "E3122", 0},
        {"D3122", "A3122", -1},
        {"C3122", "T3122", 1},
        // C segment after L: code and digits are read but the flag stays 0.
        {"B3122P15L02C00102", "B3122P15L02C00101", 1},
        {"B3122P15L02C00202", "B3122P15L02C00101", -1},
        // The "41600" boundary: exactly 41600.. is not below it (full lengths, the code counts);
        // 41599.. is (reduced lengths ignore it); a shorter "4160" sorts below too.
        {"B3116L00C00202", "B3116L00C00101", -1},
        {"B3115L00C00202", "B3115L00C00101", 0},
        {"B3116P00C00202", "B3116P0", 1},
        // A trailing T on either side bypasses the comparison.
        {"B3122P15T", "B3122P20", 1},
        {"B3122", "B3125T", 1},
        {"xT", "garbage", 1},
        // Strings that do not fit the grammar.
        {"b3122", "B3122", 0},
        {"B3122", "X1", 0},
        {"", "B3122", 0},
        {"B3122", "", 0},
        {"B31", "B31", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VER_Compare(c.image, c.board), c.result) << c.image << " vs " << c.board;
    }
    EXPECT_EQ(VER_Compare(nullptr, "B3122"), -1);
    EXPECT_EQ(VER_Compare("B3122", nullptr), -1);
}

TEST(VerCompare, RecordsNameTheVersions)
{
    TempLog log;
    EXPECT_EQ(VER_Compare("b3122", "B3122"), 0);
    EXPECT_TRUE(Contains(log, "[ver_cmp.cpp ")) << log.Text();
    EXPECT_TRUE(Contains(log, "]Invalid img version b3122")) << log.Text();
    EXPECT_EQ(VER_Compare("B3122", "Z"), 0);
    EXPECT_TRUE(Contains(log, "]Invalid board version Z")) << log.Text();
    EXPECT_EQ(VER_Compare("B3122P15", "B3122P10"), 1);
    EXPECT_TRUE(Contains(log, "]Image version B3122P15 (Type 31000, Value 422150000, C 0), Board "
                              "version B3122P10 (Type 31000, Value 422100000, C 0)"))
        << log.Text();
}

namespace {

// The list in a heap block of exactly 1792 bytes, NUL-padded, so reads past it are caught.
std::unique_ptr<char[]> CompatList(const std::string &text)
{
    std::unique_ptr<char[]> buf(new char[PKG_COMPAT_LIST_LEN]());
    memcpy(buf.get(), text.data(), std::min(text.size(), PKG_COMPAT_LIST_LEN));
    return buf;
}

std::string Names(int count, const std::string &last)
{
    std::string s;
    for (int i = 1; i < count; ++i) {
        s += "OTHER" + std::to_string(i) + "$";
    }
    return s + last;
}

} // namespace

TEST(CheckBoardType, Lists)
{
    const std::string long19 = "ABCDEFGHIJKLMNOPQRS";
    struct Case {
        std::string list;
        std::string board;
        int result;
    } cases[] = {
        {"NVR1$NVR2$NVR3", "NVR2", 0},
        {"NVR1$NVR2", "NVR3", -1},
        {"NVR1", "NVR", -1},        // a longer name does not match a prefix
        {"NVR", "NVR1", -1},        // nor a shorter one
        {"NVR1 $NVR2", "NVR1", -1}, // trailing space counts
        {"", "", 0},                // an empty text is one empty name
        {"", "NVR1", -1},
        {"NVR1$", "", 0}, // trailing '$': an empty last name
        {"NVR1$", "NVR2", -1},
        {"NVR1$$NVR2", "", 0},
        {long19 + "TUV", long19, 0}, // only 19 characters of a name count
        {long19 + "TUV", long19 + "XYZ", 0},
        {long19, long19 + "XYZ", 0},
        {"ABCDEFGHIJKLMNOPQR", long19, -1},
        {"Unknown", "Unknown", 0},
        {Names(64, "TARGET"), "TARGET", 0}, // the 64th name is still examined
        {Names(65, "TARGET"), "TARGET", -1},
    };
    for (const auto &c : cases) {
        auto buf = CompatList(c.list);
        EXPECT_EQ(UPDATE_CheckBoardType(buf.get(), c.board.c_str()), c.result)
            << "'" << c.list << "' / '" << c.board << "'";
    }
}

TEST(CheckBoardType, ListFillingTheFieldEndsAtItsEnd)
{
    // 63 names of 27 characters with separators, then a 28-character name up to byte 1792.
    std::string text;
    for (int i = 0; i < 63; ++i) {
        text += std::string(27, static_cast<char>('a' + i % 26)) + "$";
    }
    text += std::string(19, 'Z') + "123456789";
    ASSERT_EQ(text.size(), PKG_COMPAT_LIST_LEN);
    auto buf = CompatList(text);
    EXPECT_EQ(UPDATE_CheckBoardType(buf.get(), std::string(19, 'Z').c_str()), 0);
    auto buf2 = CompatList(text);
    TempLog log;
    EXPECT_EQ(UPDATE_CheckBoardType(buf2.get(), "none"), -1);
    EXPECT_TRUE(Contains(log, "]Board type is not compatible.")) << log.Text();
    EXPECT_TRUE(
        Contains(log, "]Get compatible board type: ZZZZZZZZZZZZZZZZZZZ, pszBoardType: none"));
}

TEST(DecideUpdate, Results)
{
    struct Case {
        const char *head;
        const char *list;
        int force;
        const char *localPub;
        const char *board;
        int result;
        uint32_t crc; // starts at 77: a head text without crcSum leaves it
        const char *record;
    } cases[] = {
        {"inner$x$B3123$123", "NVR$DVR", 0, "B3122", "DVR", 0, 123, "]Board Compatible"},
        {"inner$x$B3121$123$more", "DVR", 0, "B3122", "DVR", -2, 123,
         "]Local version bigger than or equal as update version, not need update!"},
        {"inner$x$B3122$4294967295", "DVR", 0, "B3122", "DVR", -2, 0xFFFFFFFFu, nullptr},
        {"inner$x$B3121$-1", "DVR", 1, "B3122", "DVR", 0, 0xFFFFFFFFu, nullptr},
        {"inner$x$B3123$5", "NVR", 1, "B3122", "DVR", -3, 5, "]Board type is not compatible."},
        {"inner$x", "DVR", 0, "B3122", "DVR", -2, 77, "]Invalid img version "},
        {"inner$x", "DVR", 1, "B3122", "DVR", 0, 77, nullptr},
        {"inner", "DVR", 0, "B3122", "DVR", -2, 77, nullptr},
        {"inner$x$B3123$", "DVR", 0, "B3122", "DVR", 0, 0, "]crcSum:, *puCrcNum:0"},
        {"inner$x$B3123P01T$9", "DVR", 0, "B3124", "DVR", 0, 9, nullptr},
    };
    for (const auto &c : cases) {
        char head[PKG_HEAD_TEXT_LEN] = {};
        memcpy(head, c.head, std::min(strlen(c.head), sizeof(head)));
        auto list = CompatList(c.list);
        uint32_t crc = 77;
        TempLog log;
        EXPECT_EQ(
            UPDATE_DecideUpdate(c.force, head, list.get(), &crc, c.localPub, "LOCALINN", c.board),
            c.result)
            << c.head;
        EXPECT_EQ(crc, c.crc) << c.head;
        if (c.record != nullptr) {
            EXPECT_TRUE(Contains(log, c.record)) << c.head << "\n" << log.Text();
        }
        EXPECT_STREQ(VersionInfo.szLocalPubVersion, c.localPub);
        EXPECT_STREQ(VersionInfo.szLocalInnerVersion, "LOCALINN");
    }
}

TEST(DecideUpdate, KeepsImageVersionAndSplitsInPlace)
{
    char head[PKG_HEAD_TEXT_LEN] = "IN-1$text$B3123P01$42";
    auto list = CompatList("NVR$DVR");
    uint32_t crc = 0;
    TempLog log;
    ASSERT_EQ(UPDATE_DecideUpdate(0, head, list.get(), &crc, "B3122", "IN-0", "DVR"), 0);
    EXPECT_STREQ(VersionInfo.szImagePubVersion, "B3123P01");
    EXPECT_STREQ(head, "IN-1");
    EXPECT_STREQ(list.get(), "NVR");
    // The summary spans lines on the console and is one record line in the log.
    EXPECT_TRUE(Contains(log,
                         "]BoardType:DVR,  Local InnerVersion: IN-0,  Image InnerVersion: IN-1,  "
                         "Local PubVersion: B3122,  Image PubVersion: B3123P01\n"))
        << log.Text();
}

TEST(DecideUpdate, HeadTextFillingItsFieldIsReadToItsEnd)
{
    std::unique_ptr<char[]> head(new char[PKG_HEAD_TEXT_LEN]);
    std::string text = "i$f$B3123$" + std::string(PKG_HEAD_TEXT_LEN - 10, '7');
    memcpy(head.get(), text.data(), PKG_HEAD_TEXT_LEN);
    auto list = CompatList("DVR");
    uint32_t crc = 0;
    EXPECT_EQ(UPDATE_DecideUpdate(1, head.get(), list.get(), &crc, "B3122", "x", "DVR"), 0);
    // crcSum keeps 16 significant characters: 7777777777777777 taken modulo 2^32.
    EXPECT_EQ(crc, static_cast<uint32_t>(7777777777777777ULL));
    EXPECT_STREQ(VersionInfo.szImagePubVersion, "B3123");
}

namespace {
// Puts a device file in place for one test and restores what was there.
class DeviceFile {
  public:
    DeviceFile(const char *path, const char *content) : m_path(path)
    {
        std::ifstream in(path);
        m_had = static_cast<bool>(in);
        if (m_had) {
            m_old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (content == nullptr) {
            (void)remove(path);
        } else {
            std::ofstream(path) << content;
        }
    }
    ~DeviceFile()
    {
        if (m_had) {
            std::ofstream(m_path) << m_old;
        } else {
            (void)remove(m_path);
        }
    }
    DeviceFile(const DeviceFile &) = delete;
    DeviceFile &operator=(const DeviceFile &) = delete;

  private:
    const char *m_path;
    std::string m_old;
    bool m_had = false;
};
} // namespace

TEST(SandboxCheckUpdateValid, ReadsTheDeviceIdentity)
{
    SANDBOX_ONLY();
    DeviceFile board("/proc/board_type", "DVR\n");
    struct Case {
        const char *versionFile; // null: no "/.version"
        int force;
        int result;
    } cases[] = {
        {"PUB:B3122\nINN:in-1\n", 0, 0},
        {"PUB:B3124\nINN:in-1\n", 0, -2},
        {"PUB:B3124\nINN:in-1\n", 1, 0},
        {nullptr, 1, -2}, // forcing does not skip the version file
    };
    for (const auto &c : cases) {
        DeviceFile version("/.version", c.versionFile);
        char head[PKG_HEAD_TEXT_LEN] = "IN-2$x$B3123$77";
        auto list = CompatList("NVR$DVR");
        uint32_t crc = 0;
        TempLog log;
        EXPECT_EQ(UPDATE_CheckUpdateValid(c.force, head, list.get(), &crc), c.result)
            << (c.versionFile ? c.versionFile : "(none)");
        if (c.versionFile == nullptr) {
            EXPECT_TRUE(Contains(log, "]get Currentversion failed!")) << log.Text();
        } else {
            EXPECT_EQ(crc, 77u);
            EXPECT_STREQ(VersionInfo.szLocalInnerVersion, "in-1");
        }
    }
}
