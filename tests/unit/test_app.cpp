// The update command's front end: parser, relaunch builders, address check, reports and the
// start-of-update records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/update.h"
#include "flash/flash.h"
#include "package/package.h"
#include "runtime/log.h"
#include "temp_log.h"
#include "update_config.h"

namespace {

// An argument vector with writable words, as a process receives it.
class Argv {
  public:
    Argv(std::initializer_list<std::string> words) : m_words(words)
    {
        for (auto &w : m_words) {
            m_ptrs.push_back(w.data());
        }
        m_ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_words.size()); }
    char **argv() { return m_ptrs.data(); }

  private:
    std::vector<std::string> m_words;
    std::vector<char *> m_ptrs;
};

struct Expect {
    int ret = 0;
    uint16_t type = 0x40;
    uint16_t runMode = 30;
    uint16_t trans = 0;
    uint16_t force = 0;
    uint16_t reboot = 1;
    uint16_t debug = 0;
    uint16_t pathFlag = 0;
    uint16_t check = 0;
    uint16_t fix = 0;
    uint16_t fixValue = 0;
    std::string remote = "";
    std::string user = UPDATE_FTP_USER_DEFAULT;
    std::string password = UPDATE_FTP_PASSWORD_DEFAULT;
    std::string path = "";
    std::string url = "";
    std::string unknown = "";
    uint16_t cut = 0;
};

struct ParseCase {
    std::initializer_list<std::string> words;
    Expect expect;
};

class Parser : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(UPDATE_SelectFlashLayout(0), 0); }
    void TearDown() override { (void)UPDATE_InitFlashLayout(); }

    static void Check(const ParseCase &c)
    {
        Argv args(c.words);
        UPDATE_REQUEST_S req{};
        char unknown[UPDATE_UNKNOWN_WORDS_LEN] = {};
        std::string line;
        for (const auto &w : c.words) {
            line += w + " ";
        }
        SCOPED_TRACE(line);
        const Expect &e = c.expect;
        EXPECT_EQ(UPDATE_ParseParam(args.argc(), args.argv(), &req, unknown), e.ret);
        EXPECT_EQ(req.UpdateType, e.type);
        EXPECT_EQ(req.RunMode, e.runMode);
        EXPECT_EQ(req.TransType, e.trans);
        EXPECT_EQ(req.ForceFlag, e.force);
        EXPECT_EQ(req.RebootFlag, e.reboot);
        EXPECT_EQ(req.DebugFlag, e.debug);
        EXPECT_EQ(req.PathFlag, e.pathFlag);
        EXPECT_EQ(req.CheckFlag, e.check);
        EXPECT_EQ(req.FixFlag, e.fix);
        EXPECT_EQ(req.FixValue, e.fixValue);
        EXPECT_EQ(req.remote, e.remote);
        EXPECT_EQ(req.user, e.user);
        EXPECT_EQ(req.password, e.password);
        EXPECT_EQ(req.path, e.path);
        EXPECT_EQ(req.url, e.url);
        EXPECT_EQ(unknown, e.unknown);
        EXPECT_EQ(req.CutFlag, e.cut);
    }
};

const std::string k40(40, '7');
const std::string k600(600, 'd');
const std::string k300(300, 'u');

} // namespace

