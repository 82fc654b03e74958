// Identity sources: driver lines, the kernel command line and the installed version file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "flash/flash.h"
#include "sandbox_only.h"
#include "version/version.h"

// Each expected value is the first output line minus its final character, whatever that character
// is: "ABC" without a newline becomes "AB", and a lone "A" becomes an empty string that still
// returns 0. Only a command with no output gives -1 and "Unknown".
TEST(CmdValue, LastCharacterDroppedAndCut)
{
    const std::string long300(300, 'L');
    struct Case {
        std::string cmd;
        int ret;
        std::string value;
    } cases[] = {
        {"printf 'ABC\\n'", 0, "ABC"},
        {"printf 'ABC'", 0, "AB"},
        {"printf 'NVR-X1\\nsecond\\n'", 0, "NVR-X1"},
        {"printf 'A'", 0, ""},
        {"printf ''", -1, "Unknown"},
        {"cat /no/such/entry 2>/dev/null", -1, "Unknown"},
        {"printf '" + long300 + "\\n'", 0, long300.substr(0, 127)},
    };
    for (const auto &c : cases) {
        char out[VER_TEXT_LEN];
        // Filling the buffer leaves no terminator in it, so the comparison below holds only if the
        // call writes its own, on failure too.
        memset(out, 'z', sizeof(out));
        EXPECT_EQ(FUNC_ReadCmdValue(c.cmd.c_str(), out), c.ret) << c.cmd;
        EXPECT_EQ(out, c.value) << c.cmd;
    }
}

// 0 means found and -1 not found. Only the first line counts, so "x\njffs2\n" gives -1 for
// "jffs2", as does a command that prints nothing.
TEST(CmdOutputContains, FirstLineSubstring)
{
    struct Case {
        const char *cmd;
        const char *word;
        int ret;
    } cases[] = {
        {"echo root=/dev/mtdblock3 rootfstype=jffs2", "jffs2", 0},
        {"echo root=/dev/mtdblock3 rootfstype=jffs2", "yaffs2", -1},
        {"echo root=/dev/mtdblock3 rootfstype=jffs2", "squashfs", -1},
        {"echo yaffs2 and squashfs", "yaffs2", 0},
        {"echo yaffs2 and squashfs", "squashfs", 0},
        {"printf 'x\\njffs2\\n'", "jffs2", -1},
        {"true", "jffs2", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FUNC_CmdOutputContains(c.cmd, c.word), c.ret) << c.cmd << " " << c.word;
    }
}

// A key counts only in upper case at the very start of a line, so " INN:c" is ignored. The value
// is the first word after it, a later duplicate wins, and BUILD splits into a date cut to 10
// characters and a time cut to 8.
TEST(VersionFile, KeysWordsAndDefaults)
{
    struct Case {
        std::string text;
        const char *pub, *inner, *date, *time;
    } cases[] = {
        {"PUB:V2.0.1\nINN:20240301\nBUILD:2024-03-01 12:34:56\n", "V2.0.1", "20240301",
         "2024-03-01", "12:34:56"},
        {"PUB:  V1  extra\n", "V1", "keep", "d", "t"},
        {"INN:x\n", "keep", "x", "d", "t"},
        {"PUB:a\nPUB:b\n", "b", "keep", "d", "t"},
        {"pub:a\nXPUB:b\n INN:c\n", "keep", "keep", "d", "t"},
        {"BUILD:2024-03-01T00:00:00Z 12:34:56.789\n", "keep", "keep", "2024-03-01", "12:34:56"},
        {"BUILD:2024-03-01\n", "keep", "keep", "2024-03-01", "t"},
        {"PUB:\n", "keep", "keep", "d", "t"},
        {"PUB:last", "last", "keep", "d", "t"},
        // A long line is read in pieces; its rest is not taken for a key.
        {std::string(130, 'x') + "PUB:no\nINN:yes\n", "keep", "yes", "d", "t"},
    };
    for (const auto &c : cases) {
        // These starting texts show up in the result when a key is absent or has no value, which
        // proves the reader left that buffer alone.
        char pub[VER_TEXT_LEN] = "keep";
        char inner[VER_TEXT_LEN] = "keep";
        char date[VER_BUILD_DATE_LEN] = "d";
        char time[VER_BUILD_TIME_LEN] = "t";
        // The stream reads the string's own bytes, and mode "r" never writes through the cast. The
        // size excludes the terminator, so "PUB:last" meets end of file without a newline.
        FILE *f = fmemopen(const_cast<char *>(c.text.data()), c.text.size(), "r");
        ASSERT_NE(f, nullptr);
        UPDATE_ReadVersionFile(f, pub, inner, date, time);
        fclose(f);
        EXPECT_STREQ(pub, c.pub) << c.text;
        EXPECT_STREQ(inner, c.inner) << c.text;
        EXPECT_STREQ(date, c.date) << c.text;
        EXPECT_STREQ(time, c.time) << c.text;
    }
}

namespace {
// Replaces a fixed device file for one test and puts the old content back.
class FixedFile {
  public:
    // A null content means the file must be absent during the test. The old text is read first
    // because opening the output stream truncates the file.
    FixedFile(const char *path, const std::string *content) : m_path(path)
    {
        std::ifstream in(path);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            m_old = ss.str();
            m_had = true;
        }
        if (content == nullptr) {
            m_ok = !m_had || remove(path) == 0;
        } else {
            std::ofstream out(path);
            out << *content;
            m_ok = static_cast<bool>(out);
        }
    }
    // Also runs when a skip or a failed ASSERT returns early from the test, so the device file is
    // restored on those paths too.
    ~FixedFile()
    {
        if (m_had) {
            std::ofstream(m_path) << m_old;
        } else {
            (void)remove(m_path);
        }
    }
    bool ok() const { return m_ok; }

