// Shell commands and child programs: results, signals, word and length limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/exec.h"

namespace {

// A scratch directory with a script that records its arguments, one a line, and exits with
// their count.
class ArgRecorder : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/unit_exec_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_script = m_dir + "/rec.sh";
        m_out = m_dir + "/args";
        // A for loop without a word list walks the script's own arguments. The script is handed to
        // /bin/sh by name, so it needs no execute permission.
        std::ofstream(m_script) << "for a; do printf '%s\\n' \"$a\"; done > " << m_out
                                << "\nexit $#\n";
    }
    void TearDown() override { (void)std::system(("rm -rf " + m_dir).c_str()); }

    // Returns an empty list when the file is missing. A command line that is refused never starts
    // the script, so the arguments of an earlier run stay in the file.
    std::vector<std::string> Recorded() const
    {
        std::ifstream in(m_out);
        std::vector<std::string> words;
        for (std::string line; std::getline(in, line);) {
            words.push_back(line);
        }
        return words;
    }

    std::string m_dir;
    std::string m_script;
    std::string m_out;
};

// Each word brings its own leading space, so the result can be appended to a command: Words(3, 2)
// gives " aa bb cc". The letters start over after z.
std::string Words(int count, size_t len)
{
    std::string line;
    for (int i = 0; i < count; ++i) {
        line += " " + std::string(len, static_cast<char>('a' + i % 26));
    }
    return line;
}

} // namespace

TEST(RunShell, ExitCodesAndSignals)
{
    // Death by a signal is reported as -1, apart from the exit codes 0 to 255; 127 is the shell's
    // own code for a command it cannot find.
    struct Case {
        const char *cmd;
        int ret;
    } cases[] = {
        {"true", 0},           {"exit 3", 3},         {"exit 255", 255},
        {"kill -KILL $$", -1}, {"kill -TERM $$", -1}, {"no_such_command_here 2>/dev/null", 127},
        {"false; true", 0},    {"true; exit 7", 7},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FUNC_RunShell(c.cmd), c.ret) << c.cmd;
    }
    // The raw form keeps the wait status, with the exit code in its second byte: 2 becomes 512.
    EXPECT_EQ(FUNC_RunShellRaw("exit 2"), 2 << 8);
}

// A write past the limit fails inside the child, which ends with its own error instead of a
// signal; the file stops at the limit, and this process is not limited afterwards.
TEST_F(ArgRecorder, CappedShellStopsFilesAtTheLimit)
{
    const std::string file = m_dir + "/big";
    struct Case {
        size_t bytes;
        int ret;
        long long size;
    } cases[] = {{1000, 0, 1000}, {4096, 0, 4096}, {100000, 1, 4096}};
    auto pause = [](unsigned ulMs) { (void)usleep(ulMs * 1000); };
    for (const bool bWatched : {false, true}) {
        for (const auto &c : cases) {
            const std::string cmd =
                "head -c " + std::to_string(c.bytes) + " /dev/zero > " + file + " 2>/dev/null";
            EXPECT_EQ(bWatched ? FUNC_RunShellWatchedCapped(cmd.c_str(), file.c_str(), 5000,
                                                            pause, 4096)
                               : FUNC_RunShellCapped(cmd.c_str(), 4096),
                      c.ret)
                << c.bytes << (bWatched ? " watched" : "");
            std::ifstream in(file, std::ios::binary | std::ios::ate);
            EXPECT_EQ(static_cast<long long>(in.tellg()), c.size) << c.bytes;
        }
    }
    EXPECT_EQ(FUNC_RunShell(("head -c 100000 /dev/zero > " + file).c_str()), 0);
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<long long>(in.tellg()), 100000);
}