TEST_F(Parser, CommandLinesGiveTheirRecords)
{
    const ParseCase cases[] = {
        // Argument-count rules fail before anything is parsed: the record keeps its defaults.
        {{"update", "-tftp", "10.0.0.2"}, {.ret = -1, .type = 0}},
        {{"update", "-tftp", "10.0.0.2", "program", "-u", "bob", "-p", "pw", "-force", "-wait",
          "-c"},
         {.ret = -1, .type = 0}},
        {{"update", "-ftp", "1.2.3.4", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
         {.ret = -1, .type = 0}},
        {{"update", "-nimbus", "http://h/p"}, {.ret = -1, .type = 0}},
        {{"update", "-fix", "1", "x"}, {.ret = -1, .type = 0}},
        {{"update", "-fix"}, {.ret = -1, .type = 0}},
        {{"update", "-web"}, {.ret = -1, .type = 0}},
        // The longest accepted lines.
        {{"update", "-tftp", "10.0.0.2", "program", "-u", "bob", "-p", "pw", "-force", "-wait"},
         {.type = 0x42,
          .force = 1,
          .reboot = 0,
          .remote = "10.0.0.2",
          .user = "bob",
          .password = "pw"}},
        {{"update", "-ftp", "1.2.3.4", "program", "uImage", "config", "u-boot", "activex", "-f",
          "-r", "-c", "-u", "x", "-w"},
         {.type = 0x4F | 0x20,
          .trans = 1,
          .force = 1,
          .reboot = 0,
          .check = 1,
          .remote = "1.2.3.4",
          .user = "x"}},
        {{"update", "-tftp", "10.0.0.2", "program"}, {.type = 0x42, .remote = "10.0.0.2"}},
        // "-local" turns reboot on; only a later "-w" turns it off.
        {{"update", "-local", "/mnt/usb", "program", "-w"},
         {.type = 0x42, .trans = 3, .reboot = 0, .pathFlag = 1, .path = "/mnt/usb"}},
        {{"update", "-w", "-local", "/mnt/usb", "program"},
         {.type = 0x42, .trans = 3, .reboot = 1, .pathFlag = 1, .path = "/mnt/usb"}},
        {{"update", "-w", "-r", "program"}, {.type = 0x42}},
        // A value word takes the next word whatever it is.
        {{"update", "-tftp", "-v", "program"}, {.type = 0x42, .remote = "-v"}},
        {{"update", "-local", "-w", "program"},
         {.type = 0x42, .trans = 3, .pathFlag = 1, .path = "-w"}},
        // Unrecognised words are collected as shell words and fail the parse.
        {{"update", "-tftp", "10.0.0.2", "program", "-newopt"},
         {.ret = -1, .type = 0x42, .remote = "10.0.0.2", .unknown = "-newopt "}},
        {{"update", "-tftp", "1.2.3.4", "uimage"},
         {.ret = -1, .remote = "1.2.3.4", .unknown = "uimage "}},
        {{"update", "-local", "/m", "a;reboot", "it's"},
         {.ret = -1, .trans = 3, .pathFlag = 1, .path = "/m", .unknown = "'a;reboot' 'it'\\''s' "}},
        {{"update", "-web", "x", "y"}, {.ret = -1, .unknown = "-web x y "}},
        // A value word standing last has nothing to take.
        {{"update", "-tftp", "1.2.3.4", "program", "-p"},
         {.ret = -1, .type = 0x42, .remote = "1.2.3.4", .unknown = "-p "}},
        {{"update", "program", "-local"}, {.ret = -1, .type = 0x42, .unknown = "-local "}},
        // Report words clear the kinds gathered before them; "-loop" only holds back 0x40.
        {{"update", "-tftp", "10.0.0.2", "-v", "program"},
         {.type = 0x2, .runMode = 20, .remote = "10.0.0.2"}},
        {{"update", "-tftp", "10.0.0.2", "program", "-v"},
         {.type = 0, .runMode = 20, .remote = "10.0.0.2"}},
        {{"update", "-tftp", "10.0.0.2", "program", "-loop"}, {.type = 0x2, .remote = "10.0.0.2"}},
        {{"update", "-loop"}, {.type = 0}},
        {{"update", "-h"}, {.type = 0}},
        {{"update", "-i"}, {.type = 0, .runMode = 0}},
        {{"update", "-innerversion", "-ver"}, {.type = 0, .runMode = 20}},
        // Image words, masked by the board's kinds (key 0: 0xff).
        {{"update", "uImage"}, {.type = 0x41}},
        {{"update", "all"}, {.type = 0xE3}},
        {{"update", "uboot", "u-boot.bin", "config.img", "program.img", "activex.img"},
         {.type = 0x6E}},
        {{"update", "slaveuboot", "slavekernel", "slaveprogram", "tvconfig"}, {.type = 0x40}},
        // Other options.
        {{"update", "-fix", "1"}, {.fix = 1, .fixValue = 1}},
        {{"update", "-fix", "0"}, {.fix = 1}},
        {{"update", "-nimbus", "https://h/p/Program.bin", "all"},
         {.type = 0xE3, .trans = 5, .url = "https://h/p/Program.bin"}},
        {{"update", "-d", "-P", "fw", "-username", "u", "-password", "p", "-check"},
         {.debug = 1, .pathFlag = 1, .check = 1, .user = "u", .password = "p", .path = "fw"}},
        // Over-long values are cut to their fields.
        {{"update", "-tftp", k40, "program"}, {.type = 0x42, .remote = k40.substr(0, 31)}},
        {{"update", "-local", k600}, {.trans = 3, .pathFlag = 1, .path = k600.substr(0, 511)}},
        // A cut URL is marked, so that it is never fetched; a later one that fits clears it.
        {{"update", "-nimbus", k300, "all"},
         {.type = 0xE3, .trans = 5, .url = k300.substr(0, 255), .cut = UPDATE_CUT_URL}},
        {{"update", "-nimbus", k300, "-nimbus", "http://h/p"},
         {.trans = 5, .url = "http://h/p"}},
        {{"update", "-nimbus", std::string(255, 'u'), "all"},
         {.type = 0xE3, .trans = 5, .url = std::string(255, 'u')}},
    };
    for (const auto &c : cases) {
        Check(c);
    }
}

TEST_F(Parser, SlaveWordsCountOnASlaveBoard)
{
    ASSERT_EQ(UPDATE_SelectFlashLayout(3), 0);
    Check({{"update", "slaveuboot", "tvconfig"}, {.type = 0x140}});
    Check({{"update", "all"}, {.type = 0xE3}});
    ASSERT_EQ(UPDATE_SelectFlashLayout(6), 0);
    Check({{"update", "tvconfig", "all", "slavekernel"}, {.type = 0x800 | 0xE3}});
}

TEST_F(Parser, UnknownWordsKeepAWholePrefix)
{
    const std::string w(60, 'z');
    Argv args({"update", "-local", "/m", w + "1", w + "2", w + "3", w + "4", w + "5", w + "6",
               w + "7", w + "8", w + "9", "tail"});
    UPDATE_REQUEST_S req{};
    char unknown[UPDATE_UNKNOWN_WORDS_LEN] = {};
    EXPECT_EQ(UPDATE_ParseParam(args.argc(), args.argv(), &req, unknown), -1);
    // Eight words of 62 characters fit (496); the ninth would pass 511, and "tail" is not
    // moved into its place. The request is marked, so that it is never handed on like this.
    std::string expected;
    for (int i = 1; i <= 8; ++i) {
        expected += w + std::to_string(i) + " ";
    }
    EXPECT_EQ(unknown, expected);
    EXPECT_EQ(req.CutFlag, UPDATE_CUT_WORDS);
}

TEST(PkgPath, RemoteNameAndLocalPath)
{
    const std::string dir499 = "/" + std::string(498, 'd');
    const std::string dir500 = "/" + std::string(499, 'd');
    struct Case {
        uint16_t pathFlag;
        uint16_t trans;
        std::string path;
        uint16_t cut;
        int ret;
        std::string remote;
        std::string local;
        const char *record;
    } cases[] = {
        {1, 3, "/mnt/usb", 0, 0, "/mnt/usb/Program.bin", "/mnt/usb/Program.bin", nullptr},
        {1, 0, "fw", 0, 0, "fw/Program.bin", "/tmp/Program.bin", nullptr},
        {1, 1, "fw", 0, 0, "fw/Program.bin", "/tmp/Program.bin", nullptr},
        {1, 4, "fw", 0, 0, "fw/Program.bin", "/tmp/Program.bin", nullptr},
        {1, 2, "/d", 0, 0, "/d/Program.bin", "/d/Program.bin", nullptr},
        // The cloud transport's package is the download, whatever the path says.
        {1, 5, "/d", 0, 0, "/tmp/Program.bin", "/tmp/Program.bin", nullptr},
        {0, 0, "", 0, 0, "Program.bin", "/tmp/Program.bin", nullptr},
        {0, 3, "", 0, 0, "Program.bin", "/tmp/Program.bin", nullptr},
        {0, 5, "", 0, 0, "/tmp/Program.bin", "/tmp/Program.bin", nullptr},
        // Names that do not fit are refused, never cut into the name of another file.
        {1, 3, dir499, 0, 0, dir499 + "/Program.bin", dir499 + "/Program.bin", nullptr},
        {1, 3, dir500, 0, -1, "", "", "too long, max 511 characters\n"},
        {1, 0, dir500, 0, -1, "", "", "too long, max 511 characters\n"},
        {0, 5, "", UPDATE_CUT_URL, -1, "", "", "]url too long, max 255 characters\n"},
        // A cut URL matters only where it is fetched.
        {0, 0, "", UPDATE_CUT_URL, 0, "Program.bin", "/tmp/Program.bin", nullptr},
    };
    for (const auto &c : cases) {
        UPDATE_REQUEST_S req{};
        req.PathFlag = c.pathFlag;
        req.TransType = c.trans;
        req.CutFlag = c.cut;
        snprintf(req.path, sizeof(req.path), "%s", c.path.c_str());
        char remote[UPDATE_PATH_LEN] = "stale";
        char local[UPDATE_PATH_LEN] = "stale";
        TempLog log;
        SCOPED_TRACE(std::to_string(c.pathFlag) + " " + std::to_string(c.trans) + " " + c.path);
        EXPECT_EQ(UPDATE_BuildPkgPath(&req, remote, local), c.ret);
        EXPECT_EQ(remote, c.remote);
        EXPECT_EQ(local, c.local);
        if (c.record != nullptr) {
            EXPECT_NE(log.Text().find(c.record), std::string::npos) << log.Text();
        }
    }
}

TEST(RelaunchWords, TypeWord)
{
    struct Case {
        uint32_t kinds;
        int quiet;
        const char *out;
    } cases[] = {
        {0x1, 1, "uImage "},
        {0x2, 1, "program "},
        {0x4, 0, "uboot "},
        {0x8, 1, "config "},
        {0x20, 1, "activex "},
        {0x100, 1, "slaveuboot "},
        {0x200, 1, "slavekernel "},
        {0x400, 1, "slaveprogram "},
        {0xA3, 1, "all "},
        {0x3, 1, ""},
        {0x3, 0, "all "},
        {0x800, 0, "tvconfig "},
        {0x800, 1, "tvconfig "},
        {0x0, 0, "all "},
        {0x42, 1, ""},
    };
    for (const auto &c : cases) {
        char buf[64] = "x ";
        EXPECT_EQ(UPDATE_AppendTypeWord(c.kinds, c.quiet, buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), std::string("x ") + c.out) << std::hex << c.kinds;
    }
}

TEST(RelaunchWords, FlagWordsAndDelegationParameters)
{
    // A board with every main kind: "all" stands for them together.
    constexpr uint32_t kBoardKinds = IMAGE_ALL_MAIN | IMAGE_UBOOT;
    struct FlagCase {
        uint16_t force;
        uint16_t reboot;
        const char *out;
    } flagCases[] = {{0, 0, " -w"}, {0, 1, " -r"}, {1, 0, " -f -w"}, {1, 1, " -f -r"}};
    for (const auto &c : flagCases) {
        char buf[32] = "all ";
        EXPECT_EQ(UPDATE_AppendFlagWords(c.force, c.reboot, buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), std::string("all ") + c.out);
    }

    struct ParamCase {
        uint16_t type;
        uint16_t check;
        uint16_t force;
        uint16_t reboot;
        const char *unknown;
        int ret;
        const char *out;
    } paramCases[] = {
        {0x42, 0, 0, 1, "-newopt ", 0, "program -newopt "},
        {0x42, 0, 1, 0, "", 0, "program -f -w "},
        {0xE3, 0, 0, 0, "x y ", 0, "all -w x y "},
        // Every kind asked for has its word, and a check stays a check.
        {0x4A, 0, 0, 1, "z ", 0, "program config z "},
        {0x42, 1, 1, 0, "z ", 0, "program -c -f -w z "},
        {0xA3 | 0x800 | 0x104, 0, 0, 1, "", 0, "all uboot slaveuboot tvconfig "},
        {0x40, 1, 0, 1, "z ", 0, "-c z "},
        // The main kinds without all of them are named one by one.
        {0x23, 0, 0, 1, "", 0, "uImage program activex "},
        // Kinds without a word are never handed on as another request.
        {0x50, 0, 0, 1, "z ", UPDATE_PARAM_NO_WORD, ""},
        {0x82, 0, 0, 1, "z ", UPDATE_PARAM_NO_WORD, ""},
    };
    for (const auto &c : paramCases) {
        UPDATE_REQUEST_S req{};
        req.UpdateType = c.type;
        req.CheckFlag = c.check;
        req.ForceFlag = c.force;
        req.RebootFlag = c.reboot;
        char buf[UPDATE_PARAM_LEN] = "stale";
        EXPECT_EQ(UPDATE_BuildRelaunchParam(&req, kBoardKinds, c.unknown, buf), c.ret) << std::hex << c.type;
        EXPECT_STREQ(buf, c.out) << std::hex << c.type;
    }

    // Words that do not fit are reported, so a cut parameter string is never run.
    char small[8] = "";
    EXPECT_EQ(UPDATE_AppendTypeWord(0x400, 1, small, sizeof(small)), -1);
    UPDATE_REQUEST_S req{};
    req.UpdateType = 0x2;
    EXPECT_EQ(UPDATE_BuildRelaunchParam(&req, kBoardKinds, std::string(600, 'w').c_str(), small,
                                        sizeof(small)),
              -1);
}

TEST(RemoteAddress, DottedQuadShape)
{
    struct Case {
        const char *text;
        int ret;
        const char *console;
    } cases[] = {
        {"192.168.1.10", 0, ""},
        {"999.1.1.1", 0, ""},
        {"010.0.0.1", 0, ""},
        {"192.168.1", -1, "ip address  error(i)"},
        {"1.2.3.4.5", -1, "ip address  error(i)"},
        {"1.2.3.", -1, "ip address  error(i)"},
        {"1.2.3.4567", -1, "ip address  error(i)"},
        {"1.2.3.4444444444444444444444", -1, "ip address  error(i)"},
        {"192..1.1", -1, "ip address  error(j)"},
        {".1.2.3", -1, "ip address  error(j)"},
        {"1234.1.1.1", -1, "ip address  error(j)"},
        {"10.0.0.a", -1, ""},
        {"host", -1, ""},
        {"1.2.3.4 ", -1, ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckIp(c.text), c.ret) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.text;
    }
}

TEST(RemoteAddress, RequestCheck)
{
    struct Case {
        uint16_t trans;
        const char *remote;
        int ret;
        const char *consoleStart;
    } cases[] = {
        {3, "", 0, ""},
        {2, "", 0, ""},
        {5, "", 0, ""},
        {0, "10.0.0.2", 0, ""},
        {4, "10.0.0.2", 0, ""},
        {0, "", -1, "Update "},
        {1, "", -1, "Update "},
        {0, "nas.local", -1, "invalid remote address: nas.local\n"},
        {1, "1.2", -1, "ip address  error(i)invalid remote address: 1.2\n"},
    };
    for (const auto &c : cases) {
        UPDATE_REQUEST_S req{};
        req.TransType = c.trans;
        snprintf(req.remote, sizeof(req.remote), "%s", c.remote);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckRemote(&req), c.ret) << c.trans << " " << c.remote;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, strlen(c.consoleStart)), c.consoleStart);
        if (c.consoleStart[0] == '\0') {
            EXPECT_EQ(out, "");
        }
    }
}