  private:
    // Only the pointer is kept, so the path must outlive the object; the tests pass literals or a
    // constant.
    const char *m_path;
    std::string m_old;
    // Tells an empty file from a missing one, since m_old is empty for both: the first is written
    // back, the second removed.
    bool m_had = false;
    bool m_ok = false;
};
} // namespace

TEST(SandboxIdentity, BoardTypeRevisionAndCommandLine)
{
    SANDBOX_ONLY();
    const std::string board = "NVR-TEST\n";
    const std::string rev = "2016.07-r3\n";
    const std::string cmdline = "console=ttyS0 root=/dev/mtdblock3 rootfstype=jffs2\n";
    FixedFile b("/proc/board_type", &board);
    FixedFile u("/proc/uboot_rev", &rev);
    FixedFile c("/proc/cmdline", &cmdline);
    // An entry that could not be replaced would leave the machine's real values in place, and the
    // expectations below would not apply.
    if (!b.ok() || !u.ok() || !c.ok()) {
        GTEST_SKIP() << "device entries not writable here";
    }
    char out[VER_TEXT_LEN];
    EXPECT_EQ(FUNC_GetBoardType(out), 0);
    EXPECT_STREQ(out, "NVR-TEST");
    EXPECT_EQ(FUNC_GetUbootRev(out), 0);
    EXPECT_STREQ(out, "2016.07-r3");
    // As with the other checks, 0 means yes: the command line above names jffs2 as its root type,
    // so the other two answer -1.
    EXPECT_EQ(FUNC_IsJffs2Fs(), 0);
    EXPECT_EQ(FUNC_IsYaffs2Fs(), -1);
    EXPECT_EQ(FUNC_IsSquashFs(), -1);
}

// The writer's probe answers every root file-system kind from the command line, as the
// three questions asked one by one do.
TEST(SandboxIdentity, RootFsKindsFromTheCommandLine)
{
    SANDBOX_ONLY();
    struct Case {
        const char *cmdline; // null: no /proc/cmdline
        uint32_t kinds;
    };
    const Case cases[] = {
        {"root=/dev/mtdblock3 rootfstype=jffs2\n", ROOT_FS_JFFS2},
        {"root=/dev/mtdblock2 rootfstype=yaffs2 init=/squashfs-init\n",
         ROOT_FS_YAFFS2 | ROOT_FS_SQUASHFS},
        {"console=ttyS0 root=/dev/ram\n", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases) {
        const std::string text = c.cmdline != nullptr ? c.cmdline : "";
        FixedFile f("/proc/cmdline", c.cmdline != nullptr ? &text : nullptr);
        if (!f.ok()) {
            GTEST_SKIP() << "device entries not writable here";
        }
        const uint32_t ulOne = (FUNC_IsYaffs2Fs() == 0 ? ROOT_FS_YAFFS2 : 0U) |
                               (FUNC_IsJffs2Fs() == 0 ? ROOT_FS_JFFS2 : 0U) |
                               (FUNC_IsSquashFs() == 0 ? ROOT_FS_SQUASHFS : 0U);
        EXPECT_EQ(UPDATE_ProbeRootFs(), c.kinds) << text;
        EXPECT_EQ(ulOne, c.kinds) << text;
    }
}

TEST(SandboxIdentity, MissingBoardTypeReadsUnknown)
{
    SANDBOX_ONLY();
    FixedFile b("/proc/board_type", nullptr);
    if (!b.ok()) {
        GTEST_SKIP() << "device entries not writable here";
    }
    char out[VER_TEXT_LEN];
    EXPECT_EQ(FUNC_GetBoardType(out), -1);
    EXPECT_STREQ(out, "Unknown");
}

TEST(SandboxIdentity, InstalledVersionFile)
{
    SANDBOX_ONLY();
    const std::string text = "PUB:V3.1.0\nINN:inner-7\nBUILD:2025-01-02 03:04:05\n";
    {
        // The block ends this object's life before the next one starts, so the second replacement
        // saves the original file and not this test text.
        FixedFile v(VER_VERSION_FILE, &text);
        ASSERT_TRUE(v.ok());
        char pub[VER_TEXT_LEN] = "Unknown", inner[VER_TEXT_LEN] = "Unknown";
        char date[VER_BUILD_DATE_LEN] = "", time[VER_BUILD_TIME_LEN] = "";
        EXPECT_EQ(UPDATE_GetCurrentVersion(pub, inner, date, time), 0);
        EXPECT_STREQ(pub, "V3.1.0");
        EXPECT_STREQ(inner, "inner-7");
        EXPECT_STREQ(date, "2025-01-02");
        EXPECT_STREQ(time, "03:04:05");
    }
    FixedFile none(VER_VERSION_FILE, nullptr);
    ASSERT_TRUE(none.ok());
    char pub[VER_TEXT_LEN] = "x", inner[VER_TEXT_LEN] = "y";
    char date[VER_BUILD_DATE_LEN] = "d", time[VER_BUILD_TIME_LEN] = "t";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetCurrentVersion(pub, inner, date, time), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error");
    // On failure the two version texts are overwritten with "Unknown", while date and time keep
    // what the caller put there.
    EXPECT_STREQ(pub, "Unknown");
    EXPECT_STREQ(inner, "Unknown");
    EXPECT_STREQ(date, "d");
    EXPECT_STREQ(time, "t");
}
