// Bounded copy, shell quoting and command formatting.
#include <gtest/gtest.h>

#include <string>

#include "runtime/text.h"

TEST(ShellQuote, PlainWordsStayAsTheyAre)
{
    for (const char *word :
         {"10.0.0.2", "Program.bin", "/tmp/Program.bin", "admin", "a@b%c+d=e:f,g_h-i"}) {
        EXPECT_EQ(FUNC_ShellQuote(word), word);
    }
}

// Inside single quotes only a single quote needs care: it closes the word, adds an escaped quote
// and reopens it. An empty word becomes '' so that it still counts as an argument.
TEST(ShellQuote, OtherWordsAreSingleQuoted)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"", "''"},
        {"a b", "'a b'"},
        {"x;touch /tmp/pwned", "'x;touch /tmp/pwned'"},
        {"$(reboot)", "'$(reboot)'"},
        {"it's", "'it'\\''s'"},
        {"`id`", "'`id`'"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FUNC_ShellQuote(c.in), c.out) << c.in;
    }
}

TEST(CopyText, CutsAndTerminates)
{
    // The buffer starts without a terminator, so the one found later must come from the copy. The
    // result is the 3 characters stored, not the source's 6.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(FUNC_CopyText(buf, "abcdef"), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(FUNC_CopyText(buf, ""), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(FormatCmd, RefusesALineThatDoesNotFit)
{
    char buf[8];
    // Seven characters and the terminator fill the 8 bytes exactly; one more character is refused
    // and leaves an empty string.
    EXPECT_EQ(FUNC_FormatCmd(buf, sizeof(buf), "%s", "1234567"), 0);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(FUNC_FormatCmd(buf, sizeof(buf), "%s", "12345678"), -1);
    EXPECT_STREQ(buf, "");
}

TEST(FormatCmd, RefusalNamesOnlyTheProgram)
{
    char buf[32];
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_FormatCmd(buf, sizeof(buf), "ftpget -u %s -p %s %s", "admin", "s3cret",
                             std::string(40, 'x').c_str()),
              -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not run: ftpget\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    // A size of zero has no room even for a terminator.
    EXPECT_EQ(FUNC_FormatCmd(buf, 0, "x"), -1);
}
