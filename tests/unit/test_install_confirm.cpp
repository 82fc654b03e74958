// The operator's answer line: bytes through a pipe in place of the terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "install/install.h"

namespace {

// Feeds the bytes on standard input (then end of input) and returns the answer and the echo.
struct Answer {
    std::string text;
    std::string echo;
};

Answer ReadLine(const std::string &bytes)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    int savedIn = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    char buf[INSTALL_INPUT_LEN];
    memset(buf, 'x', sizeof(buf));
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_GetInputLine(buf), 0);
    Answer a{buf, testing::internal::GetCapturedStdout()};
    dup2(savedIn, STDIN_FILENO);
    close(savedIn);
    return a;
}

TEST(ConfirmInputLine, ByteTable)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::string text;
        std::string echo;
    };
    const Case cases[] = {
        {"y", "y\r", "y", "y"},
        {"yes", "yes\r", "yes", "yes"},
        {"letters A to D are ordinary without a bracket", "ABCD\r", "ABCD", "ABCD"},
        {"backspace erases on the console", "yx\bz\r", "yz", "yx\b \bz"},
        {"backspace on an empty line does nothing", "\b\by\r", "y", "y"},
        {"cursor key dropped", "ye\x1b[As\r", "yes", "yes"},
        {"escape then x stores x; a later bracket still ends a cursor key", "\x1bx[Cy\r", "xy",
         "xy"},
        {"lone bracket dropped", "[y\r", "y", "y"},
        {"bracket without escape does not swallow the next letter", "[A\r", "A", "A"},
        {"line feed does not end the line", "y\nes\r", "yes", "yes"},
        {"control, DEL and high bytes ignored", std::string("y\x01\x7f\x80\xff", 5) + "\r", "y",
         "y"},
        {"end of input ends the line", "yes", "yes", "yes"},
        {"nothing at all", "", "", ""},
        {"carriage return ends the line, later bytes stay unread", "n\ryes", "n", "n"},
        {"511 characters stored, no more", std::string(600, 'a') + "\r", std::string(511, 'a'),
         std::string(511, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = ReadLine(c.bytes);
        EXPECT_EQ(a.text, c.text);
        EXPECT_EQ(a.echo, c.echo);
    }
}

} // namespace

#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <thread>

namespace {

// The whole question on a real terminal; driven through a pty by the system tests
// (tests/system/test_confirm.py), skipped elsewhere since it waits for an operator.
TEST(ConfirmTty, AskOperator)
{
    const char *mode = getenv("UPDATE_CONFIRM_TTY");
    if (mode == nullptr) {
        GTEST_SKIP() << "needs a terminal driven by test_confirm.py";
    }
    if (strcmp(mode, "exit") == 0) {
        // The process ends while the worker thread still waits for the answer.
        std::thread([] { (void)UPDATE_ConfirmUpdate(); }).detach();
        struct termios attrs = {};
        do {
            usleep(10000);
            (void)tcgetattr(STDIN_FILENO, &attrs);
        } while ((attrs.c_lflag & ICANON) != 0);
        exit(3);
    }
    int r = UPDATE_ConfirmUpdate();
    printf("\nRESULT=%d ANSWER=[%s]\n", r, UserInput);
    fflush(stdout);
}

} // namespace