namespace {
std::string UsageText(uint32_t support)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    UPDATE_PrintUsage(f, support);
    fclose(f);
    std::string text(data, size);
    free(data);
    return text;
}
} // namespace

TEST(Usage, TextForABoardWithoutSlaves)
{
    const char *expected = "Update " UPDATE_PROGRAM_VERSION "\n"
                           "update software of device.\n\n"
                           "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
                           "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
                           "PROTOCOL:\n"
                           "        -tftp           load remote file with tftp protocol\n"
                           "        -ftp            load remote file with  ftp protocol\n"
                           "        -local          load file from local path\n"
                           "        -nimbus        load file from cloud\n"
                           "FILE:\n"
                           "        all             update uImage, program and webctrl of device\n"
                           "        uImage          update uImage  of device\n"
                           "        program         update program of device\n"
                           "        config          update config of device\n"
                           "        u-boot          update u-boot  of device\n"
                           "        activex         update activex and logo of device\n"
                           "OPTION:\n"
                           "        -username ftp username to be used\n"
                           "        -password ftp password to be used\n"
                           "        -reboot   reboot  device after update\n"
                           "        -wait     not reboot device after update\n"
                           "        -force    force update and ignore version\n"
                           "        -path     path of files in tftp or ftp server\n"
                           "        -help     print help\n";
    EXPECT_EQ(UsageText(0xff), expected);
}