TEST(RunProgram, ExitKillAndMissingProgram)
{
    struct Case {
        std::vector<std::string> argv;
        int ret;
        const char *consoleStart;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 5"}, 5, ""},
        {{"/bin/sh", "-c", "exit 0"}, 0, ""},
        {{"/bin/sh", "-c", "kill -KILL $$"}, -1, ""},
        {{"/no/such/program", "x"}, 1, "Failed to exe cmd "},
        {{"/tmp"}, 1, "Failed to exe cmd "},
        // No search path: a bare name is not found.
        {{"sh", "-c", "exit 0"}, 1, "Failed to exe cmd "},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv;
        // The program takes writable pointers while the table is const, so they point into this
        // copy. It must stay alive and unchanged until the call returns.
        std::vector<std::string> words = c.argv;
        for (auto &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(FUNC_RunProgram(argv.data()), c.ret) << c.argv[0];
        std::string out = testing::internal::GetCapturedStdout();
        // Searching backwards from position 0 is a prefix test; an empty prefix matches any
        // output.
        EXPECT_EQ(out.rfind(c.consoleStart, 0), 0u) << out;
        if (c.ret == -1) {
            EXPECT_NE(out.find(" killed by signal 9\n"), std::string::npos) << out;
        }
    }
}

TEST(RunProgram, StoppedChildIsWaitedForAgain)
{
    char sh[] = "/bin/sh";
    char c[] = "-c";
    // Inside the parentheses $$ is still the outer shell, so the background part wakes the shell
    // that has stopped itself. Returning at the stop would miss the exit code 4.
    char script[] = "(sleep 0.3; kill -CONT $$) & kill -STOP $$; exit 4";
    char *argv[] = {sh, c, script, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_RunProgram(argv), 4);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" stopped by signal 19\n"), std::string::npos) << out;
}

TEST_F(ArgRecorder, SplitsAtSpacesAndTabs)
{
    // Runs of spaces and tabs act as one separator, and those at the end add no empty word.
    std::string line = "/bin/sh\t " + m_script + "  a\t\tb \t c   ";
    EXPECT_EQ(FUNC_RunCmdLine(line.c_str()), 3);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ArgRecorder, WordAndLengthLimits)
{
    const std::string head = "/bin/sh " + m_script;
    const std::string w63(63, 'x');
    const std::string w64(64, 'y');
    // A line of exactly 511 characters whose words all fit.
    std::string line511 = head;
    // The command head is 36 characters, so seven words of 61 with their space bring it to 463.
    // The last word then takes 47 characters, which makes 511 in all and eight arguments.
    while (line511.size() + 61 <= 511) {
        line511 += " " + std::string(60, 'q');
    }
    line511 += " " + std::string(511 - line511.size() - 1, 'r');
    ASSERT_EQ(line511.size(), 511u);
    std::string line512 = line511 + "s";

    // The head is two words itself, so 28 more make 30, the most accepted. The numbers in the
    // records count from zero: the 31st word is reported as 30. An empty line passes the limits
    // and fails only when run.
    struct Case {
        std::string line;
        int ret;
        std::string console;
    } cases[] = {
        {head + Words(28, 1), 28, ""},
        {head + Words(29, 1), -1, "Invalid argument: arg num 30 arg len 1\n"},
        {head + " " + w63, 1, ""},
        {head + " " + w64, -1, "Invalid argument: arg num 2 arg len 64\n"},
        {line511, 8, ""},
        {line512, -1, "Invalid argument: cmd len 512\n"},
        {"", 1, "Failed to exe cmd "},
        {" \t ", 1, "Failed to exe cmd "},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(FUNC_RunCmdLine(c.line.c_str()), c.ret) << c.line.size();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, c.console.size()), c.console) << c.line.size();
        if (c.console.empty()) {
            EXPECT_EQ(out, "");
        }
    }
    // The 63-character word arrives whole.
    EXPECT_EQ(FUNC_RunCmdLine((head + " " + w63).c_str()), 1);
    EXPECT_EQ(Recorded(), std::vector<std::string>{w63});
}

TEST(ReadCmdLine, FirstLineOfOutput)
{
    // Eight bytes hold seven characters and the terminator, so ten digits are cut to 0123456. A
    // line that fits keeps its line end, and a command without output fails and clears the text
    // left from the call before.
    char buf[8];
    EXPECT_EQ(FUNC_ReadCmdLine("printf 'ab\\ncd\\n'", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "ab\n");
    EXPECT_EQ(FUNC_ReadCmdLine("printf 0123456789", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(FUNC_ReadCmdLine("true", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
}