TEST(Usage, SlaveLinesFollowTheSupportedKinds)
{
    struct Case {
        uint32_t support;
        bool uboot, kernel, program;
    } cases[] = {
        {0xff, false, false, false},
        {0x200, false, true, false},
        {0x7ff, true, true, true},
        {0x500, true, false, true},
    };
    for (const auto &c : cases) {
        std::string text = UsageText(c.support);
        EXPECT_EQ(text.find("slaveuboot      update slave uboot") != std::string::npos, c.uboot);
        EXPECT_EQ(text.find("slavekernel     update slave kernel") != std::string::npos, c.kernel);
        EXPECT_EQ(text.find("slaveprogram    update slave program") != std::string::npos,
                  c.program);
    }
}

TEST(LogStart, PasswordNeverWritten)
{
    Argv args({"update", "-ftp", "10.0.0.2", "program", "-u", "bob", "-p", "s3cret"});
    UPDATE_REQUEST_S req{};
    req.TransType = 1;
    req.UpdateType = 0x42;
    snprintf(req.remote, sizeof(req.remote), "10.0.0.2");
    snprintf(req.user, sizeof(req.user), "bob");
    snprintf(req.password, sizeof(req.password), "s3cret");

    TempLog log;
    testing::internal::CaptureStdout();
    UPDATE_LogStart(args.argc(), args.argv(), &req);
    std::string console = testing::internal::GetCapturedStdout();
    std::string text = log.Text();

    EXPECT_EQ(console, "Start update process: update -ftp 10.0.0.2 program -u bob -p ****** \n");
    EXPECT_NE(text.find("]Start update process: update -ftp 10.0.0.2 program -u bob -p ****** \n"),
              std::string::npos);
    EXPECT_NE(text.find("]TransType:1, UpdateType:66, ForceFlag:0, remote:10.0.0.2, user:bob, "
                        "password:******\n"),
              std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST(LogStart, JoinedLineMasksEveryWordAfterAPasswordOption)
{
    struct Case {
        std::initializer_list<std::string> words;
        const char *joined;
    } cases[] = {
        {{"update", "-h"}, "update -h "},
        {{"update", "-password", "x", "-p"}, "update -password ****** -p "},
        {{"update", "-u", "-p", "-p", "pw"}, "update -u -p ****** ****** "},
        {{"-p", "pw"}, "-p ****** "},
        // a password in a cloud URL's user part is masked too; the rest stays as given
        {{"update", "-nimbus", "https://bob:s3:cr@t@fw.example.com:8443/a@b/Program.bin"},
         "update -nimbus https://bob:******@fw.example.com:8443/a@b/Program.bin "},
        {{"update", "-nimbus", "https://bob@fw.example.com/Program.bin"},
         "update -nimbus https://bob@fw.example.com/Program.bin "},
        {{"update", "-nimbus", "http://fw.example.com:80/x:y@z"},
         "update -nimbus http://fw.example.com:80/x:y@z "},
    };
    for (const auto &c : cases) {
        Argv args(c.words);
        char buf[512];
        UPDATE_JoinArgs(args.argc(), args.argv(), buf, sizeof(buf));
        EXPECT_STREQ(buf, c.joined);
    }
    Argv longArgs({"update", std::string(600, 'a')});
    char buf[512];
    UPDATE_JoinArgs(longArgs.argc(), longArgs.argv(), buf, sizeof(buf));
    EXPECT_EQ(strlen(buf), 511u);
}

TEST(Applets, TableLookup)
{
    EXPECT_EQ(UPDATE_FindApplet("update"), &UPDATE_Main);
    EXPECT_NE(UPDATE_FindApplet("flashcp"), nullptr);
    EXPECT_NE(UPDATE_FindApplet("flash_eraseall"), nullptr);
    EXPECT_NE(UPDATE_FindApplet("flashcp"), UPDATE_FindApplet("flash_eraseall"));
    for (const char *name : {"program", "Update", "flashcp ", "flash", "", "-v"}) {
        EXPECT_EQ(UPDATE_FindApplet(name), nullptr) << name;
    }
}
